// The management pipe measured from outside: this process is the client,
// the real gravemon runs in a second process on a real store with 500
// watched accounts, and a bare SOCK_SEQPACKET echo peer in a third; all
// three share this process's CPUs (run under `taskset -c 0,1` for two
// cores). Figures: a CMD_GET_STATISTICS round trip and a whole
// CMD_LIST_WATCHED of 500 records with their acknowledgements against the
// same number of bare 520-byte round trips, and the service's CPU per
// request against the bare echo's. Each is the median of the repetitions
// (GRAVELOCK_BENCH_REPS, default 9), service and bare runs taking turns.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_service.h"
#include "platform/rundir.h"
#include "protocol/client.h"
#include "protocol/message.h"

namespace {

using namespace gravelock;
using bench::NowNs;

constexpr int kWatched = 500;
constexpr int kQueries = 2000;
constexpr int kLists = 10;

bool Query(bench::WireClient& c) {
  uint32_t code = 0, value = 0;
  return c.Send(protocol::CMD_GET_STATISTICS) && c.Receive(&code, &value) &&
         code == protocol::CMD_GET_STATISTICS;
}

bool List(bench::WireClient& c) {
  uint32_t code = 0, value = 0;
  if (!c.Send(protocol::CMD_LIST_WATCHED) || !c.Receive(&code, &value)) return false;
  while (code != protocol::RSP_LIST_WATCHED_END) {
    if (!c.Send(protocol::CMD_ACK) || !c.Receive(&code, &value)) return false;
  }
  return value == static_cast<uint32_t>(kWatched);
}

struct Sample {
  double wallNs = 0;  // per request
  double cpuNs = 0;   // the peer's CPU per request
};

template <typename Step>
bool Measure(int count, pid_t peer, Step step, Sample* out) {
  const uint64_t cpu0 = bench::ProcessCpuNs(peer);
  const uint64_t t0 = NowNs();
  for (int i = 0; i < count; ++i) {
    if (!step()) return false;
  }
  const uint64_t t1 = NowNs();
  const uint64_t cpu1 = bench::ProcessCpuNs(peer);
  out->wallNs = static_cast<double>(t1 - t0) / count;
  out->cpuNs = static_cast<double>(cpu1 - cpu0) / count;
  return true;
}

}  // namespace

int main() {
  const int reps = bench::Repetitions(9);
  const std::string gravemon = bench::ProgramPath("GRAVELOCK_BENCH_GRAVEMON", GRAVEMON_PATH);
  bench::BenchService service;
  if (!service.Start(gravemon, kWatched)) {
    std::fprintf(stderr, "protocol_bench: could not bring %s to %d watched accounts\n",
                 gravemon.c_str(), kWatched);
    return 1;
  }
  // The client library finds the pipe through the run directory.
  for (const auto& [name, value] : service.env()) setenv(name.c_str(), value.c_str(), 1);
  bench::BareEcho bare;
  bench::WireClient client;
  if (!bare.Start() || !client.Open(service.pipePath())) {
    std::fprintf(stderr, "protocol_bench: cannot reach the service or start the bare peer\n");
    return 1;
  }
  std::vector<double> queryWall, queryCpu, bareWall, bareCpu, listWall, listCpu, bareListWall,
      libQueryWall, libListWall;
  for (int r = 0; r < reps; ++r) {
    Sample s, b, l, bl, lq, ll;
    if (!Measure(kQueries, service.pid(), [&] { return Query(client); }, &s) ||
        !Measure(kQueries, bare.pid(), [&] { return bare.RoundTrip(); }, &b) ||
        !Measure(kLists, service.pid(), [&] { return List(client); }, &l) ||
        !Measure(kLists, bare.pid(),
                 [&] {
                   for (int i = 0; i <= kWatched; ++i) {
                     if (!bare.RoundTrip()) return false;
                   }
                   return true;
                 },
                 &bl)) {
      std::fprintf(stderr, "protocol_bench: an exchange failed\n");
      return 1;
    }
    // The library client takes the one instance in turn with the wire client.
    client.Close();
    protocol::ManagementPipe pipe;
    if (protocol::OpenManagementPipe("\\PIPE\\GMANAGE", protocol::OpenRetry::kConsole, &pipe) !=
            0 ||
        !Measure(kQueries, service.pid(), [&] { return bench::LibraryQuery(&pipe); }, &lq) ||
        !Measure(kLists, service.pid(), [&] { return bench::LibraryList(&pipe, kWatched); },
                 &ll)) {
      std::fprintf(stderr, "protocol_bench: an exchange through the client library failed\n");
      return 1;
    }
    protocol::CloseManagementPipe(&pipe);
    if (!client.Open(service.pipePath())) {
      std::fprintf(stderr, "protocol_bench: cannot reach the service again\n");
      return 1;
    }
    libQueryWall.push_back(lq.wallNs / 1000);
    libListWall.push_back(ll.wallNs / 1000);
    queryWall.push_back(s.wallNs / 1000);
    queryCpu.push_back(s.cpuNs / 1000);
    bareWall.push_back(b.wallNs / 1000);
    bareCpu.push_back(b.cpuNs / 1000);
    listWall.push_back(l.wallNs / 1000);
    listCpu.push_back(l.cpuNs / 1000);
    bareListWall.push_back(bl.wallNs / 1000);
  }
  std::printf("protocol_bench: %s, %d watched, medians of %d repetitions\n", gravemon.c_str(),
              kWatched, reps);
  bench::PrintFigure("CMD_GET_STATISTICS round trip", "us", bench::Median(queryWall),
                     "bare round trip", bench::Median(bareWall), 1.5);
  bench::PrintFigure("CMD_LIST_WATCHED, 500 records", "us", bench::Median(listWall),
                     "501 bare trips", bench::Median(bareListWall), 1.5);
  bench::PrintFigure("the same through the client library", "us", bench::Median(libQueryWall),
                     "bare round trip", bench::Median(bareWall), 1.5);
  bench::PrintFigure("list of 500 through the client library", "us", bench::Median(libListWall),
                     "501 bare trips", bench::Median(bareListWall), 1.5);
  bench::PrintFigure("service CPU per CMD_GET_STATISTICS", "us", bench::Median(queryCpu),
                     "bare echo CPU", bench::Median(bareCpu), 2.0);
  bench::PrintFigure("service CPU per list record", "us",
                     bench::Median(listCpu) / (kWatched + 1), "bare echo CPU",
                     bench::Median(bareCpu), 2.0);
  return 0;
}
