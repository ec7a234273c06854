// The audible signal: a BEL on a terminal, and a line in GRAVELOCK_BEEP_LOG
// so that tests and operators can see which signals were given.
#include "platform/beep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace gravelock::platform {

void Beep(uint32_t frequencyHz, uint32_t durationMs) {
  // Nothing here waits for the duration: the caller's thread goes on at once.
  if (isatty(STDERR_FILENO) == 1) {
    const char bel = '\a';
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, &bel, 1);
  }
  const char* log = std::getenv("GRAVELOCK_BEEP_LOG");
  if (log == nullptr || *log == '\0') return;
  char line[32];
  const int len = std::snprintf(line, sizeof line, "%u %u\n", static_cast<unsigned>(frequencyHz),
                                static_cast<unsigned>(durationMs));
  if (len <= 0) return;
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return;
  // One write with O_APPEND keeps lines from several processes whole.
  [[maybe_unused]] ssize_t n = write(fd, line, static_cast<size_t>(len));
  close(fd);
}

}  // namespace gravelock::platform
