// Runs a piece of a test in a forked child, optionally as the user nobody,
// and hands back its exit code; or keeps a child, as another user, holding
// something (a lock, a service) while the test goes on. Call only while the
// test process has no other threads running.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace gravelock::platform {

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// The child's exit code (0..255), or -1 when the child could not be run or
// died by a signal.
inline int RunInChild(const std::function<int()>& body, bool asNobody = false) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (asNobody &&
        (setgroups(0, nullptr) != 0 || setgid(kNobodyGid) != 0 || setuid(kNobodyUid) != 0)) {
      _exit(254);
    }
    _exit(body() & 0xff);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked child that takes the user uid (when uid is not 0: no
// supplementary groups, group uid), runs setup, says so when it worked, and
// holds on until the object goes; then it runs teardown and ends. The
// constructor returns once the child has said so or failed.
class HeldChild {
 public:
  HeldChild(uid_t uid, const std::function<bool()>& setup,
            const std::function<void()>& teardown = {}) {
    int ready[2], keep[2];
    if (pipe(ready) != 0) return;
    if (pipe(keep) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(keep[1]);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
        _exit(1);
      }
      if (!setup()) _exit(2);
      char c = 'k';
      if (write(ready[1], &c, 1) != 1) _exit(3);
      [[maybe_unused]] ssize_t n = read(keep[0], &c, 1);  // until the object goes
      if (teardown) teardown();
      _exit(0);
    }
    close(ready[1]);
    close(keep[0]);
    keep_ = keep[1];
    char c = 0;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild() {
    if (keep_ >= 0) close(keep_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  // The child is holding on.
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int keep_ = -1;
  bool ok_ = false;
};

}  // namespace gravelock::platform
