// Test helpers: a temporary embedded domain made with domainctl and a
// real gravemon serving it, all under one private directory, so console
// tests reach a real service without meeting other tests.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

extern char** environ;

namespace gravelock::console::testing {

// Runs path with args and waits; its exit code, or -1.
inline int RunProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The domain and run directory of one test: GRAVELOCK_DOMAIN and
// GRAVELOCK_RUNDIR point into a private directory while it lives.
class TestDomain {
 public:
  TestDomain()
      : domain_("GRAVELOCK_DOMAIN", dir_.Join("domain.db")),
        rundir_("GRAVELOCK_RUNDIR", dir_.Join("run")),
        beeps_("GRAVELOCK_BEEP_LOG", dir_.Join("beeps.log")) {}
  // domainctl init (the user running the test becomes its administrator)
  // and the given user accounts.
  bool Create(const std::vector<std::string>& users) {
    if (RunProgram(DOMAINCTL_PATH, {"init", "--name", "DEMO"}) != 0) return false;
    for (const std::string& user : users) {
      if (RunProgram(DOMAINCTL_PATH, {"user", "add", user}) != 0) return false;
    }
    return true;
  }
  bool Fail(const std::string& user, const std::string& computer) {
    return RunProgram(DOMAINCTL_PATH, {"audit", "fail", user, "--from", computer}) == 0;
  }
  const platform::TempDir& dir() const { return dir_; }
  std::string Beeps() const { return platform::ReadAll(dir_.Join("beeps.log")); }

 private:
  platform::TempDir dir_;
  platform::ScopedEnv domain_;
  platform::ScopedEnv rundir_;
  platform::ScopedEnv beeps_;
};

// gravemon on the current domain, started with args; stopped (SIGTERM,
// then SIGKILL) when it goes.
class TestService {
 public:
  ~TestService() { Stop(); }
  bool Start(const std::string& logDir, std::vector<std::string> args) {
    args.push_back("/L=" + logDir + "/GraveMON.LOG");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(GRAVEMON_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = logDir + "/gravemon.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, GRAVEMON_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Ready once its output says the pipe is open.
    for (int i = 0; i < 1000; ++i) {
      if (platform::ReadAll(out).find("Management Pipe Opened") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace gravelock::console::testing
