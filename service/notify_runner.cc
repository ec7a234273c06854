// The notification program's runs (see notify_runner.h).
#include "service/notify_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/log_escape.h"

extern char** environ;

namespace gravelock::service {
namespace {

// How often a run is looked at while it goes on.
constexpr int kPollMs = 10;

// The service's environment without any GRAVELOCK_ event variable of its
// own, then the event's.
std::vector<std::string> RunEnvironment(const std::vector<std::string>& event) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& v : event) {
      const size_t eq = v.find('=');
      if (entry.compare(0, eq + 1, v, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), event.begin(), event.end());
  return out;
}

}  // namespace

NotifyRunner::NotifyRunner(Config config, std::function<void(std::string)> logLine)
    : config_(std::move(config)), logLine_(std::move(logLine)) {
  thread_ = std::thread([this] { Loop(); });
}

NotifyRunner::~NotifyRunner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

bool NotifyRunner::AccountChanged(const AccountEvent& event) {
  Job job{EventJson(event, config_.host), EventEnvironment(event, config_.host)};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() >= config_.queueLimit) {
      ++figures_.dropped;
      return false;
    }
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

bool NotifyRunner::Figures(NotifyFigures* out) {
  std::lock_guard<std::mutex> lock(mu_);
  *out = figures_;
  return true;
}

bool NotifyRunner::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this] { return queue_.empty() && !running_; });
}

void NotifyRunner::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    const bool ok = RunOne(job);
    lock.lock();
    running_ = false;
    ++(ok ? figures_.runs : figures_.failed);
    idle_.notify_all();
  }
}

int NotifyRunner::Spawn(const Job& job, pid_t* pid, int* input) {
  // A socket pair rather than a pipe: the line is sent with MSG_NOSIGNAL,
  // so a program that ends without reading it costs no SIGPIPE, whatever
  // the process does with that signal.
  int in[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of the service's own (the pipe, the named semaphores' files,
  // the log) goes with it, whatever its close-on-exec flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out ends whatever it started; the
  // signals the service ignores or handles are the program's again.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGXFSZ, SIGTERM, SIGINT}) sigaddset(&defaults, s);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> env = RunEnvironment(job.environment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = config_.command;
  char* argv[] = {path.data(), nullptr};
  const int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    return rc;
  }
  *input = in[1];
  return 0;
}

bool NotifyRunner::Await(pid_t pid) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(config_.timeoutSeconds);
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop = stop_;
    }
    if (stop || std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (!stop) {
        logLine_("Notify: " + platform::EscapedForLog(config_.command) + " Killed After " +
                 std::to_string(config_.timeoutSeconds) + " Seconds");
      }
      return false;
    }
    usleep(kPollMs * 1000);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  logLine_("Notify: " + platform::EscapedForLog(config_.command) +
           (WIFEXITED(status) ? " Ended With Code " + std::to_string(WEXITSTATUS(status))
                              : " Ended By Signal " + std::to_string(WTERMSIG(status))));
  return false;
}

bool NotifyRunner::RunOne(const Job& job) {
  pid_t pid = -1;
  int input = -1;
  if (const int rc = Spawn(job, &pid, &input); rc != 0) {
    logLine_("Notify: Unable To Run " + platform::EscapedForLog(config_.command) + " (" +
             std::strerror(rc) + ")");
    return false;
  }
  // One line, far below a socket's buffer: the send never waits, whether
  // or not the program reads it.
  [[maybe_unused]] ssize_t n =
      send(input, job.json.data(), job.json.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(input);
  return Await(pid);
}

}  // namespace gravelock::service
