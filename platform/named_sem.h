// System-wide names (\SEM32\...) held as flock'ed lock files under
// <dir>/SEM32/. The lock dies with its process, so a crash never leaves a
// stale name behind.
#pragma once

#include <cstdint>
#include <string>

namespace gravelock::platform {

// "\SEM32\GRVKDB" under dir -> "<dir>/SEM32/GRVKDB" (backslashes become '/',
// case kept). Used for pipe names too.
std::string Os2NameToPath(const std::string& dir, const char* os2Name);

// Holds a name for the life of the object (or until Close()).
class NamedLock {
 public:
  NamedLock() = default;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock();

  // 0; 285 when another holder has the name; 3/5 when the directory
  // cannot be made or opened. Creates <dir>/SEM32 as needed. 5 when dir or
  // the name's directory is not this user's own that nobody else can write
  // (CheckRunDirectory), or when the name is a symbolic link or not a
  // plain file.
  [[nodiscard]] uint32_t Create(const std::string& dir, const char* os2Name);
  void Close();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace gravelock::platform
