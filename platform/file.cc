// Files with OS/2 sharing modes, whole-buffer writes and atomic replacement.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"

namespace gravelock::platform {
namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A missing directory on the way to a file is "path not found".
uint32_t FromCreateErrno(int err) { return err == ENOENT ? ERROR_PATH_NOT_FOUND : FromErrno(err); }

}  // namespace

uint32_t OpenForAppend(const std::string& path, ShareMode share, int* fd) {
  *fd = -1;
  // O_APPEND: every write lands at the current end, even when a reader or a
  // rotation tool moved it.
  const int f = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (f < 0) return FromCreateErrno(errno);
  if (share == ShareMode::kDenyWrite && flock(f, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(f);
    return err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : FromErrno(err);
  }
  if (lseek(f, 0, SEEK_END) < 0) {
    const int err = errno;
    close(f);
    return FromErrno(err);
  }
  *fd = f;
  return NO_ERROR;
}

uint32_t WriteAll(int fd, const void* data, size_t size) {
  if (fd < 0) return ERROR_INVALID_HANDLE;
  ssize_t n;
  do {
    n = write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FromErrno(errno);
  // A regular file only writes short when the disk (or the quota) runs out.
  if (static_cast<size_t>(n) != size) return ERROR_DISK_FULL;
  return NO_ERROR;
}

void CloseFile(int fd) {
  if (fd >= 0) close(fd);
}

uint32_t ReplaceFileAtomically(const std::string& path, const std::string& contents,
                               unsigned mode) {
  const std::string dir = DirectoryOf(path);
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return FromCreateErrno(errno);
  uint32_t rc = NO_ERROR;
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) rc = FromErrno(errno);
  size_t done = 0;
  while (rc == NO_ERROR && done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = FromErrno(errno);
    } else if (n == 0) {
      rc = ERROR_DISK_FULL;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // The data must be on disk before the name points at it, or a crash could
  // leave an empty file under the old name.
  if (rc == NO_ERROR && fsync(fd) != 0) rc = FromErrno(errno);
  if (close(fd) != 0 && rc == NO_ERROR) rc = FromErrno(errno);
  if (rc == NO_ERROR && rename(tmp.c_str(), path.c_str()) != 0) rc = FromErrno(errno);
  if (rc != NO_ERROR) {
    unlink(tmp.c_str());
    return rc;
  }
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The rename is done; a directory that cannot be synced is not a reason
    // to report the new contents as lost.
    fsync(dfd);
    close(dfd);
  }
  return NO_ERROR;
}

}  // namespace gravelock::platform
