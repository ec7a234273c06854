// Names that come from the service (user and computer names an attacker may
// have chosen) made safe for an administrator's terminal.
#pragma once

#include <string>
#include <string_view>

namespace gravelock::tools {

// The name escaped exactly as the service escapes names in its activity
// log: printable text kept, every control or malformed byte as \xNN.
std::string EscapeServiceName(std::string_view name);

}  // namespace gravelock::tools
