// The real gravemon and its activity log under attack and accident: a
// link planted at the log's name, a lock another user takes on it, SIGHUP
// after a rotation or a deletion, and writes failing as on a full disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::service {
namespace {

using platform::BackgroundProgram;
using platform::Environment;
using platform::ReadAll;
using platform::RunProgram;
using Lines = std::vector<std::string>;

const std::string kGravemon = std::string(GRAVELOCK_BINARY_DIR) + "/service/gravemon";
const std::string kDomainctl = std::string(GRAVELOCK_BINARY_DIR) + "/lanserver/domainctl";

// Splits text at sep; a last piece without sep is returned as it is.
Lines Split(const std::string& text, const std::string& sep) {
  Lines lines;
  size_t at = 0;
  for (size_t end; (end = text.find(sep, at)) != std::string::npos; at = end + sep.size()) {
    lines.push_back(text.substr(at, end - at));
  }
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// Messages of the log's CRLF lines, stamps removed.
Lines Messages(const std::string& text, const std::string& sep) {
  Lines out;
  for (const std::string& line : Split(text, sep)) {
    if (line.size() >= 20) out.push_back(line.substr(20));
  }
  return out;
}

int CountStartingWith(const Lines& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class LogFileE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    env_ = {{"GRAVELOCK_RUNDIR", dir_.Join("run")},
            {"GRAVELOCK_DOMAIN", dir_.Join("domain.db")},
            {"GRAVELOCK_BEEP_LOG", dir_.Join("beeps")},
            {"TZ", "UTC"}};
    log_ = dir_.Join("GraveMON.LOG");
    out_ = dir_.Join("stdout");
    ASSERT_EQ(RunProgram(kDomainctl, {"init"}, env_).exitCode, 0);
    ASSERT_EQ(RunProgram(kDomainctl, {"user", "add", "BOB"}, env_).exitCode, 0);
  }
  void TearDown() override { service_.Stop(); }

  void Start(std::vector<std::string> args) {
    args.push_back("/L=" + log_);
    ASSERT_TRUE(service_.Start(kGravemon, args, env_, out_));
  }
  bool LogHas(const std::string& message, int timeoutMs = 10000) {
    return WaitFor(
        [&] {
          for (const std::string& m : Messages(ReadAll(log_), "\r\n")) {
            if (m == message) return true;
          }
          return false;
        },
        timeoutMs);
  }
  bool OutHas(const std::string& text, int timeoutMs = 30000) {
    return WaitFor([&] { return ReadAll(out_).find(text) != std::string::npos; }, timeoutMs);
  }
  void Fail(int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(RunProgram(kDomainctl, {"audit", "fail", "BOB", "--from", "WKS1"}, env_).exitCode,
                0);
    }
  }
  int StopAndExitCode() {
    EXPECT_EQ(kill(service_.pid(), SIGTERM), 0);
    int code = -1;
    EXPECT_TRUE(service_.WaitForExit(10000, &code));
    return code;
  }

  platform::TempDir dir_;
  Environment env_;
  std::string log_, out_;
  BackgroundProgram service_;
};

TEST_F(LogFileE2e, SighupReopensTheLogAfterRotationAndDeletion) {
  Start({"/H"});
  ASSERT_TRUE(LogHas("Start: Remote Communication Disabled"));
  // logrotate's way: move the file away, then SIGHUP.
  ASSERT_EQ(rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  ASSERT_EQ(kill(service_.pid(), SIGHUP), 0);
  ASSERT_TRUE(LogHas("Log File Reopened")) << ReadAll(out_);
  // A deleted log is made again.
  ASSERT_EQ(unlink(log_.c_str()), 0);
  ASSERT_EQ(kill(service_.pid(), SIGHUP), 0);
  ASSERT_TRUE(LogHas("Log File Reopened")) << ReadAll(out_);
  // SIGHUP with nothing moved: the same file again, no line lost.
  ASSERT_EQ(kill(service_.pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] {
    return CountStartingWith(Messages(ReadAll(log_), "\r\n"), "Log File Reopened") == 2;
  }, 10000));
  EXPECT_EQ(StopAndExitCode(), 0);
  EXPECT_EQ(Messages(ReadAll(log_), "\r\n"),
            (Lines{"Log File Reopened", "Log File Reopened", "Gravelock Terminated"}));
  const Lines rotated = Messages(ReadAll(log_ + ".1"), "\r\n");
  ASSERT_FALSE(rotated.empty());
  EXPECT_EQ(rotated.back(), "Start: Remote Communication Disabled");
}

