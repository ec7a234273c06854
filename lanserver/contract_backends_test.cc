// The backends the shared call-shape tests run against.
#include <cstring>

#include "lanserver/contract_test.h"
#include "lanserver/testing/fake_lanserver.h"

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

}  // namespace

std::vector<BackendMaker> ContractBackends() {
  return {
      {"Fake", [] { return std::unique_ptr<ContractBackend>(new FakeBackend); }},
  };
}

}  // namespace gravelock::lanserver
