// The group a login's source counts in (pam/frames.h gl_source_group: an
// IPv4 address, an IPv6 address's /64, anything else as it is), shared by
// the familiar sources and the source blocks so that both group alike.
#pragma once

#include <string>
#include <string_view>

#include "pam/frames.h"

namespace gravelock::service {

// The group of source; source itself when the group does not fit a lock
// name.
inline std::string SourceGroup(std::string_view source) {
  char out[GL_LOCK_NAME_SIZE];
  const std::string text(source);
  if (gl_source_group(text.c_str(), out, sizeof out) != 0) return text;
  return out;
}

}  // namespace gravelock::service
