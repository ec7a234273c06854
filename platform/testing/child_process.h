// Runs a piece of a test in a forked child, optionally as the user nobody,
// and hands back its exit code. Call only while the test process has no
// other threads running.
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

}  // namespace gravelock::platform
