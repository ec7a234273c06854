// The gravedesk program as a whole, offscreen: --help, a console that ends
// as on its own Exit when it is sent SIGTERM, and one without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console/testing/service_fixture.h"
#include "platform/named_sem.h"
#include "platform/testing/temp_dir.h"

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

// Without a display the console says so in one line and ends with its
// documented code 1, not with the windowing system's messages and an abort.
TEST(GravedeskProgram, NoDisplayIsOneLineAndExitCodeOne) {
  platform::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> env;
  const auto dropped = [](const std::string& entry) {
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=",
                             "XDG_SESSION_TYPE=", "XDG_CONFIG_HOME="}) {
      if (entry.rfind(name, 0) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  env.push_back("XDG_CONFIG_HOME=" + dir.Join("config"));
  env.push_back("GRAVELOCK_RUNDIR=" + dir.Join("run"));
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string errors = dir.Join("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(GRAVEDESK_PATH), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, GRAVEDESK_PATH, &actions, nullptr, argv, envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(1, WaitExit(pid, 10000));
  // Its own lines only (the module's read-only note may come first), the
  // display's last.
  const std::string text = platform::ReadAll(errors);
  const std::string line = "gravedesk: no display to open (DISPLAY is not set)\n";
  ASSERT_GE(text.size(), line.size());
  EXPECT_EQ(text.substr(text.size() - line.size()), line);
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    EXPECT_EQ(0u, text.compare(at, 11, "gravedesk: ")) << text;
  }
}

}  // namespace
}  // namespace gravelock::console
