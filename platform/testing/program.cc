// Child processes for the tools' end-to-end tests (see program.h).
#include "platform/testing/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

// Starts child programs with posix_spawn, their standard input on /dev/null, and turns their wait
// status into an exit code, with -1 for a death by signal. RunProgram stays until the child ends
// and collects both output streams through pipes. BackgroundProgram sends the output to a file and
// returns at once; WaitForExit later reaps the child, and Stop ends it. Both go through Spawn,
// which builds the arguments and the merged environment.
extern char** environ;

namespace gravelock::platform {
namespace {

// The current environment with env laid over it, as "NAME=value" strings.
std::vector<std::string> MergedEnvironment(const Environment& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Splits at the first '=', so a value may hold more of them: A=b=c gives A the value b=c.
    // Entries with no '=' are left out.
    if (eq != nullptr) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  // Laid over last, so the caller's value wins; a variable can be added or replaced this way but
  // not removed.
  for (const auto& [name, value] : env) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Owns the strings and hands out the null-ended pointer array that posix_spawn expects. The
// pointers lead into storage, so they hold only while the object lives and storage is unchanged;
// get() rebuilds them on each call.
struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  char** get() {
    pointers.clear();
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

// The path also serves as argv[0] and is not searched for in PATH. posix_spawn returns its error
// instead of setting errno; here any failure becomes -1.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const Environment& env,
            posix_spawn_file_actions_t* actions) {
  Argv argv;
  argv.storage.push_back(path);
  argv.storage.insert(argv.storage.end(), args.begin(), args.end());
  Argv envp;
  envp.storage = MergedEnvironment(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), actions, nullptr, argv.get(), envp.get()) != 0) return -1;
  return pid;
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Uses the monotonic clock, so a change of the system time cannot stretch or shorten a timeout.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const Environment& env) {
  ProgramResult result;
  int outPipe[2], errPipe[2];
  // Close-on-exec leaves the child only the copies that dup2 makes as 1 and 2. A write end
  // inherited by some other child would keep the pipe open and delay its end.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  const pid_t pid = Spawn(path, args, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write ends must go before reading, or read would never report the end of the
  // output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid > 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Both pipes are served together: reading one to its end first could hang once the child
    // filled the other and blocked.
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, not just POLLIN, since a hang-up may come alone and read then
        // returns 0. poll skips negative descriptors, so -1 retires a finished stream; the real
        // descriptor is closed at the end.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = ExitCodeOf(status);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return result;
}

bool BackgroundProgram::Start(const std::string& path, const std::vector<std::string>& args,
                              const Environment& env, const std::string& outFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of an earlier run when a program is started again with the same
  // file.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Descriptor 2 shares the open file of 1, so both streams land in one file in the order written.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_ = Spawn(path, args, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  exitCode_ = -1;
  return pid_ > 0;
}

// Looks every 2 ms and tests the deadline after looking, so a timeout of 0 still checks once.
// Reaping sets pid_ to -1: later calls return the remembered code at once, and Stop cannot signal
// a pid that the system has since reused.
bool BackgroundProgram::WaitForExit(int timeoutMs, int* exitCode) {
  if (pid_ <= 0) {
    if (exitCode != nullptr) *exitCode = exitCode_;
    return true;
  }
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitCode_ = ExitCodeOf(status);
      pid_ = -1;
      if (exitCode != nullptr) *exitCode = exitCode_;
      return true;
    }
    if (NowMs() >= deadline) return false;
    usleep(2000);
  }
}

// Gives the child 5 seconds to end after SIGTERM, then sends SIGKILL, which it cannot catch, and
// waits again to reap it.
void BackgroundProgram::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (WaitForExit(5000)) return;
  kill(pid_, SIGKILL);
  WaitForExit(5000);
}

}  // namespace gravelock::platform
