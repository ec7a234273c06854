// The journal's native protocol: one datagram per entry; a field whose
// value holds no newline is "NAME=value\n", any other "NAME\n", the
// value's length as 64-bit little-endian, the value and "\n".
#include "platform/journal_send.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gravelock::platform {
namespace {

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
constexpr int kMaxFields = 64;

// The process's one socket to the journal, made at the first entry; when
// it cannot be made, -errno of that try.
int JournalSocket() {
  static const int fd = [] {
    const int made = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return made >= 0 ? made : -errno;
  }();
  return fd;
}

}  // namespace

int JournalSendv(const struct iovec* fields, int count) {
  return JournalSendvTo(kJournalSocket, fields, count);
}

int JournalSendMessage(std::string_view message, int priority, int facility,
                       std::string_view identifier) {
  const std::string fields[] = {"MESSAGE=" + std::string(message),
                                "PRIORITY=" + std::to_string(priority),
                                "SYSLOG_FACILITY=" + std::to_string(facility),
                                "SYSLOG_IDENTIFIER=" + std::string(identifier)};
  iovec out[4];
  for (size_t i = 0; i < 4; ++i) out[i] = {const_cast<char*>(fields[i].data()), fields[i].size()};
  return JournalSendv(out, 4);
}

int JournalSendvTo(const char* path, const struct iovec* fields, int count) {
  const size_t pathLength = std::strlen(path);
  if (pathLength >= sizeof(sockaddr_un::sun_path)) return -ENAMETOOLONG;
  if (count < 0 || count > kMaxFields) return -EINVAL;
  const int fd = JournalSocket();
  if (fd < 0) return fd;
  static char newline = '\n';
  // Per field at most: the name, a newline, the length, the value, a
  // newline.
  std::vector<iovec> out;
  out.reserve(static_cast<size_t>(count) * 5);
  uint8_t lengths[kMaxFields][8];
  for (int i = 0; i < count; ++i) {
    const char* base = static_cast<const char*>(fields[i].iov_base);
    const size_t size = fields[i].iov_len;
    const void* equals = std::memchr(base, '=', size);
    if (equals == nullptr) return -EINVAL;
    const size_t nameLength = static_cast<size_t>(static_cast<const char*>(equals) - base);
    const char* value = base + nameLength + 1;
    const size_t valueLength = size - nameLength - 1;
    if (std::memchr(value, '\n', valueLength) == nullptr) {
      out.push_back({const_cast<char*>(base), size});
    } else {
      uint64_t n = valueLength;
      for (uint8_t& byte : lengths[i]) {
        byte = static_cast<uint8_t>(n & 0xff);
        n >>= 8;
      }
      out.push_back({const_cast<char*>(base), nameLength});
      out.push_back({&newline, 1});
      out.push_back({lengths[i], sizeof lengths[i]});
      out.push_back({const_cast<char*>(value), valueLength});
    }
    out.push_back({&newline, 1});
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, pathLength + 1);
  msghdr message{};
  message.msg_name = &addr;
  message.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength + 1);
  message.msg_iov = out.data();
  message.msg_iovlen = out.size();
  for (;;) {
    if (sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace gravelock::platform
