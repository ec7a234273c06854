// The one reader of activity log files in tests: the messages of a log,
// its time stamps removed.
#pragma once

#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/time_text.h"

namespace gravelock::platform {

// One entry per CRLF-ended line, the stamp removed. A line without its
// CRLF end is returned with a "<partial>" mark, one shorter than a stamp
// with a "<short>" mark, so a test never mistakes either for a message.
inline std::vector<std::string> ReadLogMessages(const std::string& path) {
  const std::string all = ReadAll(path);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < all.size()) {
    const size_t end = all.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back("<partial>" + all.substr(at));
      break;
    }
    std::string line = all.substr(at, end - at);
    constexpr size_t kStamp = static_cast<size_t>(kLogStampLength);
    lines.push_back(line.size() >= kStamp ? line.substr(kStamp) : "<short>" + line);
    at = end + 2;
  }
  return lines;
}

}  // namespace gravelock::platform
