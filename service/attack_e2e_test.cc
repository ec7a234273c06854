// The real gravemon on a real embedded store under load: a steady attack
// of 100 failures a second, and a burst of 10,000 failures written in one
// transaction (so all between two passes). Every failure must be counted:
// the log holds one "Password Error By" line per failure written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/audit_entry.h"
#include "lanserver/embedded_domain.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::service {
namespace {

using platform::BackgroundProgram;
using platform::Environment;
using platform::ReadAll;

const std::string kGravemon = std::string(GRAVELOCK_BINARY_DIR) + "/service/gravemon";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Waits until the log holds `want` failure lines (or the deadline).
size_t WaitForFailures(const std::string& log, size_t want, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t n = 0;
  while ((n = Count(ReadAll(log), "Password Error By ")) < want &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return n;
}

class AttackE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    env_ = {{"GRAVELOCK_RUNDIR", dir_.Join("run")},
            {"GRAVELOCK_DOMAIN", dir_.Join("domain.db")},
            {"TZ", "UTC"}};
    std::string message;
    ASSERT_EQ(lanserver::EmbeddedDomain::Create(dir_.Join("domain.db"), "CORP", "DC1", false,
                                                &store_, &message),
              0u)
        << message;
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(store_->AddAccount("USER" + std::to_string(i), lanserver::USER_PRIV_USER, 0), 0u);
    }
    log_ = dir_.Join("GraveMON.LOG");
    ASSERT_TRUE(service_.Start(kGravemon, {"/E=100000", "/W=10", "/H", "/L=" + log_}, env_,
                               dir_.Join("stdout")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadAll(log_).find("Start: Remote Communication Disabled") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    if (service_.pid() > 0) kill(service_.pid(), SIGTERM);
    int code = -1;
    EXPECT_TRUE(service_.WaitForExit(10000, &code));
    EXPECT_EQ(code, 0);
  }

  platform::TempDir dir_;
  Environment env_;
  std::unique_ptr<lanserver::EmbeddedDomain> store_;
  std::string log_;
  BackgroundProgram service_;
};

TEST_F(AttackE2e, HundredFailuresASecondAreAllCounted) {
  constexpr int kSeconds = 10;
  constexpr int kRate = 100;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSeconds * kRate; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kRate));
    const std::string user = "USER" + std::to_string(i % 10);
    ASSERT_EQ(store_->AppendAudit(static_cast<uint32_t>(time(nullptr)), lanserver::AE_BADPW,
                                  user.c_str(), "WKS1"),
              0u);
  }
  EXPECT_EQ(WaitForFailures(log_, kSeconds * kRate, 30000), size_t{kSeconds * kRate});
  // And none twice: another pass adds nothing.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(Count(ReadAll(log_), "Password Error By "), size_t{kSeconds * kRate});
}

TEST_F(AttackE2e, BurstOfTenThousandInOnePeriodIsAllCounted) {
  // One transaction, as a writer holding the store would leave it: the
  // service sees all 10,000 at its next pass.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("domain.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* add = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO audit(time, type, user, computer, size)"
                               " VALUES(?1, 3, ?2, 'WORKSTATION0001', ?3)",
                               -1, &add, nullptr),
            SQLITE_OK);
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  for (int i = 0; i < 10000; ++i) {
    const std::string user = "USER" + std::to_string(i % 10);
    sqlite3_bind_int64(add, 1, now);
    sqlite3_bind_text(add, 2, user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(add, 3,
                     static_cast<int>(lanserver::AuditEntrySize("WORKSTATION0001", user.c_str())));
    ASSERT_EQ(sqlite3_step(add), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(add);
  }
  sqlite3_finalize(add);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(WaitForFailures(log_, 10000, 40000), 10000u);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(Count(ReadAll(log_), "Password Error By "), 10000u);
}

}  // namespace
}  // namespace gravelock::service
