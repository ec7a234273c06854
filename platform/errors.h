// OS/2-numbered return codes used across every layer, and the one place
// where errno values are turned into them.
#pragma once

#include <cstdint>

namespace gravelock::platform {

constexpr uint32_t NO_ERROR = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_BAD_NETPATH = 53;
constexpr uint32_t ERROR_UNEXP_NET_ERR = 59;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INTERRUPT = 95;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_BAD_PIPE = 230;
constexpr uint32_t ERROR_PIPE_BUSY = 231;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_DUPLICATE_NAME = 285;
constexpr uint32_t ERROR_TIMEOUT = 640;

// Which kind of object the failing call was working on: a missing plain
// file is 2, a missing pipe or directory is 3; an unknown errno is 59 for
// sockets and 31 for everything else.
enum class ErrnoContext { kFile, kSocket };

uint32_t FromErrno(int err, ErrnoContext context = ErrnoContext::kFile);

}  // namespace gravelock::platform
