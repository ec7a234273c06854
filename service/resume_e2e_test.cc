// The real gravemon with resume = yes in its settings file, on a real
// embedded store: killed with SIGKILL and started again, it goes on with
// the same report; a torn state file and another store's state are
// refused with a start line and a fresh start; without the setting no
// state is kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lanserver/embedded/embedded_domain.h"
#include "platform/file.h"
#include "platform/testing/log_lines.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"
#include "service/state_file.h"

namespace gravelock::service {
namespace {

using platform::BackgroundProgram;
using platform::Environment;
using platform::ReadAll;
using platform::ReadLogMessages;
using Lines = std::vector<std::string>;

// The build directory comes from the build as a macro, so both programs must have been built there
// before these tests run.
const std::string kGravemon = std::string(GRAVELOCK_BINARY_DIR) + "/service/gravemon";
const std::string kGrvkrpt = std::string(GRAVELOCK_BINARY_DIR) + "/tools/grvkrpt";

// The whole message must be equal. The log is kept over restarts within a test, so a line of an
// earlier run matches too.
bool HasLine(const std::string& log, const std::string& line) {
  for (const std::string& l : ReadLogMessages(log)) {
    if (l == line) return true;
  }
  return false;
}

size_t LinesStartingWith(const std::string& log, const std::string& start) {
  size_t n = 0;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  for (const std::string& l : ReadLogMessages(log)) n += l.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

// The report without the line that says when it was asked for.
std::string WithoutTimes(const std::string& report) {
  std::istringstream in(report);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.rfind("Pipe Opened To Gravelock At", 0) == 0) continue;
    // getline takes the newline off, so it is put back. A last line without one gains one, which
    // does no harm as both reports compared go through here.
    out += line + "\n";
  }
  return out;
}

// Each test has its own directory with store, settings and log. Start and Kill may be used in turn
// within a test; store, log and state file stay in place between runs, which is what there is to
// resume from.
class ResumeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    store_ = dir_.Join("domain.db");
    env_ = {{"GRAVELOCK_RUNDIR", dir_.Join("run")},
            {"GRAVELOCK_DOMAIN", store_},
            {"GRAVELOCK_CONFIG", dir_.Join("gravelock.conf")},
            {"TZ", "UTC"}};
    // The temporary stream is closed at the end of the statement, so the settings are written out
    // before a service is started.
    std::ofstream(dir_.Join("gravelock.conf")) << "resume = yes\n";
    log_ = dir_.Join("GraveMON.LOG");
    std::string message;
    ASSERT_EQ(lanserver::EmbeddedDomain::Create(store_, "CORP", "DC1", false, &domain_, &message),
              0u)
        << message;
    for (const char* name : {"alice", "bob", "carol"}) {
      ASSERT_EQ(domain_->AddAccount(name, lanserver::USER_PRIV_USER, 0), 0u);
    }
  }
  void Start(const std::string& waitFor) {
    service_ = std::make_unique<BackgroundProgram>();
    ASSERT_TRUE(service_->Start(kGravemon, {"/E=3", "/F=1", "/W=10", "/L=" + log_}, env_,
                                dir_.Join("stdout")));
    ASSERT_TRUE(platform::WaitFor([&] { return HasLine(log_, waitFor); }, std::chrono::seconds(10)))
        << waitFor;
  }
  // SIGKILL cannot be caught, so the service has no chance to save on its way out and the next run
  // finds only what was written while this one ran. Tests therefore call WaitForState first. The
  // reset makes TearDown leave the ended process alone.
  void Kill() {
    ASSERT_EQ(kill(service_->pid(), SIGKILL), 0);
    int code = 0;
    ASSERT_TRUE(service_->WaitForExit(10000, &code));
    service_.reset();
  }
  void Fail(const char* user, const char* computer) {
    // The failure goes into the store's audit log and not to the service, so it can also be
    // written while none is running.
    ASSERT_EQ(domain_->AppendAudit(static_cast<uint32_t>(time(nullptr)), lanserver::AE_BADPW, user,
                                   computer),
              0u);
  }
  std::string StatePath() const { return store_ + lanserver::EmbeddedDomain::kStateSuffix; }
  // The state on disk once its failures counter reads want.
  bool WaitForState(uint32_t failures) {
    return platform::WaitFor(
        [&] {
          SavedState s;
          // A file that is absent or does not decode counts as not yet there, and polling goes on.
          // The counter must equal the wanted number; a higher one does not end the wait.
          return DecodeState(ReadAll(StatePath()), &s, nullptr) == StateDecode::kOk &&
                 s.counters.passwordFailures == failures;
        },
        std::chrono::seconds(20));
  }
  std::string Report() {
    const platform::ProgramResult r = platform::RunProgram(kGrvkrpt, {}, env_);
    // Not fatal, because the fatal assertions of the test library can be used only in functions
    // that return nothing.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  void TearDown() override {
    // Reached after a failed assertion as well, so no service outlives its test. SIGTERM lets it
    // end by itself, unlike Kill.
    if (service_) {
      kill(service_->pid(), SIGTERM);
      EXPECT_TRUE(service_->WaitForExit(10000));
    }
  }

  // Declared first and so destroyed last, after the store and the program that use paths inside
  // it.
  platform::TempDir dir_;
  std::string store_;
  std::string log_;
  Environment env_;
  std::unique_ptr<lanserver::EmbeddedDomain> domain_;
  std::unique_ptr<BackgroundProgram> service_;
};

