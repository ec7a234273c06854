// The client end against a real pipe server: name rules, open results,
// the console's wait-and-retry, and one message each way.
#include "protocol/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/named_sem.h"
#include "platform/pipe.h"
#include "platform/rundir.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::protocol {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0u, platform::EnsureDirectory(dir_.Join("PIPE"), 0755));
  }
  std::string PipePath() const { return dir_.Join("PIPE/GMANAGE"); }

  platform::TempDir dir_;
  platform::ScopedEnv env_{"GRAVELOCK_RUNDIR", dir_.path()};
};

TEST_F(ClientTest, PipeNameRules) {
  const std::string self = platform::ComputerName();
  ASSERT_FALSE(self.empty());
  struct Case {
    std::string name;
    uint32_t rc;
    PipeTarget::Kind kind;
    std::string path;  // kLocal
    std::string host;  // kRemote
  };
  const Case cases[] = {
      {"\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kLocal, PipePath(), ""},
      {"\\\\" + self + "\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kLocal, PipePath(), ""},
      {"\\\\" + Lower(self) + "\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kLocal, PipePath(), ""},
      {"\\\\" + self + "X\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kRemote, "", self + "X"},
      {"\\\\SRV\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kRemote, "", "SRV"},
      {"\\\\\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kRemote, "", ""},
      {"SRV\\PIPE\\GMANAGE", 3, {}, "", ""},
      {"PIPE\\GMANAGE", 3, {}, "", ""},
      {"\\PIPEGMANAGE", 3, {}, "", ""},
      {"", 3, {}, "", ""},
      {"\\\\" + self, 3, {}, "", ""},
      {"\\\\" + self + "\\SEM32\\GRVKDB", 3, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeTarget target;
    ASSERT_EQ(c.rc, ResolvePipeName(c.name, &target));
    if (c.rc != 0) continue;
    EXPECT_EQ(c.kind, target.kind);
    if (c.kind == PipeTarget::Kind::kLocal) {
      EXPECT_EQ(c.path, target.path);
    } else {
      EXPECT_EQ(c.host, target.host);
      EXPECT_EQ("\\PIPE\\GMANAGE", target.pipeName);
    }
  }
}

TEST_F(ClientTest, OpenFailsWithTheCodeOfTheName) {
  struct Case {
    std::string name;
    OpenRetry retry;
    uint32_t rc;
  };
  const Case cases[] = {
      {"\\PIPE\\GMANAGE", OpenRetry::kNone, 3},     // nobody listening
      {"\\PIPE\\GMANAGE", OpenRetry::kConsole, 3},  // and every wait fails
      {"\\\\ELSEWHERE\\PIPE\\GMANAGE", OpenRetry::kNone, 53},
      {"\\\\ELSEWHERE\\PIPE\\GMANAGE", OpenRetry::kConsole, 53},
      {"SRV\\PIPE\\GMANAGE", OpenRetry::kNone, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagementPipe pipe;
    EXPECT_EQ(c.rc, OpenManagementPipe(c.name, c.retry, &pipe));
    EXPECT_FALSE(pipe.open());
    EXPECT_EQ(6u, SetMessageMode(&pipe));
  }
}

TEST_F(ClientTest, SendsAndReceivesOneWholeMessage) {
  platform::PipeServer server;
  ASSERT_EQ(0u, server.Create(PipePath()));
  auto served = std::async(std::launch::async, [&] {
    platform::PipeEnd end;
    if (server.Connect(&end) != 0) return std::string("connect");
    uint8_t buf[600];
    size_t got = 0;
    if (end.Read(buf, sizeof(buf), &got) != 0 || got != kMessageSize) return std::string("read");
    ManagementMessage in;
    Decode(buf, got, &in);
    char name[32];
    ReadText(in, name, sizeof(name));
    ManagementMessage out;
    out.code = in.code;
    out.value = 4100;
    WireMessage wire;
    Encode(out, &wire);
    if (end.Write(wire.data(), wire.size()) != 0) return std::string("write");
    // A short reply: the rest of the client's record reads as zero.
    const uint8_t shortReply[] = {7, 0, 0, 0, 9};
    if (end.ResetBuffer() != 0 || end.Write(shortReply, sizeof(shortReply)) != 0) {
      return std::string("short");
    }
    (void)end.ResetBuffer();
    server.Disconnect(&end);
    return std::string(name);
  });

  ManagementPipe pipe;
  ASSERT_EQ(0u, OpenManagementPipe("\\\\" + platform::ComputerName() + "\\PIPE\\GMANAGE",
                                   OpenRetry::kNone, &pipe));
  EXPECT_EQ(0u, SetMessageMode(&pipe));
  ManagementMessage request;
  request.code = CMD_AUTHORIZE;
  WriteText(&request, "ADMIN");
  ASSERT_EQ(0u, SendManagementMessage(&pipe, request, true));

  ManagementMessage reply;
  size_t got = 0;
  ASSERT_EQ(0u, ReceiveManagementMessage(&pipe, &reply, &got));
  EXPECT_EQ(kMessageSize, got);
  EXPECT_EQ(CMD_AUTHORIZE, reply.code);
  EXPECT_EQ(4100u, reply.value);

  reply.data.fill(0xEE);
  ASSERT_EQ(0u, ReceiveManagementMessage(&pipe, &reply, &got));
  EXPECT_EQ(5u, got);
  EXPECT_EQ(7u, reply.code);
  EXPECT_EQ(9u, reply.value);
  EXPECT_EQ(0, reply.data[0]);

  // The server disconnects: a 0-byte read.
  ASSERT_EQ(0u, ReceiveManagementMessage(&pipe, &reply, &got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ("ADMIN", served.get());
  CloseManagementPipe(&pipe);
  EXPECT_FALSE(pipe.open());
  server.Close();
}

TEST_F(ClientTest, ToolGetsBusyAtOnceWhileConsoleWaitsForTheInstance) {
  platform::PipeServer server;
  ASSERT_EQ(0u, server.Create(PipePath()));

  // The first client holds the instance.
  ManagementPipe first;
  std::promise<void> release;
  auto served = std::async(std::launch::async, [&] {
    platform::PipeEnd end;
    if (server.Connect(&end) != 0) return 1;
    release.get_future().wait();
    server.Disconnect(&end);
    // The console's connection comes next.
    platform::PipeEnd next;
    if (server.Connect(&next) != 0) return 2;
    server.Disconnect(&next);
    return 0;
  });
  ASSERT_EQ(0u, OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kNone, &first));

  ManagementPipe tool;
  EXPECT_EQ(231u, OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kNone, &tool));

  auto console = std::async(std::launch::async, [&] {
    ManagementPipe pipe;
    return OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kConsole, &pipe);
  });
  // Still waiting while the instance is taken.
  EXPECT_EQ(std::future_status::timeout, console.wait_for(std::chrono::milliseconds(700)));
  release.set_value();
  EXPECT_EQ(0u, console.get());
  EXPECT_EQ(0, served.get());
  server.Close();
}

}  // namespace
}  // namespace gravelock::protocol