TEST_F(LogFileE2e, WritesFailingAsOnAFullDiskNeverTearALineAndAreCounted) {
  // The size limit below is for every file of the process: an earlier run's
  // lines make the log far longer than the service's standard output, so
  // only the log's writes fail.
  {
    std::ofstream earlier(log_, std::ios::binary);
    for (int i = 0; i < 200; ++i) earlier << "Fri Dec 18 10:00:00 Gravelock Waiting\r\n";
  }
  Start({"/E=100", "/W=10", "/H"});
  ASSERT_TRUE(LogHas("Start: Remote Communication Disabled"));
  // From here the file may grow by 30 bytes: the next line (about 50) is
  // cut short, every later one fails, as on a full disk.
  struct stat st;
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  const std::string pid = std::to_string(service_.pid());
  ASSERT_EQ(RunProgram("/usr/bin/prlimit",
                       {"--pid", pid, "--fsize=" + std::to_string(st.st_size + 30) + ":"}, {})
                .exitCode,
            0);
  Fail(3);
  ASSERT_TRUE(OutHas("Password Error Count 3\n"));
  ASSERT_EQ(RunProgram("/usr/bin/prlimit", {"--pid", pid, "--fsize=unlimited:"}, {}).exitCode, 0);
  Fail(1);
  ASSERT_TRUE(OutHas("Password Error Count 4\n"));
  EXPECT_EQ(StopAndExitCode(), 0);

  const std::string text = ReadAll(log_);
  // Every line is whole: a stamp, a message, CR LF; nothing after the last.
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  const std::regex whole(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d [^\r\n]+)");
  for (const std::string& line : Split(text, "\r\n")) {
    EXPECT_TRUE(std::regex_match(line, whole)) << "torn: " << line;
  }
  // Three failures gave six lines that could not be written; the first
  // line written again says so. Standard output kept every line.
  const Lines messages = Messages(text, "\r\n");
  EXPECT_EQ(CountStartingWith(messages, "6 Log Lines Could Not Be Written"), 1) << text;
  EXPECT_EQ(CountStartingWith(messages, "Password Error"), 2) << text;
  const Lines echoed = Messages(ReadAll(out_), "\n");
  EXPECT_EQ(CountStartingWith(echoed, "Password Error"), 8);
  EXPECT_EQ(CountStartingWith(echoed, "6 Log Lines Could Not Be Written"), 0);
}

TEST_F(LogFileE2e, LinkAtTheLogNameIsRefusedAndSaysWhy) {
  const std::string precious = dir_.Join("root-only");
  const std::string absent = dir_.Join("absent");
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {{"link to a file", precious}, {"dangling link", absent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(precious) << "precious\n";
    unlink(log_.c_str());
    ASSERT_EQ(symlink(c.target.c_str(), log_.c_str()), 0);
    // A service that followed the link would run on: it is stopped after a
    // deadline, and the test fails.
    BackgroundProgram service;
    const std::string outFile = dir_.Join(std::string("out-") + (c.target == absent ? "a" : "p"));
    ASSERT_TRUE(service.Start(kGravemon, {"/H", "/L=" + log_}, env_, outFile));
    EXPECT_TRUE(service.WaitForExit(10000));
    service.Stop();
    const std::string out = ReadAll(outFile);
    EXPECT_NE(out.find("Unable to open the log file " + log_ +
                       ": it is a symbolic link, and a link is never followed"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" Gravelock Terminated\n"), std::string::npos);
    EXPECT_EQ(ReadAll(precious), "precious\n");
    EXPECT_NE(access(absent.c_str(), F_OK), 0);
  }
}

// A process of uid that opens path for reading and holds an exclusive
// lock on it until the object goes.
class LockHolder {
 public:
  LockHolder(const std::string& path, uid_t uid)
      : child_(uid, [&] {
          const int fd = open(path.c_str(), O_RDONLY);
          return fd >= 0 && flock(fd, LOCK_EX) == 0;
        }) {}
  bool ok() const { return child_.ok(); }

 private:
  platform::HeldChild child_;
};

TEST_F(LogFileE2e, ALockTakenByAnotherUserDoesNotStopTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::ofstream(log_).flush();
  ASSERT_EQ(chmod(log_.c_str(), 0644), 0);
  {
    // nobody reads the log and holds an exclusive lock on it.
    LockHolder reader(log_, 65534);
    ASSERT_TRUE(reader.ok());
    Start({"/H"});
    EXPECT_TRUE(LogHas("Start: Remote Communication Disabled")) << ReadAll(out_);
    EXPECT_EQ(StopAndExitCode(), 0);
  }
  // The same user's lock is another writer's and still refuses.
  LockHolder writer(log_, 0);
  ASSERT_TRUE(writer.ok());
  BackgroundProgram second;
  ASSERT_TRUE(second.Start(kGravemon, {"/H", "/L=" + log_}, env_, dir_.Join("second")));
  EXPECT_TRUE(second.WaitForExit(10000));
  second.Stop();
  const std::string out = ReadAll(dir_.Join("second"));
  EXPECT_NE(out.find("Unable to open the log file " + log_ +
                     ": another process of this user holds it open for writing (error 32)"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace gravelock::service
