// The journal's native protocol as it leaves the process: a datagram
// socket of the test's own stands in for journald's and reads what came.
#include "platform/journal_send.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

iovec Field(const std::string& text) { return {const_cast<char*>(text.data()), text.size()}; }

TEST(JournalSend, FieldsGoAsLinesAndAValueWithANewlineWithItsLength) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("socket");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string message = "MESSAGE=Password Error By ALICE on WKS1";
  const std::string two = "GRAVELOCK_USER=a\nb";
  const std::string empty = "GRAVELOCK_COMPUTER=";
  const iovec fields[] = {Field(message), Field(two), Field(empty)};
  ASSERT_EQ(JournalSendvTo(path.c_str(), fields, 3), 0);
  char buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  const std::string expected = message + "\n" + "GRAVELOCK_USER\n" +
                               std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8) + "a\nb\n" +
                               empty + "\n";
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), expected);

  // A field without a name is refused, and nothing is sent.
  const std::string nameless = "no equals sign";
  const iovec bad[] = {Field(message), Field(nameless)};
  EXPECT_EQ(JournalSendvTo(path.c_str(), bad, 2), -EINVAL);
  EXPECT_LT(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);
  // Nobody at the socket: its errno.
  close(fd);
  EXPECT_EQ(JournalSendvTo(dir.Join("none").c_str(), fields, 1), -ENOENT);
}

}  // namespace
}  // namespace gravelock::platform
