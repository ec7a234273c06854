// What the process benchmarks share: the real gravemon on a fresh embedded
// store with a chosen number of watched accounts, a bare SOCK_SEQPACKET
// echo peer in a process of its own, a client that speaks the 520-byte
// wire format alone, CPU time of a process, and medians.
//
// Every process inherits the benchmark's CPU affinity, so client, service
// and bare peer are placed alike: run the benchmark under `taskset -c 0,1`
// to measure on two cores. GRAVELOCK_BENCH_GRAVEMON (and, for grvkrpt_bench,
// GRAVELOCK_BENCH_GRVKRPT) name other builds of the programs to measure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "protocol/client.h"

namespace gravelock::bench {

// The median of the values (0 for none).
double Median(std::vector<double> values);

// How many repetitions: GRAVELOCK_BENCH_REPS when it is a positive number,
// else defaultReps.
int Repetitions(int defaultReps);

// Nanoseconds of CPU the process has used so far, all its threads
// (/proc/<pid>/task/*/schedstat); 0 when it cannot be read.
uint64_t ProcessCpuNs(pid_t pid);

uint64_t NowNs();

// A page-aligned buffer, the baseline's buffers for a copy: an unaligned
// pair of heap blocks makes memcpy many times slower than the reads it is
// set beside.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size, unsigned char fill = 0);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* data() { return data_; }

 private:
  uint8_t* data_;
};

// The program to run: the environment variable when set, else the path
// built with the benchmark.
std::string ProgramPath(const char* variable, const char* builtPath);

// The real service on its own store and run directory.
class BenchService {
 public:
  // Starts gravemon on a new store holding `watched` accounts, each with
  // one bad password in the trail, and waits until all are watched.
  // settings: the text of its settings file (none when empty).
  bool Start(const std::string& gravemonPath, int watched, const std::string& settings = {});
  // What the service has written to its standard output so far.
  std::string Output() const;
  ~BenchService();
  const std::string& pipePath() const { return pipe_; }
  const platform::Environment& env() const { return env_; }
  pid_t pid() const { return service_.pid(); }

 private:
  platform::TempDir dir_;
  platform::Environment env_;
  std::string pipe_;
  platform::BackgroundProgram service_;
};

// A client built from the wire format alone: connect, the one-byte
// greeting, then 520-byte messages.
class WireClient {
 public:
  ~WireClient();
  // Waits up to 10 s for the pipe's one instance.
  bool Open(const std::string& path);
  void Close();
  bool Send(uint32_t code, uint32_t value = 0);
  // One message; its code and value.
  bool Receive(uint32_t* code, uint32_t* value);

 private:
  int fd_ = -1;
};

// A bare echo peer in a child process, over a socket pair.
class BareEcho {
 public:
  bool Start();
  ~BareEcho();
  // One 520-byte message there and back.
  bool RoundTrip();
  pid_t pid() const { return pid_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// Exchanges through the client library, as grvkrpt and the console make
// them (every send waits until the service has read it): one
// CMD_GET_STATISTICS, and a whole CMD_LIST_WATCHED with its
// acknowledgements, true when it ends with `watched` records.
bool LibraryQuery(protocol::ManagementPipe* pipe);
bool LibraryList(protocol::ManagementPipe* pipe, int watched);

// One line of the summary: what, both figures, their ratio and the goal
// (a goal of 0: none, the figure is for comparison).
void PrintFigure(const char* what, const char* unit, double measured, const char* against,
                 double base, double goal);

}  // namespace gravelock::bench