TEST_F(ResumeE2e, ReportAfterAKillIsTheReportBeforeIt) {
  Start("Start: Management Pipe Opened");
  ASSERT_EQ(domain_->AppendAudit(static_cast<uint32_t>(time(nullptr)), lanserver::AE_LOGON, "alice",
                                 "WKS03"),
            0u);
  Fail("bob", "WKS07");
  Fail("bob", "WKS07");
  Fail("alice", "WKS03");
  Fail("bob", "WKS07");
  ASSERT_TRUE(
      platform::WaitFor([&] { return HasLine(log_, "User Account bob Disabled, 3 Errors"); },
                        std::chrono::seconds(30)));
  // Three failures of bob and one of alice. The report is taken once they are on disk, so that the
  // state resumed later is the one reported here.
  ASSERT_TRUE(WaitForState(4));
  const std::string before = Report();
  ASSERT_NE(before.find("bob"), std::string::npos);
  Kill();
  Start("Start: State Resumed, 2 Records");
  EXPECT_EQ(WithoutTimes(Report()), WithoutTimes(before));
  // A failure written while no service runs is counted by the next one,
  // once, and the failures before the kill are not counted again.
  Kill();
  // The total expected next is 4 + 1 = 5. Counting the old failures again would give 9, and
  // missing the new one would leave 4.
  Fail("carol", "WKS09");
  Start("Start: State Resumed, 2 Records");
  ASSERT_TRUE(WaitForState(5));
  EXPECT_NE(Report().find("     5 Total Password Failures Observed"), std::string::npos);
  // Counted over the log of all three runs: four lines from the first and one from the last.
  EXPECT_EQ(LinesStartingWith(log_, "Password Error By "), 5u);
  // The start lines are the usual ones, and one more.
  EXPECT_EQ(LinesStartingWith(log_, "Start: Errors  = 3 Password Failures"), 3u);
  EXPECT_EQ(LinesStartingWith(log_, "Start: State Resumed, "), 2u);
  const Lines lines = ReadLogMessages(log_);
  // Begins at 1 because each step looks at the line before. The resume line has to come directly
  // after the pipe line.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("Start: State Resumed, ", 0) == 0) {
      EXPECT_EQ(lines[i - 1], "Start: Management Pipe Opened");
    }
  }
}

TEST_F(ResumeE2e, TornStateFileIsReportedAndNotUsed) {
  Start("Start: Management Pipe Opened");
  Fail("bob", "WKS07");
  ASSERT_TRUE(WaitForState(1));
  Kill();
  const std::string bytes = ReadAll(StatePath());
  // Half the file is put in place while no service runs, so nothing can overwrite it before the
  // next start reads it.
  ASSERT_EQ(platform::ReplaceFileAtomically(StatePath(), bytes.substr(0, bytes.size() / 2)), 0u);
  Start("Start: Management Pipe Opened");
  // The first run's pipe line is still in the log, so the Start above can return before the new
  // run has written anything. This wait is what shows that it has dealt with the state file.
  ASSERT_TRUE(platform::WaitFor(
      [&] {
        return LinesStartingWith(log_,
                                 "Start: State File " + StatePath() +
                                     " Not Used (torn (shorter than it says)), Fresh Start") == 1;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(LinesStartingWith(log_, "Start: State Resumed"), 0u);
  EXPECT_NE(Report().find("     0 Total Password Failures Observed"), std::string::npos);
  // The fresh start keeps its own state from now on.
  ASSERT_TRUE(WaitForState(0));
}

TEST_F(ResumeE2e, AnotherStoresStateIsNotApplied) {
  Start("Start: Management Pipe Opened");
  Fail("bob", "WKS07");
  ASSERT_TRUE(WaitForState(1));
  Kill();
  // The store is made again at its path: another store, the old state.
  const std::string state = ReadAll(StatePath());
  // Lets go of the old store before another is made at the same path.
  domain_.reset();
  std::string message;
  ASSERT_EQ(lanserver::EmbeddedDomain::Create(store_, "CORP", "DC1", true, &domain_, &message), 0u)
      << message;
  ASSERT_EQ(domain_->AddAccount("bob", lanserver::USER_PRIV_USER, 0), 0u);
  // Shows that making the store left the old state file alone; without it the start below would
  // have nothing to refuse.
  ASSERT_EQ(ReadAll(StatePath()), state);
  Start("Start: State File " + StatePath() + " Is Another Store's, Fresh Start");
  EXPECT_EQ(LinesStartingWith(log_, "Start: State Resumed"), 0u);
  EXPECT_NE(Report().find("     0 Total Password Failures Observed"), std::string::npos);
}

TEST_F(ResumeE2e, WithoutTheSettingNoStateIsKept) {
  // Opening the file for output empties it, which removes the setting SetUp wrote.
  std::ofstream(dir_.Join("gravelock.conf")) << "# nothing set\n";
  Start("Start: Management Pipe Opened");
  Fail("bob", "WKS07");
  // Waits until the failure has been counted, so that the missing file below is not just a matter
  // of looking too early.
  ASSERT_TRUE(platform::WaitFor([&] { return HasLine(log_, "Password Error Count 1"); },
                                std::chrono::seconds(30)));
  EXPECT_FALSE(std::ifstream(StatePath()).good());
}

}  // namespace
}  // namespace gravelock::service
