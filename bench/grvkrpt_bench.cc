// Wall time of one whole grvkrpt run (start-up, open, the fixed series of
// queries, both list sections, exit; its report going to a file) against
// the real service on a real store with 500 watched accounts, and against a
// second real service with an empty table, each a process of its own on
// this process's CPUs (run under `taskset -c 0,1` for two cores). Beside it
// a bare client process (a fork of this one, the wire format alone, nothing
// printed) walks the same requests and lists against both services: the
// time 500 records add to a report is set against the time they add to
// the bare walk, the protocol's own floor (one acknowledgement per
// record). Medians of the repetitions (GRAVELOCK_BENCH_REPS, default 15),
// the runs taking turns.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_service.h"
#include "platform/pipe.h"
#include "platform/testing/temp_dir.h"
#include "protocol/message.h"

namespace {

using namespace gravelock;

constexpr int kWatched = 500;

// Runs grvkrpt with its standard output in a file, as a user who keeps
// the report would, so that what reads the report is not part of a run.
int RunToFile(const std::string& program, const platform::Environment& env,
              const std::string& outFile) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One run's wall time in ms, or a negative number when it failed.
double RunReport(const std::string& grvkrpt, const bench::BenchService& service,
                 const std::string& outFile, size_t expectedLines) {
  // The service frees its one instance once it has seen the last run's
  // client go; that wait is not part of a run.
  while (platform::PipeWait(service.pipePath(), 500) == 231) {
  }
  const uint64_t t0 = bench::NowNs();
  const int rc = RunToFile(grvkrpt, service.env(), outFile);
  const uint64_t t1 = bench::NowNs();
  std::FILE* f = std::fopen(outFile.c_str(), "r");
  std::string out;
  if (f != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  size_t lines = 0;
  for (char c : out) lines += c == '\n' ? 1 : 0;
  if (rc != 0 || out.find("Gravelock Version") == std::string::npos || lines < expectedLines) {
    std::fprintf(stderr, "grvkrpt_bench: grvkrpt (exit %d) gave %zu lines, not %zu:\n%.400s\n", rc,
                 lines, expectedLines, out.c_str());
    return -1;
  }
  return static_cast<double>(t1 - t0) / 1e6;
}

// grvkrpt's requests in its order (its blank lines left out).
constexpr uint32_t kQueries[] = {17, 16, 2, 3, 4, 5, 11, 15, 10, 1, 6, 8, 7, 12, 18, 9, 13, 14, 19};
// After the account lists: the PAM module socket's counts and lists.
constexpr uint32_t kLockQueries[] = {protocol::CMD_GET_UNFAMILIAR_LOCKED,
                                     protocol::CMD_GET_BLOCKED_SOURCES};

// The bare walk in this process: the queries, then each list with an
// acknowledgement per record. True when every reply came.
bool Walk(const std::string& pipePath) {
  bench::WireClient client;
  if (!client.Open(pipePath)) return false;
  uint32_t code = 0;
  uint32_t value = 0;
  for (uint32_t query : kQueries) {
    if (!client.Send(query) || !client.Receive(&code, &value)) return false;
  }
  const auto walkList = [&](uint32_t list, uint32_t next) {
    if (!client.Send(list) || !client.Receive(&code, &value)) return false;
    if (code != list) return true;  // an empty list: its end came at once
    do {
      if (!client.Send(protocol::CMD_ACK) || !client.Receive(&code, &value)) return false;
    } while (code == next);
    return true;
  };
  if (!walkList(protocol::CMD_LIST_WATCHED, protocol::RSP_LIST_WATCHED_NEXT) ||
      !walkList(protocol::CMD_LIST_DISABLED, protocol::RSP_LIST_DISABLED_NEXT)) {
    return false;
  }
  for (uint32_t query : kLockQueries) {
    if (!client.Send(query) || !client.Receive(&code, &value)) return false;
  }
  return walkList(protocol::CMD_LIST_UNFAMILIAR, protocol::RSP_LIST_UNFAMILIAR_NEXT) &&
         walkList(protocol::CMD_LIST_BLOCKED_SOURCES, protocol::RSP_LIST_BLOCKED_SOURCES_NEXT);
}

// One bare walk as a process of its own: its wall time in ms, or a
// negative number when it failed.
double RunBareWalk(const bench::BenchService& service) {
  while (platform::PipeWait(service.pipePath(), 500) == 231) {
  }
  const uint64_t t0 = bench::NowNs();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(Walk(service.pipePath()) ? 0 : 1);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "grvkrpt_bench: the bare walk failed\n");
    return -1;
  }
  return static_cast<double>(bench::NowNs() - t0) / 1e6;
}

}  // namespace

int main() {
  const int reps = bench::Repetitions(15);
  const std::string gravemon = bench::ProgramPath("GRAVELOCK_BENCH_GRAVEMON", GRAVEMON_PATH);
  const std::string grvkrpt = bench::ProgramPath("GRAVELOCK_BENCH_GRVKRPT", GRVKRPT_PATH);
  platform::TempDir dir;
  bench::BenchService full, empty;
  if (!full.Start(gravemon, kWatched) || !empty.Start(gravemon, 0)) {
    std::fprintf(stderr, "grvkrpt_bench: could not start the two services (%s)\n",
                 gravemon.c_str());
    return 1;
  }
  std::vector<double> withRecords, without, bareWith, bareWithout;
  for (int r = 0; r < reps; ++r) {
    const double a = RunReport(grvkrpt, full, dir.Join("full.out"), kWatched + 30);
    const double b = RunReport(grvkrpt, empty, dir.Join("empty.out"), 25);
    const double c = RunBareWalk(full);
    const double d = RunBareWalk(empty);
    if (a < 0 || b < 0 || c < 0 || d < 0) return 1;
    withRecords.push_back(a);
    without.push_back(b);
    bareWith.push_back(c);
    bareWithout.push_back(d);
  }
  std::printf("grvkrpt_bench: %s against %s, medians of %d repetitions\n", grvkrpt.c_str(),
              gravemon.c_str(), reps);
  bench::PrintFigure("grvkrpt, 500 watched accounts", "ms", bench::Median(withRecords),
                     "empty table", bench::Median(without), 0);
  bench::PrintFigure("bare walk, 500 watched accounts", "ms", bench::Median(bareWith),
                     "empty table", bench::Median(bareWithout), 0);
  bench::PrintFigure("what 500 records add to grvkrpt", "ms",
                     bench::Median(withRecords) - bench::Median(without), "to the bare walk",
                     bench::Median(bareWith) - bench::Median(bareWithout), 1.3);
  return 0;
}
