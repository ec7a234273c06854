// The real gravemon on a real embedded store under load: a steady attack
// of 100 failures a second, and a burst of 10,000 failures written in one
// transaction (so all between two passes). Every failure must be counted:
// the log holds one "Password Error By" line per failure written. And the
// ways around the lockout that need the real programs: the store replaced
// by domainctl while the service runs, and the store locked by another
// writer when the limit is reached.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/audit_entry.h"
#include "lanserver/embedded/embedded_domain.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::service {
namespace {

using platform::BackgroundProgram;
using platform::Environment;
using platform::ReadAll;

const std::string kGravemon = std::string(GRAVELOCK_BINARY_DIR) + "/service/gravemon";
const std::string kDomainctl = std::string(GRAVELOCK_BINARY_DIR) + "/lanserver/domainctl";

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
  }
  void StartService(std::vector<std::string> args) {
    args.push_back("/H");
    args.push_back("/L=" + log_);
    ASSERT_TRUE(service_.Start(kGravemon, args, env_, dir_.Join("stdout")));
    ASSERT_TRUE(WaitForLine("Start: Remote Communication Disabled", 10000));
  }
  bool WaitForLine(const std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadAll(log_).find(line + "\r\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  platform::ProgramResult Domainctl(const std::vector<std::string>& args) {
    return platform::RunProgram(kDomainctl, args, env_);
  }
  void TearDown() override {
    if (service_.pid() <= 0) return;
    kill(service_.pid(), SIGTERM);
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
  StartService({"/E=100000", "/W=10"});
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
  StartService({"/E=100000", "/W=10"});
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

// rm and domainctl init, then init --force, while the service runs: each
// new store is noticed, and four failures of bob disable him in it.
TEST_F(AttackE2e, ReplacedStoreIsProtected) {
  StartService({"/E=3", "/W=10"});
  store_.reset();
  ASSERT_EQ(unlink(dir_.Join("domain.db").c_str()), 0);
  ASSERT_EQ(Domainctl({"init"}).exitCode, 0);
  ASSERT_EQ(Domainctl({"user", "add", "bob"}).exitCode, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Domainctl({"audit", "fail", "bob"}).exitCode, 0);
  EXPECT_TRUE(WaitForLine("Domain Store Replaced, New Store Opened", 30000));
  EXPECT_TRUE(WaitForLine("User Account bob Disabled, 3 Errors", 30000));
  EXPECT_NE(Domainctl({"user", "show", "bob"}).out.find("disabled"), std::string::npos);

  ASSERT_EQ(Domainctl({"init", "--force"}).exitCode, 0);
  ASSERT_EQ(Domainctl({"user", "add", "carol"}).exitCode, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Domainctl({"audit", "fail", "carol"}).exitCode, 0);
  EXPECT_TRUE(WaitForLine("User Account carol Disabled, 3 Errors", 30000));
  EXPECT_NE(Domainctl({"user", "show", "carol"}).out.find("disabled"), std::string::npos);
}

// Another writer holds the store past the service's wait when bob reaches
// the limit: the disable fails, and bob's next failure disables him (it
// needed 6 failures instead of 3 when the next one was taken for a reset).
TEST_F(AttackE2e, DisableThatFailedUnderALockIsRetried) {
  ASSERT_EQ(store_->AddAccount("bob", lanserver::USER_PRIV_USER, 0), 0u);
  StartService({"/E=3", "/W=10"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("domain.db").c_str(), &db), SQLITE_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Domainctl({"audit", "fail", "bob"}).exitCode, 0);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(WaitForLine("Unable to disable User bob", 30000));
  ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The sweep that follows the failed pass, or the next failure, disables.
  ASSERT_EQ(Domainctl({"audit", "fail", "bob"}).exitCode, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string log;
  while ((log = ReadAll(log_)).find("User Account bob Disabled, ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(log.find("User Account bob Disabled, "), log.find("Unable to disable User bob")) << log;
  EXPECT_NE(log.find("User Account bob Disabled, "), std::string::npos) << log;
  EXPECT_EQ(log.find("Was Reset Externally"), std::string::npos) << log;
  EXPECT_NE(Domainctl({"user", "show", "bob"}).out.find("disabled"), std::string::npos);
}

// Case variants of one account, and a table filled with junk names first.
TEST_F(AttackE2e, CaseVariantsAndJunkNamesDoNotGetAroundTheLockout) {
  ASSERT_EQ(store_->AddAccount("bob", lanserver::USER_PRIV_USER, 0), 0u);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(store_->AppendAudit(static_cast<uint32_t>(time(nullptr)), lanserver::AE_BADPW,
                                  ("JUNK" + std::to_string(i)).c_str(), "WKS9"),
              0u);
  }
  StartService({"/E=3", "/W=10"});
  for (const char* name : {"BOB", "Bob", "bOb"}) {
    ASSERT_EQ(Domainctl({"audit", "fail", name}).exitCode, 0);
  }
  EXPECT_TRUE(WaitForLine("User Account bOb Disabled, 3 Errors", 30000));
  EXPECT_NE(Domainctl({"user", "show", "bob"}).out.find("disabled"), std::string::npos);
}

}  // namespace
}  // namespace gravelock::service
