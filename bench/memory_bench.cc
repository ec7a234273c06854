// gravemon's resident memory once idle (a real store, no watched account,
// the management pipe open, no network listening) against an idle C++
// process built the same way (idle_process), in the same run; goal within
// 2x. Then what the service's memory holds: its resident kilobytes by
// mapping (each shared library, the program, the heap, the rest), and by
// kind (from a file and clean, written, anonymous).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_service.h"

namespace {

using namespace gravelock;

// A line "Name:   123 kB" of /proc/<pid>/status, in kB; -1 when absent.
long StatusKb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Resident kB by mapping name, from /proc/<pid>/smaps.
std::map<std::string, long> ResidentByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kb;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode;
      words >> perms >> offset >> dev >> inode;
      std::getline(words, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anonymous]";
      const size_t slash = name.rfind('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
    } else if (first == "Rss:") {
      long v = 0;
      words >> v;
      kb[name] += v;
    }
  }
  return kb;
}

// Starts idle_process with a pipe on its standard input; its pid, or -1.
pid_t StartIdle(const std::string& path, int* stdinFd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[1]);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 1);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  *stdinFd = fds[1];
  return pid;
}

}  // namespace

int main() {
  const int reps = bench::Repetitions(5);
  const std::string gravemon = bench::ProgramPath("GRAVELOCK_BENCH_GRAVEMON", GRAVEMON_PATH);
  std::vector<double> service, idle;
  std::map<std::string, long> lastMappings;
  long lastAnon = 0, lastFile = 0;
  for (int r = 0; r < reps; ++r) {
    bench::BenchService s;
    if (!s.Start(gravemon, 0)) {
      std::fprintf(stderr, "memory_bench: could not start %s\n", gravemon.c_str());
      return 1;
    }
    int idleIn = -1;
    const pid_t idlePid = StartIdle(IDLE_PROCESS_PATH, &idleIn);
    if (idlePid < 0) return 1;
    // Both settle: the service past its first check, the baseline past
    // its one line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    service.push_back(static_cast<double>(StatusKb(s.pid(), "VmRSS")));
    idle.push_back(static_cast<double>(StatusKb(idlePid, "VmRSS")));
    lastMappings = ResidentByMapping(s.pid());
    lastAnon = StatusKb(s.pid(), "RssAnon");
    lastFile = StatusKb(s.pid(), "RssFile");
    close(idleIn);
    waitpid(idlePid, nullptr, 0);
  }
  std::printf("memory_bench: %s, idle on an empty store, medians of %d repetitions\n",
              gravemon.c_str(), reps);
  bench::PrintFigure("gravemon resident, idle", "kB", bench::Median(service), "idle C++ process",
                     bench::Median(idle), 2.0);
  std::printf("  of which from files %ld kB, anonymous %ld kB; by mapping:\n", lastFile, lastAnon);
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [name, kb] : lastMappings) sorted.emplace_back(kb, name);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [kb, name] : sorted) {
    if (kb >= 64) std::printf("  %8ld kB  %s\n", kb, name.c_str());
  }
  return 0;
}
