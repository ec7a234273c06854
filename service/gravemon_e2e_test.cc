// The real gravemon program on a temporary embedded domain and run
// directory: start lines, a second copy, /M alone, an account disabled
// after scripted failures, and SIGTERM. Waits are for log lines, with
// deadlines.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/log_lines.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"

namespace gravelock::service {
namespace {

using platform::BackgroundProgram;
using platform::Environment;
using platform::RunProgram;
using Lines = std::vector<std::string>;

// The tests run the built programs from the build tree, so both gravemon and domainctl must be
// built before this test runs.
const std::string kGravemon = std::string(GRAVELOCK_BINARY_DIR) + "/service/gravemon";
const std::string kDomainctl = std::string(GRAVELOCK_BINARY_DIR) + "/lanserver/domainctl";

using platform::ReadAll;

using platform::ReadLogMessages;

// Compares whole messages, not parts of them: "Password Error Count 2" is not found in a log that
// only holds "Password Error Count 20".
bool Contains(const Lines& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Polls the log until it holds line, for at most timeoutMs.
bool WaitForLine(const std::string& path, const std::string& line, int timeoutMs) {
  // The whole log is read again at each poll, so a line written before the call counts too and the
  // caller cannot miss it.
  return platform::WaitFor([&] { return Contains(ReadLogMessages(path), line); },
                           std::chrono::milliseconds(timeoutMs));
}

// Each test gets its own directory for the run directory, the domain, the beep record and the log.
// The names that keep a second copy out are held in the run directory, so services of different
// tests do not block each other.
class GravemonE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tempDir_.ok());
    dir_ = tempDir_.path();
    // The same environment goes to domainctl and to gravemon, so the failures one writes are in
    // the domain the other watches.
    env_ = {{"GRAVELOCK_RUNDIR", dir_ + "/run"},
            {"GRAVELOCK_DOMAIN", dir_ + "/domain.db"},
            {"GRAVELOCK_BEEP_LOG", dir_ + "/beeps"},
            {"TZ", "UTC"}};
    log_ = dir_ + "/GraveMON.LOG";
  }
  void TearDown() override {
    service_.Stop();  // before the directory goes
  }
  platform::ProgramResult Domainctl(const std::vector<std::string>& args) {
    return RunProgram(kDomainctl, args, env_);
  }
  // Returns once the process is started, not once it is ready: callers wait for a log line or a
  // notification first. A failed assertion here leaves only this helper, and the test itself goes
  // on.
  void StartService(std::vector<std::string> args) {
    args.push_back("/L=" + log_);
    ASSERT_TRUE(service_.Start(kGravemon, args, env_, dir_ + "/stdout"));
  }

  platform::TempDir tempDir_;
  std::string dir_;
  Environment env_;
  std::string log_;
  BackgroundProgram service_;
};

