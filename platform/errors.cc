// The single translation from errno values to the OS/2 return codes that
// every layer above reports.
#include "platform/errors.h"

#include <cerrno>

namespace gravelock::platform {

uint32_t FromErrno(int err, ErrnoContext context) {
  const bool socket = context == ErrnoContext::kSocket;
  switch (err) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      // A missing socket means the pipe is not there; a missing plain file is
      // "file not found".
      return socket ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ECONNREFUSED:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EINTR:
      return ERROR_INTERRUPT;
    case EPIPE:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
      return ERROR_BAD_NETPATH;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    default:
      break;
  }
  // EAGAIN on a socket only reaches here from a wait with a time-out.
  if (socket && (err == EAGAIN || err == EWOULDBLOCK)) return ERROR_TIMEOUT;
  return socket ? ERROR_UNEXP_NET_ERR : ERROR_GEN_FAILURE;
}

}  // namespace gravelock::platform
