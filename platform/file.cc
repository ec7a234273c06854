// Files with OS/2 sharing modes, whole-buffer writes and atomic replacement.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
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

// The effective uid of process pid, from /proc; false when it is gone or
// cannot be read.
bool EffectiveUidOf(long pid, uid_t* uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (!(fields >> real >> effective)) return false;
    *uid = static_cast<uid_t>(effective);
    return true;
  }
  return false;
}

enum class Holder { kThisUser, kOtherUser, kNoneListed };

// Who holds a lock on the file open at fd, as /proc/locks names the
// holder's pid and the file's device and inode. A holder that cannot be
// named (gone, or an open-file lock without a pid) is not taken for one of
// ours: a reader must never keep the service from starting by hiding who
// holds the lock. The kernel hands /proc/locks out a page per read and
// picks up each read by its line number, so while other processes take
// and drop locks a line can be passed over: kNoneListed is no answer.
Holder LockHolder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Holder::kThisUser;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  if (!locks) return Holder::kThisUser;
  Holder found = Holder::kNoneListed;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, where;
    long pid = 0;
    fields >> number >> kind;
    if (kind == "->") continue;  // a waiter, not a holder
    if (!(fields >> advisory >> access >> pid >> where)) continue;
    if (where != id) continue;
    uid_t holder = 0;
    if (pid > 0 && EffectiveUidOf(pid, &holder) && holder == geteuid()) return Holder::kThisUser;
    found = Holder::kOtherUser;
  }
  return found;
}

// Takes the lock that keeps other writers out. NO_ERROR with it, or held
// only by other users' processes (they can read the file but not write
// it: the open goes on without the lock); ERROR_SHARING_VIOLATION when a
// process of this user holds it. A lock that is refused while no holder
// is listed was dropped meanwhile or passed over: the lock is tried again.
uint32_t LockOutOtherWriters(int fd) {
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return NO_ERROR;
    if (errno != EWOULDBLOCK) return FromErrno(errno);
    switch (LockHolder(fd)) {
      case Holder::kThisUser:
        return ERROR_SHARING_VIOLATION;
      case Holder::kOtherUser:
        return NO_ERROR;
      case Holder::kNoneListed:
        break;
    }
  }
  return NO_ERROR;  // held all along by a holder never listed: not ours
}

// One write; a write that stops short is cut off again. *torn: the cut
// failed, and a piece stays at the end.
uint32_t WriteOrCut(int fd, const void* data, size_t size, bool* torn) {
  // Only this process writes the file (deny write), so its end is where
  // the record starts.
  const off_t start = lseek(fd, 0, SEEK_END);
  const uint32_t rc = WriteAll(fd, data, size);
  if (rc == NO_ERROR) return rc;
  struct stat st;
  if (start >= 0 && fstat(fd, &st) == 0 && st.st_size > start && ftruncate(fd, start) != 0) {
    *torn = true;
  }
  return rc;
}

}  // namespace

uint32_t OpenForAppend(const std::string& path, ShareMode share, int* fd) {
  *fd = -1;
  // O_APPEND: every write lands at the current end, even when a reader or a
  // rotation tool moved it. O_NOFOLLOW: a link at the name is refused.
  const int f = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (f < 0) {
    const int err = errno;
    return err == ELOOP ? ERROR_ACCESS_DENIED : FromCreateErrno(err);
  }
  if (share == ShareMode::kDenyWrite) {
    if (const uint32_t rc = LockOutOtherWriters(f); rc != NO_ERROR) {
      close(f);
      return rc;
    }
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

std::string DescribeOpenFailure(const std::string& path, uint32_t rc) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return "it is a symbolic link, and a link is never followed";
  }
  switch (rc) {
    case ERROR_PATH_NOT_FOUND:
      return "its directory does not exist";
    case ERROR_ACCESS_DENIED:
      return "access is denied";
    case ERROR_SHARING_VIOLATION:
      return "another process of this user holds it open for writing";
    case ERROR_DISK_FULL:
      return "the disk is full";
    default:
      return "error " + std::to_string(rc);
  }
}

uint32_t AppendWhole(int fd, const void* data, size_t size, bool* torn) {
  if (fd < 0) return ERROR_INVALID_HANDLE;
  if (*torn) {
    // A piece of an earlier record that could not be cut off: end it first.
    bool stillTorn = false;
    const uint32_t rc = WriteOrCut(fd, "\r\n", 2, &stillTorn);
    if (rc != NO_ERROR) return rc;
    *torn = false;
  }
  return WriteOrCut(fd, data, size, torn);
}

void ReleaseShareLock(int fd) {
  if (fd >= 0) flock(fd, LOCK_UN);
}

void RetakeShareLock(int fd) {
  if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);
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