TEST_F(GravemonE2e, StartsSecondCopyFailsAndSigtermEndsIt) {
  ASSERT_EQ(Domainctl({"init"}).exitCode, 0);
  StartService({"/H"});
  ASSERT_TRUE(WaitForLine(log_, "Start: Remote Communication Disabled", 10000));
  // With /H no pipe line follows, so the line waited for is the last of the start lines and the
  // list is complete when it is compared. The numbers are the defaults, as no other option was
  // given.
  EXPECT_EQ(ReadLogMessages(log_),
            (Lines{"Start: Errors  = 5 Password Failures", "Start: Watch   = 30 Seconds",
                   "Start: Forgive = 120 Minutes", "Start: Reset   = 1440 Minutes",
                   "Start: LogFile = " + log_, "Start: Remote Communication Disabled"}));
  const std::string out = ReadAll(dir_ + "/stdout");
  // rfind with position 0 tests for a prefix: the banner must come before anything else on the
  // output.
  EXPECT_EQ(out.rfind("\n\n" + std::string(30, ' ') + "Gravelock 2.0\n\n", 0), 0u);
  EXPECT_NE(out.find(" Start: Errors  = 5 Password Failures\n"), std::string::npos);

  // A second copy fails at the named semaphores and ends with its own exit
  // code, saying so, "Gravelock Terminated" on its standard output only.
  const std::string otherLog = dir_ + "/second.log";
  // The second copy gets the same environment and so the same run directory. It fails on the first
  // of the two names, before the step that opens the log, which is why second.log must not exist
  // afterwards.
  const auto second = RunProgram(kGravemon, {"/H", "/L=" + otherLog}, env_);
  EXPECT_EQ(second.exitCode, 6);
  EXPECT_NE(second.out.find("Gravelock is already running: \\SEM32\\GRVKDB in " + dir_ +
                            "/run is held by another copy\n"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find(" Gravelock Terminated\n"), std::string::npos);
  EXPECT_NE(access(otherLog.c_str(), F_OK), 0);

  // The signal handler sets the shutdown flag and posts hevCommand, which wakes the main loop; the
  // stop is then an orderly one with exit code 0.
  ASSERT_EQ(kill(service_.pid(), SIGTERM), 0);
  int code = -1;
  ASSERT_TRUE(service_.WaitForExit(10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadLogMessages(log_).back(), "Gravelock Terminated");
}

// The shared objects a process maps, one path a line.
std::string MappedFiles(pid_t pid) { return ReadAll("/proc/" + std::to_string(pid) + "/maps"); }

// prometheus-cpp and its HTTP server, and OpenSSL, come with their modules
// only, and libsystemd with the first journal read: an idle service on the
// embedded domain without metrics_listen or remote_listen maps none of
// them; with metrics_listen the metrics module brings prometheus-cpp in.
TEST_F(GravemonE2e, OptionalLibrariesAreMappedOnlyWhenASettingAsksForThem) {
  ASSERT_EQ(Domainctl({"init"}).exitCode, 0);
  StartService({});
  ASSERT_TRUE(WaitForLine(log_, "Start: Management Pipe Opened", 10000));
  std::string maps = MappedFiles(service_.pid());
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  for (const char* library : {"libgrvkmetrics.so", "libprometheus-cpp", "libcivetweb", "libssl",
                              "libcrypto", "libgrvkremote.so", "libsystemd", "libgcrypt"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
  service_.Stop();

  std::ofstream(dir_ + "/gravelock.conf") << "metrics_listen = 127.0.0.1:0\n";
  env_.push_back({"GRAVELOCK_CONFIG", dir_ + "/gravelock.conf"});
  log_ = dir_ + "/second.log";
  StartService({});
  ASSERT_TRUE(WaitForLine(log_, "Start: Management Pipe Opened", 10000));
  ASSERT_TRUE(platform::WaitFor(
      [&] {
        for (const std::string& line : ReadLogMessages(log_)) {
          if (line.rfind("Start: Metrics On http://127.0.0.1:", 0) == 0) return true;
        }
        return false;
      },
      std::chrono::milliseconds(10000)))
      << ReadAll(log_);
  maps = MappedFiles(service_.pid());
  EXPECT_NE(maps.find("libgrvkmetrics.so"), std::string::npos) << maps;
  EXPECT_NE(maps.find("libprometheus-cpp-pull"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libssl"), std::string::npos) << maps;
}

// The metrics endpoint is a module beside the program's packages; a copy
// of the program outside the build tree finds none, says so in the start
// line and goes on without the endpoint.
TEST_F(GravemonE2e, WithoutItsMetricsModuleTheServiceSaysSoAndGoesOn) {
  ASSERT_EQ(Domainctl({"init"}).exitCode, 0);
  const std::string copy = dir_ + "/gravemon";
  {
    std::ifstream from(kGravemon, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  std::ofstream(dir_ + "/gravelock.conf") << "metrics_listen = 127.0.0.1:0\n";
  env_.push_back({"GRAVELOCK_CONFIG", dir_ + "/gravelock.conf"});
  ASSERT_TRUE(service_.Start(copy, {"/L=" + log_}, env_, dir_ + "/stdout"));
  const std::string prefix =
      "Start: Error Opening Metrics Endpoint 127.0.0.1:0: the metrics "
      "module cannot be loaded: " +
      dir_ + "/../";
  ASSERT_TRUE(platform::WaitFor(
      [&] {
        for (const std::string& line : ReadLogMessages(log_)) {
          if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
      },
      std::chrono::milliseconds(10000)))
      << ReadAll(log_);
  for (const std::string& line : ReadLogMessages(log_)) {
    EXPECT_NE(line.rfind("Start: Metrics On", 0), 0u) << line;
  }
  // It serves on: the pipe answers.
  EXPECT_EQ(access((dir_ + "/run/PIPE/GMANAGE").c_str(), F_OK), 0);
  EXPECT_FALSE(service_.WaitForExit(0));
  ASSERT_EQ(kill(service_.pid(), SIGTERM), 0);
  int code = -1;
  ASSERT_TRUE(service_.WaitForExit(10000, &code));
  EXPECT_EQ(code, 0);
}

// What systemd hears on its notify socket: one datagram, or "" after
// timeoutMs.
std::string NextNotification(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both give the empty string. One recv takes one datagram,
  // so two notifications are never joined.
  if (poll(&p, 1, timeoutMs) != 1) return "";
  char buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

TEST_F(GravemonE2e, TellsSystemdItIsReadyOnceThePipeIsOpenAndWhenItStops) {
  ASSERT_EQ(Domainctl({"init"}).exitCode, 0);
  const std::string path = dir_ + "/notify";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The socket is bound before the service starts, so that READY has somewhere to go.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  env_.push_back({"NOTIFY_SOCKET", path});
  StartService({});

  EXPECT_EQ(NextNotification(fd, 10000), "READY=1\nSTATUS=Watching the audit trail");
  // Ready means clients can reach the pipe already.
  EXPECT_TRUE(Contains(ReadLogMessages(log_), "Start: Management Pipe Opened"));
  // Checked without waiting, because RunGravemon starts the pipe server before it calls Ready.
  EXPECT_EQ(access((dir_ + "/run/PIPE/GMANAGE").c_str(), F_OK), 0);

  ASSERT_EQ(kill(service_.pid(), SIGTERM), 0);
  // Datagrams are read in order, so anything sent between READY and the stop would fail this
  // comparison.
  EXPECT_EQ(NextNotification(fd, 10000), "STOPPING=1");
  int code = -1;
  ASSERT_TRUE(service_.WaitForExit(10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadLogMessages(log_).back(), "Gravelock Terminated");
  close(fd);
}

// No domain is created here: the options are judged before a failure to open the domain is
// reported. This path returns without ShutDown, so the output is the banner and nothing more.
TEST_F(GravemonE2e, DatedWithoutLocationBeepsAndExits255) {
  const auto r = RunProgram(kGravemon, {"/M"}, env_);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "\n\n" + std::string(30, ' ') + "Gravelock 2.0\n\n");
  EXPECT_EQ(ReadAll(dir_ + "/beeps"), "880 100\n");
}

// With metrics_file the same run's figures reach the file as the passes
// go, in a text promtool accepts, naming no account; with notify_command
// the program hears of the disable.
TEST_F(GravemonE2e, RepeatedFailuresDisableTheAccountAndRaiseTheAlert) {
  ASSERT_EQ(Domainctl({"init"}).exitCode, 0);
  ASSERT_EQ(Domainctl({"user", "add", "ALICE"}).exitCode, 0);
  const std::string metrics = dir_ + "/node-exporter/gravelock.prom";
  ASSERT_EQ(mkdir((dir_ + "/node-exporter").c_str(), 0755), 0);
  // And with notify_command, the program hears of the disable.
  const std::string notify = dir_ + "/notify.sh";
  std::ofstream(notify) << "#!/bin/sh\ncat >> " << dir_ << "/events\n";
  ASSERT_EQ(chmod(notify.c_str(), 0755), 0);
  std::ofstream(dir_ + "/gravelock.conf") << "metrics_file = " << metrics << "\n"
                                          << "metrics_listen = 127.0.0.1:0\n"
                                          << "notify_command = " << notify << "\n";
  env_.push_back({"GRAVELOCK_CONFIG", dir_ + "/gravelock.conf"});
  StartService({"/E=3", "/W=10", "/H"});
  // The file is there from the start.
  ASSERT_TRUE(platform::WaitFor(
      [&] {
        return ReadAll(metrics).find("gravelock_password_failures_total 0\n") != std::string::npos;
      },
      std::chrono::milliseconds(10000)))
      << ReadAll(metrics);
  ASSERT_TRUE(WaitForLine(log_, "Start: Remote Communication Disabled", 10000));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Domainctl({"audit", "fail", "ALICE", "--from", "WKS1"}).exitCode, 0);
  }
  ASSERT_TRUE(WaitForLine(log_, "User Account ALICE Disabled, 3 Errors", 30000));
  const Lines lines = ReadLogMessages(log_);
  EXPECT_TRUE(Contains(lines, "Password Error By ALICE on WKS1"));
  EXPECT_TRUE(Contains(lines, "Password Error Count 2"));
  const auto show = Domainctl({"user", "show", "ALICE"});
  EXPECT_NE(show.out.find("disabled: yes"), std::string::npos) << show.out;
  // The alert is raised just after the line is written: wait for it.
  const std::string alertText = "User ALICE disabled due to 3 bad password entries.";
  std::string alerts;
  EXPECT_TRUE(platform::WaitFor(
      [&] {
        alerts = Domainctl({"alerts"}).out;
        return alerts.find(alertText) != std::string::npos;
      },
      std::chrono::milliseconds(10000)))
      << alerts;
  EXPECT_TRUE(platform::WaitFor(
      [&] {
        return ReadAll(metrics).find("gravelock_accounts_disabled_total 1\n") != std::string::npos;
      },
      std::chrono::milliseconds(10000)))
      << ReadAll(metrics);
  const std::string figures = ReadAll(metrics);
  EXPECT_NE(figures.find("gravelock_password_failures_total 3\n"), std::string::npos) << figures;
  EXPECT_NE(figures.find("gravelock_lock_latency_seconds_count 1\n"), std::string::npos);
  EXPECT_EQ(figures.find("ALICE"), std::string::npos);
  EXPECT_EQ(RunProgram("/bin/sh", {"-c", "promtool check metrics < " + metrics}, env_).exitCode, 0);
  EXPECT_TRUE(Contains(ReadLogMessages(log_), "Start: Notify Command " + notify));
  EXPECT_TRUE(platform::WaitFor(
      [&] {
        return ReadAll(dir_ + "/events")
                   .rfind(R"({"event":"disable","user":"ALICE","computer":"WKS1")", 0) == 0;
      },
      std::chrono::milliseconds(10000)))
      << ReadAll(dir_ + "/events");
  EXPECT_NE(ReadAll(metrics).find("gravelock_notify_runs_total"), std::string::npos);
  // The same figures over HTTP, on the port the start line names.
  std::string url;
  for (const std::string& line : ReadLogMessages(log_)) {
    if (line.rfind("Start: Metrics On ", 0) == 0) url = line.substr(18);
  }
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const std::string served =
      RunProgram("/usr/bin/curl", {"--silent", "--max-time", "10", url}, env_).out;
  EXPECT_NE(served.find("gravelock_accounts_disabled_total 1\n"), std::string::npos) << served;
  ASSERT_EQ(kill(service_.pid(), SIGINT), 0);
  int code = -1;
  ASSERT_TRUE(service_.WaitForExit(10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadLogMessages(log_).back(), "Gravelock Terminated");
}

}  // namespace
}  // namespace gravelock::service
