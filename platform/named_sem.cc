// System-wide names as flock'ed files: the kernel drops the lock when the
// holder's last descriptor closes, including when the process dies.
#include "platform/named_sem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    const std::string parent = path.substr(0, slash);
    // A run directory that does not exist yet is made private (a per-user
    // directory must be 0700 to be trusted); the service makes its own
    // shared one beforehand.
    uint32_t rc = dir.empty() ? NO_ERROR : EnsureDirectory(dir, 0700);
    if (rc == NO_ERROR) rc = EnsureDirectory(parent, 0755);
    if (rc != NO_ERROR) return rc;
    // The lock file is made only where nobody else can plant a file or a
    // link in its place.
    std::string problem;
    for (const std::string& d : {dir, parent}) {
      if (d.empty()) continue;
      rc = CheckRunDirectory(d, geteuid(), DirTrust::kOwnerWrites, &problem);
      if (rc != NO_ERROR) return rc;
    }
  }
  // Mode 0600: only the owner (and root) can open the file, so no other user
  // can take a name by locking it. O_NOFOLLOW: a link at the name is never
  // followed to a file somewhere else.
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return ERROR_ACCESS_DENIED;  // a symbolic link
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : FromErrno(err);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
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
