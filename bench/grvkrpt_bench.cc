// Wall time of one whole grvkrpt run (start-up, open, the fixed series of
// queries, both list sections over a table of 500 watched accounts, exit)
// against the real service, next to the start-up and exit of a trivial
// program measured the same way in the same run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lanserver/lanserver.h"
#include "platform/pipe.h"
#include "platform/rundir.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "protocol/message.h"
#include "tools/testing/service_probe.h"

namespace {

using namespace gravelock;

constexpr int kWatched = 500;

platform::Environment gEnv;

void BM_TrivialProgram(benchmark::State& state) {
  for (auto _ : state) {
    platform::ProgramResult r = platform::RunProgram("/bin/true", {}, gEnv);
    if (r.exitCode != 0) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_TrivialProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrvkrptReport500Watched(benchmark::State& state) {
  size_t bytes = 0;
  const std::string pipe = gEnv[0].second + "/PIPE/GMANAGE";
  for (auto _ : state) {
    // The service frees its one instance only once it has seen the last
    // run's client go; that wait is not part of a run.
    state.PauseTiming();
    while (platform::PipeWait(pipe, 500) == 231) {
    }
    state.ResumeTiming();
    platform::ProgramResult r = platform::RunProgram(GRVKRPT_PATH, {}, gEnv);
    if (r.exitCode != 0 || r.out.find("Pipe Opened") == std::string::npos) {
      state.SkipWithError("grvkrpt did not reach the service");
      break;
    }
    bytes = r.out.size();
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GrvkrptReport500Watched)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts the service on a fresh domain and brings its table to 500
// watched accounts through the audit trail.
bool PrepareService(const platform::TempDir& dir, platform::BackgroundProgram* service) {
  const std::string domain = dir.Join("domain.db");
  const std::string runDir = dir.Join("run");
  gEnv = {{"GRAVELOCK_RUNDIR", runDir}, {"GRAVELOCK_DOMAIN", domain}, {"TZ", "UTC"}};
  setenv("GRAVELOCK_RUNDIR", runDir.c_str(), 1);
  setenv("GRAVELOCK_DOMAIN", domain.c_str(), 1);

  std::vector<std::pair<std::string, uint16_t>> accounts;
  for (int i = 0; i < kWatched; ++i) {
    accounts.emplace_back("USER" + std::to_string(i), lanserver::USER_PRIV_USER);
  }
  if (tools::testing::CreateDomain(domain, accounts) != 0) return false;
  const std::string out = dir.Join("service.out");
  if (!service->Start(GRAVEMON_PATH, {"/W=10", "/L=" + dir.Join("GraveMON.LOG")}, gEnv, out)) {
    return false;
  }
  if (!tools::testing::WaitFor(
          [&] {
            return tools::testing::ReadFile(out).find("Start: Management Pipe Opened") !=
                   std::string::npos;
          },
          std::chrono::milliseconds(20000))) {
    return false;
  }
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  for (int i = 0; i < kWatched; ++i) {
    const std::string user = "USER" + std::to_string(i);
    const std::string computer = "WKS" + std::to_string(i % 100);
    if (tools::testing::AppendAudit(domain, now, lanserver::AE_BADPW, user.c_str(),
                                    computer.c_str()) != 0) {
      return false;
    }
  }
  return tools::testing::WaitFor(
      [] {
        protocol::ManagementMessage reply;
        return tools::testing::Query(protocol::CMD_GET_RECORDS_IN_USE, &reply) == 0 &&
               reply.value == kWatched;
      },
      std::chrono::milliseconds(60000));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  platform::TempDir dir;
  platform::BackgroundProgram service;
  if (!dir.ok() || !PrepareService(dir, &service)) {
    std::fprintf(stderr, "grvkrpt_bench: could not bring the service to %d watched accounts\n",
                 kWatched);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  service.Stop();
  return 0;
}
