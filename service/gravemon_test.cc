// The program's body run in-process: what it prints and answers for the
// paths that end before the loop, with its output in a file and its LAN
// Server injected.
#include "service/gravemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lanserver/null_lanserver.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::service {
namespace {

using platform::ReadAll;

const std::string kBanner = "\n\n                              Gravelock 2.0\n\n";

// Runs the program's body inside the test process, with its output in a file. The signal settings
// RunGravemon makes are those of the whole process and stay in place after it returns.
class GravemonRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fd_ = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  // The pointers in argv refer to the strings in args, so args must not change once they are
  // taken. The closing nullptr is not counted: {"--help"} gives argc 2, which the check for --help
  // requires.
  int Run(std::vector<std::string> args, const ProgramIo& base = ProgramIo{}) {
    args.insert(args.begin(), "gravemon");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Works on a copy, so a test's hooks are kept while the output goes to the file whatever outFd
    // it had set.
    ProgramIo io = base;
    io.outFd = fd_;
    return RunGravemon(static_cast<int>(args.size()), argv.data(), io);
  }
  std::string Output() const { return ReadAll(out_); }

  // Must stay the first member: the ones below build their paths from it, and it is destroyed
  // after them.
  platform::TempDir dir_;
  platform::ScopedEnv runDir_{"GRAVELOCK_RUNDIR", dir_.Join("run")};
  platform::ScopedEnv beepLog_{"GRAVELOCK_BEEP_LOG", dir_.Join("beeps")};
  std::string out_ = dir_.Join("out");
  // Stays -1 if SetUp ends before the file is open, so TearDown closes only a real descriptor.
  int fd_ = -1;
};

TEST_F(GravemonRun, HelpPrintsTheUsageOnly) {
  EXPECT_EQ(Run({"--help"}), 0);
  const std::string out = Output();
  EXPECT_EQ(out.rfind("Usage: gravemon [options]\n", 0), 0u) << out;
  EXPECT_NE(out.find("SIGTERM and SIGINT stop the service.\n"), std::string::npos);
  // The usage is answered before the banner is printed.
  EXPECT_EQ(out.find("Gravelock 2.0"), std::string::npos);
}

// The output equals the banner exactly, since this return skips ShutDown and the lines it would
// write.
TEST_F(GravemonRun, DatedLogsWithoutALocationBeepAndAnswer255AfterTheBanner) {
  EXPECT_EQ(Run({"/M"}), 255);
  EXPECT_EQ(Output(), kBanner);
  EXPECT_EQ(ReadAll(dir_.Join("beeps")), "880 100\n");
}

TEST_F(GravemonRun, ALanServerThatDoesNotOpenEndsTheServiceWithItsMessage) {
  ProgramIo io;
  // Leaves the pointer empty and returns an error code. RunGravemon holds this failure back until
  // the options, run directory, names, timer and muxwait are done, so all of those must succeed
  // for the test to see it.
  io.openLanServer = [](std::unique_ptr<lanserver::LanServer>*, std::string* message) {
    *message = "no store here";
    return lanserver::NERR_UASNotStarted;
  };
  // A failed start is not a stop: a service manager sees its own code.
  EXPECT_EQ(Run({"/L=" + dir_.Join("gravemon.log")}, io), kExitNoDomain);
  const std::string out = Output();
  EXPECT_EQ(out.rfind(kBanner, 0), 0u) << out;
  EXPECT_NE(out.find("Unable to open the LAN Server domain (2227): no store here\n"),
            std::string::npos)
      << out;
}

TEST_F(GravemonRun, UnderSystemdAStartFailureReachesTheJournalAtErr) {
  ProgramIo io;
  io.openLanServer = [](std::unique_ptr<lanserver::LanServer>*, std::string* message) {
    *message = "no store here";
    return lanserver::NERR_UASNotStarted;
  };
  {
    // The output is "the journal's stream" by its device and inode.
    struct stat st {};
    // The file is already open from SetUp, so its device and inode can be put in JOURNAL_STREAM
    // before the run compares them.
    ASSERT_EQ(fstat(fd_, &st), 0);
    platform::ScopedEnv stream("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" +
                                                     std::to_string(st.st_ino));
    EXPECT_NE(Run({"/L=" + dir_.Join("gravemon.log")}, io), 0);
  }
  const std::string out = Output();
  // The newline in front is the end of the banner, so the match proves that the priority prefix
  // starts the line.
  EXPECT_NE(out.find("\n<3>Unable to open the LAN Server domain (2227): no store here\n"),
            std::string::npos)
      << out;
}

TEST_F(GravemonRun, OutsideSystemdAStartFailureHasNoPriorityPrefix) {
  ProgramIo io;
  io.openLanServer = [](std::unique_ptr<lanserver::LanServer>*, std::string* message) {
    *message = "no store here";
    return lanserver::NERR_UASNotStarted;
  };
  // Removes the variable for this test, so the result is the same when the tests themselves run
  // under systemd.
  platform::ScopedEnv stream("JOURNAL_STREAM", std::nullopt);
  EXPECT_NE(Run({"/L=" + dir_.Join("gravemon.log")}, io), 0);
  const std::string out = Output();
  EXPECT_NE(out.find("\nUnable to open the LAN Server domain (2227): no store here\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("<3>"), std::string::npos) << out;
}

struct CountingNotifier final : ServiceNotifier {
  void Ready() override { ++ready; }
  void Alive() override { ++alive; }
  void Stopping() override { ++stopping; }
  int ready = 0;
  int alive = 0;
  int stopping = 0;
};

// Ready is called just before the main loop, which this start never reaches. The failure still
// goes through ShutDown, which reports Stopping once.
TEST_F(GravemonRun, AStartThatFailsIsStoppingWithoutEverBeingReady) {
  CountingNotifier notifier;
  ProgramIo io;
  io.notifier = &notifier;
  io.openLanServer = [](std::unique_ptr<lanserver::LanServer>*, std::string* message) {
    *message = "no store here";
    return lanserver::NERR_UASNotStarted;
  };
  (void)Run({"/L=" + dir_.Join("gravemon.log")}, io);
  EXPECT_EQ(notifier.ready, 0);
  EXPECT_EQ(notifier.alive, 0);
  EXPECT_EQ(notifier.stopping, 1);
}

}  // namespace
}  // namespace gravelock::service
