// The management pipe's speed against a bare socket: a CMD_GET_STATISTICS
// round trip and a full CMD_LIST_WATCHED of 500 records with their
// acknowledgements through the real server code, and the same numbers of
// 520-byte round trips over a bare SOCK_SEQPACKET socket pair. Prints both
// and their ratio; the goal is the server within 1.5 times the bare socket.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "protocol/client.h"
#include "protocol/message.h"
#include "service/testing/pipe_harness.h"

namespace {

using namespace gravelock;

constexpr int kListRecords = 500;
// A full list: the request and 500 acknowledgements, each answered.
constexpr int kListRoundTrips = kListRecords + 1;

service::testing::PipeHarness* g_harness = nullptr;

// Each run opens anew; the previous run's connection may still be on its
// way out, so wait for the one instance as the console does.
protocol::ManagementPipe OpenOrSkip(benchmark::State& state) {
  protocol::ManagementPipe pipe;
  if (protocol::OpenManagementPipe("\\PIPE\\GMANAGE", protocol::OpenRetry::kConsole, &pipe) != 0) {
    state.SkipWithError("cannot open the pipe");
  }
  return pipe;
}

bool RoundTrip(protocol::ManagementPipe* pipe, const protocol::ManagementMessage& request,
               protocol::ManagementMessage* reply) {
  return protocol::SendManagementMessage(pipe, request, false) == 0 &&
         protocol::ReceiveManagementMessage(pipe, reply) == 0;
}

void BM_ServerStatistics(benchmark::State& state) {
  protocol::ManagementPipe pipe = OpenOrSkip(state);
  protocol::ManagementMessage request;
  request.code = protocol::CMD_GET_STATISTICS;
  protocol::ManagementMessage reply;
  for (auto _ : state) {
    if (!RoundTrip(&pipe, request, &reply) || reply.value != protocol::STATISTICS_MARKER) {
      state.SkipWithError("bad reply");
      break;
    }
  }
}

void BM_ServerListWatched500(benchmark::State& state) {
  protocol::ManagementPipe pipe = OpenOrSkip(state);
  protocol::ManagementMessage list;
  list.code = protocol::CMD_LIST_WATCHED;
  protocol::ManagementMessage ack;
  ack.code = protocol::CMD_ACK;
  protocol::ManagementMessage reply;
  for (auto _ : state) {
    bool ok = RoundTrip(&pipe, list, &reply);
    while (ok && reply.code != protocol::RSP_LIST_WATCHED_END) ok = RoundTrip(&pipe, ack, &reply);
    if (!ok || reply.value != kListRecords) {
      state.SkipWithError("bad list");
      break;
    }
  }
}

// The bare socket: one thread echoes every 520-byte message.
class BarePair {
 public:
  BarePair() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) return;
    echo_ = std::thread([this] {
      uint8_t buf[protocol::kMessageSize];
      for (;;) {
        ssize_t n = read(fds_[1], buf, sizeof(buf));
        if (n <= 0 || write(fds_[1], buf, static_cast<size_t>(n)) != n) return;
      }
    });
  }
  ~BarePair() {
    shutdown(fds_[0], SHUT_RDWR);
    if (echo_.joinable()) echo_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  bool RoundTrip(protocol::WireMessage* m) {
    return write(fds_[0], m->data(), m->size()) == static_cast<ssize_t>(m->size()) &&
           read(fds_[0], m->data(), m->size()) == static_cast<ssize_t>(m->size());
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread echo_;
};

void BareRoundTrips(benchmark::State& state, int perIteration) {
  BarePair pair;
  protocol::WireMessage m{};
  for (auto _ : state) {
    for (int i = 0; i < perIteration; ++i) {
      if (!pair.RoundTrip(&m)) {
        state.SkipWithError("bare socket failed");
        return;
      }
    }
  }
}

void BM_BareOneRoundTrip(benchmark::State& state) { BareRoundTrips(state, 1); }
void BM_Bare501RoundTrips(benchmark::State& state) { BareRoundTrips(state, kListRoundTrips); }

BENCHMARK(BM_ServerStatistics)->UseRealTime();
BENCHMARK(BM_BareOneRoundTrip)->UseRealTime();
BENCHMARK(BM_ServerListWatched500)->UseRealTime();
BENCHMARK(BM_Bare501RoundTrips)->UseRealTime();

// Keeps each benchmark's real time per iteration for the summary.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        nanoseconds[run.benchmark_name()] =
            run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
            benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;
};

void PrintRatio(const SummaryReporter& r, const char* what, const char* server, const char* bare) {
  auto s = r.nanoseconds.find(server);
  auto b = r.nanoseconds.find(bare);
  if (s == r.nanoseconds.end() || b == r.nanoseconds.end() || b->second <= 0) return;
  std::printf("%-28s server %10.1f us   bare socket %10.1f us   ratio %.2f (goal <= 1.5)\n", what,
              s->second / 1000.0, b->second / 1000.0, s->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto harness = std::make_unique<service::testing::PipeHarness>();
  if (!harness->ok() || harness->StartServer() != 0 || !harness->server().running()) {
    std::fprintf(stderr, "cannot start the pipe server\n");
    return 1;
  }
  for (int i = 0; i < kListRecords; ++i) {
    harness->SetEntry(i, ("USER" + std::to_string(i)).c_str(), 1, harness->clock().Now(), 0);
  }
  g_harness = harness.get();

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  PrintRatio(reporter, "CMD_GET_STATISTICS", "BM_ServerStatistics/real_time",
             "BM_BareOneRoundTrip/real_time");
  PrintRatio(reporter, "CMD_LIST_WATCHED (500)", "BM_ServerListWatched500/real_time",
             "BM_Bare501RoundTrips/real_time");
  benchmark::Shutdown();
  return 0;
}
