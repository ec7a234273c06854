// Escaping of service-supplied names, shared with the activity log.
#include "tools/name_text.h"

#include <vector>

#include "platform/log_escape.h"

namespace gravelock::tools {

std::string EscapeServiceName(std::string_view name) {
  std::vector<char> escaped(platform::EscapedSize(name.size()));
  size_t length = platform::EscapeForLog(name, escaped.data(), escaped.size());
  return std::string(escaped.data(), length);
}

}  // namespace gravelock::tools
