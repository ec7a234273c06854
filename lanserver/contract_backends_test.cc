// The backends the shared call-shape tests run against: the fake, and the
// embedded domain on a fresh store in a temporary directory.
#include <gtest/gtest.h>

#include <cstring>

#include "lanserver/contract_test.h"
#include "lanserver/embedded_domain.h"
#include "lanserver/testing/fake_lanserver.h"
#include "platform/rundir.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

class FakeBackend final : public ContractBackend {
 public:
  FakeBackend() {
    fake_.SetWorkstation("PC7", "alice", "CORP");
    fake_.SetDCName("\\\\DC1");
  }
  LanServer& server() override { return fake_; }
  void AddUser(const char* name, uint16_t priv, uint16_t flags) override {
    fake_.AddUser(name, priv, flags);
  }
  void AppendAudit(uint32_t time, uint16_t type, const char* user, const char* computer) override {
    fake_.AppendAudit(time, type, user, computer);
  }
  std::optional<uint16_t> Flags(const char* name) override { return fake_.UserFlags(name); }
  std::vector<std::vector<uint8_t>> Alerts() override {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& a : fake_.Alerts()) {
      out.emplace_back(a.record.begin(), a.record.begin() + a.size);
    }
    return out;
  }
  std::string Computer() override { return "PC7"; }
  std::string User() override { return "alice"; }
  std::string Domain() override { return "CORP"; }
  std::string Controller() override { return "\\\\DC1"; }

 private:
  FakeLanServer fake_;
};

class EmbeddedBackend final : public ContractBackend {
 public:
  EmbeddedBackend() {
    std::string message;
    if (EmbeddedDomain::Create(dir_.Join("domain.db"), "CORP", "DC1", false, &domain_, &message) !=
        0) {
      ADD_FAILURE() << message;
    }
  }
  LanServer& server() override { return *domain_; }
  void AddUser(const char* name, uint16_t priv, uint16_t flags) override {
    EXPECT_EQ(domain_->AddAccount(name, priv, flags), 0u) << domain_->lastError();
  }
  void AppendAudit(uint32_t time, uint16_t type, const char* user, const char* computer) override {
    EXPECT_EQ(domain_->AppendAudit(time, type, user, computer), 0u) << domain_->lastError();
  }
  std::optional<uint16_t> Flags(const char* name) override {
    EmbeddedDomain::Account a;
    if (domain_->GetAccount(name, &a) != 0) return std::nullopt;
    return a.flags;
  }
  std::vector<std::vector<uint8_t>> Alerts() override {
    std::vector<EmbeddedDomain::AlertRow> rows;
    EXPECT_EQ(domain_->ListAlerts(&rows), 0u);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : rows) out.push_back(r.record);
    return out;
  }
  std::string Computer() override { return platform::ComputerName(); }
  std::string User() override {
    std::string user;
    EXPECT_EQ(platform::CurrentUserName(&user), 0u);
    return user;
  }
  std::string Domain() override { return "CORP"; }
  std::string Controller() override { return "\\\\DC1"; }

 private:
  platform::TempDir dir_;
  std::unique_ptr<EmbeddedDomain> domain_;
};

}  // namespace

std::vector<BackendMaker> ContractBackends() {
  return {
      {"Fake", [] { return std::unique_ptr<ContractBackend>(new FakeBackend); }},
      {"Embedded", [] { return std::unique_ptr<ContractBackend>(new EmbeddedBackend); }},
  };
}

}  // namespace gravelock::lanserver
