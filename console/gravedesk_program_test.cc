// The gravedesk program as a whole, offscreen: --help, and a console that
// ends as on its own Exit when it is sent SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "console/testing/service_fixture.h"
#include "platform/named_sem.h"

namespace gravelock::console {
namespace {

// Waits up to timeoutMs for pid; its exit code, or -1.
int WaitExit(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(GravedeskProgram, HelpPrintsItsUsage) {
  EXPECT_EQ(0, testing::RunProgram(GRAVEDESK_PATH, {"--help"}));
}

TEST(GravedeskProgram, SigtermEndsItLikeExit) {
  testing::TestDomain domain;  // no store: the console runs read-only
  platform::ScopedEnv qpa("QT_QPA_PLATFORM", std::string("offscreen"));
  platform::ScopedEnv config("XDG_CONFIG_HOME", domain.dir().Join("config"));
  // Another console holds the pipe mutex: this one beeps and runs on.
  platform::NamedLock other;
  ASSERT_EQ(0u, other.Create(domain.dir().Join("run"), "\\SEM32\\GRVKPIP"));

  char* argv[] = {const_cast<char*>(GRAVEDESK_PATH), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, GRAVEDESK_PATH, nullptr, nullptr, argv, environ));
  bool beeped = false;
  for (int i = 0; i < 500 && !beeped; ++i) {
    beeped = domain.Beeps().find("880 100") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(beeped);
  ASSERT_EQ(0, kill(pid, SIGTERM));
  EXPECT_EQ(0, WaitExit(pid, 10000));
}

}  // namespace
}  // namespace gravelock::console
