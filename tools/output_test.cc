// The programs' output stream: each line on a terminal at once, and every
// byte in a file or pipe by the end.
#include "tools/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace gravelock::tools {
namespace {

// What can be read from fd now, without waiting.
std::string ReadNow(int fd) {
  std::string text;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 0) > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST(FileOutput, ATerminalGetsEachLineBeforeTheNextWait) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  std::FILE* file = fdopen(terminal, "w");
  ASSERT_NE(file, nullptr);
  {
    FileOutput out(file);
    PrintLine(out, "Pipe Opened To Gravelock At ");
    // The terminal turns LF into CR LF.
    EXPECT_EQ(ReadNow(controller), "Pipe Opened To Gravelock At \r\n");
    PrintAsIs(out, "Error Opening Pipe: 2");
    EXPECT_EQ(ReadNow(controller), "Error Opening Pipe: 2");
  }
  std::fclose(file);
  close(controller);
}

TEST(FileOutput, APipeGetsEveryByteByTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* file = fdopen(fds[1], "w");
  ASSERT_NE(file, nullptr);
  std::string expected;
  {
    FileOutput out(file);
    for (int i = 0; i < 500; ++i) {
      const std::string line = "ACCOUNT" + std::to_string(i) + "                WKS01";
      PrintLine(out, line);
      expected += line + "\n";
    }
  }
  std::fclose(file);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace gravelock::tools
