// The real gravemon with resume = yes, killed with SIGKILL at random
// moments, round after round, while failures are written to its store
// without a pause. At the end every failure written is counted exactly
// once over all the runs (the last run's counter against the trail
// itself), and no account is disabled without a record that enables it,
// nor for longer than its forgive time plus one sweep.
//
// GRAVELOCK_KILL_ROUNDS sets the rounds (default 10; scripts/test.sh runs
// 100). The figures are printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/embedded/embedded_domain.h"
#include "platform/testing/log_lines.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"
#include "service/state_file.h"

namespace gravelock::service {
namespace {

using platform::BackgroundProgram;
using platform::ReadAll;

const std::string kGravemon = std::string(GRAVELOCK_BINARY_DIR) + "/service/gravemon";
constexpr int kAccounts = 40;
constexpr uint32_t kForgiveSeconds = 60;  // /F=1
constexpr uint32_t kSweepSeconds = 120;   // the sweeps' period
constexpr uint32_t kSlackSeconds = 15;    // a pass, a start, a slow machine

int Rounds() {
  const char* env = std::getenv("GRAVELOCK_KILL_ROUNDS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 10;
}

std::string Account(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "USER%02d", i);
  return name;
}

TEST(KillLoop, EveryFailureIsCountedOnceAndNoAccountIsStranded) {
  platform::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string store = dir.Join("domain.db");
  const std::string statePath = store + lanserver::EmbeddedDomain::kStateSuffix;
  const std::string log = dir.Join("GraveMON.LOG");
  const platform::Environment env = {{"GRAVELOCK_RUNDIR", dir.Join("run")},
                                     {"GRAVELOCK_DOMAIN", store},
                                     {"GRAVELOCK_CONFIG", dir.Join("gravelock.conf")},
                                     {"TZ", "UTC"}};
  std::ofstream(dir.Join("gravelock.conf")) << "resume = yes\n";
  std::unique_ptr<lanserver::EmbeddedDomain> domain;
  std::string message;
  ASSERT_EQ(lanserver::EmbeddedDomain::Create(store, "CORP", "DC1", false, &domain, &message), 0u)
      << message;
  for (int i = 0; i < kAccounts; ++i) {
    ASSERT_EQ(domain->AddAccount(Account(i), lanserver::USER_PRIV_USER, 0), 0u);
  }
  const std::vector<std::string> args = {"/E=3", "/F=1", "/W=10", "/H", "/L=" + log};
  auto readState = [&](SavedState* s) {
    return DecodeState(ReadAll(statePath), s, nullptr) == StateDecode::kOk;
  };

  // The first run is a fresh start; from its first state on, every start
  // resumes.
  auto service = std::make_unique<BackgroundProgram>();
  ASSERT_TRUE(service->Start(kGravemon, args, env, dir.Join("stdout")));
  SavedState state;
  ASSERT_TRUE(platform::WaitFor([&] { return readState(&state); }, std::chrono::seconds(10)));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    std::unique_ptr<lanserver::EmbeddedDomain> w;
    std::string why;
    if (lanserver::EmbeddedDomain::Open(store, &w, &why) != 0) return;
    std::mt19937 rng(12345);
    while (!stop.load()) {
      const std::string user = Account(static_cast<int>(rng() % kAccounts));
      const std::string computer = "WKS" + std::to_string(rng() % 10);
      if (w->AppendAudit(static_cast<uint32_t>(time(nullptr)), lanserver::AE_BADPW, user.c_str(),
                         computer.c_str()) == 0) {
        ++written;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 7000));
    }
  });

  const int rounds = Rounds();
  std::mt19937 rng(static_cast<unsigned>(time(nullptr)));
  const auto loopStart = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    if (!service) {
      service = std::make_unique<BackgroundProgram>();
      ASSERT_TRUE(service->Start(kGravemon, args, env, dir.Join("stdout")));
    }
    // A third of the kills come during start-up and the first pass.
    // The rest run long enough for forgive times to end within the loop.
    const unsigned ms = rng() % 3 == 0 ? rng() % 60 : 100 + rng() % 1900;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_EQ(kill(service->pid(), SIGKILL), 0);
    int code = 0;
    ASSERT_TRUE(service->WaitForExit(10000, &code));
    service.reset();
  }
  stop.store(true);
  writer.join();
  const double loopSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - loopStart).count();

  // The last run catches up with everything written.
  service = std::make_unique<BackgroundProgram>();
  ASSERT_TRUE(service->Start(kGravemon, args, env, dir.Join("stdout")));
  const uint64_t want = written.load();
  const bool caughtUp = platform::WaitFor(
      [&] { return readState(&state) && state.counters.passwordFailures >= want; },
      std::chrono::seconds(60));
  // And counts nothing twice: a few more passes add nothing.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_TRUE(readState(&state));
  const uint32_t now = static_cast<uint32_t>(time(nullptr));

  std::vector<lanserver::EmbeddedDomain::AuditRow> trail;
  ASSERT_EQ(domain->ListAudit(0, &trail), 0u);
  uint64_t inTrail = 0;
  for (const auto& row : trail) inTrail += row.type == lanserver::AE_BADPW ? 1 : 0;

  int disabledAtEnd = 0, stranded = 0, overdue = 0;
  for (int i = 0; i < kAccounts; ++i) {
    lanserver::EmbeddedDomain::Account a;
    ASSERT_EQ(domain->GetAccount(Account(i), &a), 0u);
    if ((a.flags & lanserver::UF_ACCOUNTDISABLE) == 0) continue;
    ++disabledAtEnd;
    const SavedRecord* record = nullptr;
    for (const SavedRecord& r : state.records) {
      if (Account(i) == r.entry.userName) record = &r;
    }
    const uint32_t d = record != nullptr ? record->entry.disabledTime : 0;
    if (record == nullptr || d == 0 || d == INACTIVE) {
      ++stranded;
      ADD_FAILURE() << Account(i) << " is disabled with no record that enables it";
    } else if (d != RELEASE_PENDING && now - d > kForgiveSeconds + kSweepSeconds + kSlackSeconds) {
      ++overdue;
      ADD_FAILURE() << Account(i) << " disabled " << (now - d) << " s ago";
    }
  }
  size_t resumed = 0, enabled = 0;
  for (const std::string& l : platform::ReadLogMessages(log)) {
    resumed += l.rfind("Start: State Resumed, ", 0) == 0 ? 1 : 0;
    enabled += l.rfind("User Account ", 0) == 0 && l.size() > 8 &&
                       l.compare(l.size() - 8, 8, " Enabled") == 0
                   ? 1
                   : 0;
  }
  std::printf(
      "kill loop: %d rounds in %.1f s, %llu failures written, %llu in the trail, %u counted; "
      "%zu starts resumed; %zu accounts enabled after their forgive time; %d accounts disabled "
      "at the end (%d with no record, %d past forgive + one sweep)\n",
      rounds, loopSeconds, static_cast<unsigned long long>(want),
      static_cast<unsigned long long>(inTrail), state.counters.passwordFailures, resumed, enabled,
      disabledAtEnd, stranded, overdue);
  std::fflush(stdout);
  EXPECT_TRUE(caughtUp);
  EXPECT_EQ(inTrail, want);
  EXPECT_EQ(state.counters.passwordFailures, want);
  EXPECT_EQ(stranded, 0);
  EXPECT_EQ(overdue, 0);
  EXPECT_GE(resumed, static_cast<size_t>(rounds) / 2);
  // A loop longer than the forgive time has forgiven accounts in it.
  if (loopSeconds > kForgiveSeconds + 20) {
    EXPECT_GT(enabled, 0u);
  }

  kill(service->pid(), SIGTERM);
  int code = -1;
  EXPECT_TRUE(service->WaitForExit(10000, &code));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace gravelock::service
