// System-wide names as flock'ed files: the kernel drops the lock when the
// holder's last descriptor closes, including when the process dies.
#include "platform/named_sem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/rundir.h"

namespace gravelock::platform {

std::string Os2NameToPath(const std::string& dir, const char* os2Name) {
  std::string name = os2Name != nullptr ? os2Name : "";
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::string path = dir;
  if (!name.empty() && name.front() != '/' && (path.empty() || path.back() != '/')) path += '/';
  if (!name.empty() && name.front() == '/' && !path.empty() && path.back() == '/') path.pop_back();
  return path + name;
}

NamedLock::~NamedLock() { Close(); }

uint32_t NamedLock::Create(const std::string& dir, const char* os2Name) {
  Close();
  const std::string path = Os2NameToPath(dir, os2Name);
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const uint32_t rc = EnsureDirectory(path.substr(0, slash), 0755);
    if (rc != NO_ERROR) return rc;
  }
  // Mode 0600: only the owner (and root) can open the file, so no other user
  // can take a name by locking it.
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : FromErrno(err);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? ERROR_DUPLICATE_NAME : FromErrno(err);
  }
  fd_ = fd;
  return NO_ERROR;
}

void NamedLock::Close() {
  if (fd_ >= 0) {
    // The file stays: removing it would let a newcomer lock a fresh file of
    // the same name while a waiter still holds the old one.
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace gravelock::platform
