// The backends the shared call-shape tests run against: the fake, the
// embedded domain on a fresh store in a temporary directory, the host
// backend and the Samba backend over in-memory accounts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "lanserver/contract_test.h"
#include "lanserver/embedded/embedded_domain.h"
#include "lanserver/host/host_backend.h"
#include "lanserver/host/testing/fake_host_accounts.h"
#include "lanserver/samba/samba_backend.h"
#include "lanserver/samba/testing/fake_directory.h"
#include "lanserver/testing/fake_lanserver.h"
#include "platform/rundir.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

// Puts four LanServer implementations behind the ContractBackend interface, so the same tests can
// add users, append audit entries and read back flags and alerts without knowing what lies below.
// The fake and the embedded domain take those requests directly. The host and Samba classes
// instead turn an audit entry into the sshd line or JSON event their backend reads, set the clock
// and call TakeNow. Each object owns its accounts and store, so tests share no state.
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
      // The record's storage can be longer than the alert, so a.size bounds the copy.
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
  // The expected computer and user are those of the machine and process that run the test, not
  // fixed names as in the other classes.
  std::string Computer() override { return platform::ComputerName(); }
  std::string User() override {
    std::string user;
    EXPECT_EQ(platform::CurrentUserName(&user), 0u);
    return user;
  }
  std::string Domain() override { return "CORP"; }
  std::string Controller() override { return "\\\\DC1"; }

 private:
  // Members are destroyed in reverse order, so the domain goes before the directory that holds its
  // store.
  platform::TempDir dir_;
  std::unique_ptr<EmbeddedDomain> domain_;
};

// Records alerts instead of sending them to the journal.
class RecordingAlerts final : public AlertSink {
 public:
  explicit RecordingAlerts(std::vector<std::vector<uint8_t>>* out) : out_(out) {}
  uint32_t Raise(const uint8_t* record, uint32_t size, const std::string&) override {
    out_->emplace_back(record, record + size);
    return 0;
  }

 private:
  // Borrowed: the vector belongs to the backend class below and must outlive this sink.
  std::vector<std::vector<uint8_t>>* out_;
};

// The host backend over in-memory accounts and an sshd -E log in a
// temporary directory: appending an audit entry writes sshd's line.
class HostContractBackend final : public ContractBackend {
 public:
  HostContractBackend() {
    log_ = dir_.Join("sshd.log");
    // Puts an empty log in place first, because Open is called for the service and then opens its
    // audit source at once.
    std::ofstream(log_).flush();
    HostSettings settings;
    settings.auditSource = "file";
    settings.auditLog = log_;
    settings.stateDirectory = dir_.Join("state");
    settings.neverLock = {"root"};
    HostBackend::Parts parts;
    // The backend takes ownership of the parts, but each one points at a member of this class.
    // That is how the tests can still change accounts and read alerts once the backend is open.
    parts.accounts = std::make_unique<FakeHostAccounts>(&accounts_);
    parts.alerts = std::make_unique<RecordingAlerts>(&alerts_);
    parts.computer = "HOSTPC";
    parts.user = "alice";
    std::string message;
    if (HostBackend::Open(settings, std::move(parts), true, &backend_, &message) != 0) {
      ADD_FAILURE() << message;
      return;
    }
    // The clock returns time_, so an entry is dated by the test; the sshd line itself carries no
    // time.
    backend_->SetTimeSource([this] { return time_; });
  }
  LanServer& server() override { return *backend_; }
  void AddUser(const char* name, uint16_t priv, uint16_t flags) override {
    HostAccount a;
    a.name = name;
    // Numbers run on from the accounts already there: the first user gets 1000, the second 1001.
    a.uid = 1000 + static_cast<uint32_t>(accounts_.accounts.size());
    a.local = true;
    // Guest and user both become a plain account here, and of the flags only the disabled bit is
    // carried over, as locked. FlagBitsKept tells the tests so.
    a.admin = priv == USER_PRIV_ADMIN;
    a.locked = (flags & UF_ACCOUNTDISABLE) != 0;
    accounts_.accounts[name] = a;
  }
  void AppendAudit(uint32_t time, uint16_t type, const char* user, const char* computer) override {
    // A fatal assertion returns from this method, so an entry sshd has no line for leaves the log
    // and the clock as they were.
    ASSERT_TRUE(type == AE_BADPW || type == AE_LOGON) << "not an sshd event";
    ASSERT_TRUE(user != nullptr && computer != nullptr);
    // The line below is the one sshd writes for an account that exists, so an unknown user is
    // added first.
    if (accounts_.accounts.count(user) == 0) AddUser(user, USER_PRIV_USER, 0);
    // The stream is a temporary, closed at the end of the statement, so the whole line is in the
    // file before TakeNow reads it. A bad password for bob from WS1 gives "Failed password for bob
    // from WS1 port 22 ssh2".
    std::ofstream(log_, std::ios::app)
        << (type == AE_BADPW ? "Failed password for " : "Accepted password for ") << user
        << " from " << computer << " port 22 ssh2\r\n";
    // Set before TakeNow, which would otherwise see the time of the entry before.
    time_ = time;
    backend_->TakeNow();
  }
  std::optional<uint16_t> Flags(const char* name) override {
    auto it = accounts_.accounts.find(name);
    if (it == accounts_.accounts.end()) return std::nullopt;
    return IsDisabledState(it->second, accounts_.today) ? UF_ACCOUNTDISABLE : uint16_t{0};
  }
  std::vector<std::vector<uint8_t>> Alerts() override { return alerts_; }
  std::string Computer() override { return "HOSTPC"; }
  std::string User() override { return "alice"; }
  std::string Domain() override { return "HOSTPC"; }
  std::string Controller() override { return "\\\\HOSTPC"; }
  bool TrailTakesAnyEntry() override { return false; }
  uint16_t FlagBitsKept() override { return UF_ACCOUNTDISABLE; }

 private:
  platform::TempDir dir_;
  std::string log_;
  FakeHostAccounts::Shared accounts_;
  std::vector<std::vector<uint8_t>> alerts_;
  // Declared after the accounts and alerts its parts point to, so it is destroyed before them.
  std::unique_ptr<HostBackend> backend_;
  uint32_t time_ = 1;
};

// Keeps each record just as RecordingAlerts does, whatever its name says. It is a class of its own
// because the Samba backend has another AlertSink type, whose Raise takes no string.
class NoAlerts final : public samba::AlertSink {
 public:
  explicit NoAlerts(std::vector<std::vector<uint8_t>>* out) : out_(out) {}
  uint32_t Raise(const uint8_t* record, uint32_t size) override {
    out_->emplace_back(record, record + size);
    return 0;
  }

 private:
  std::vector<std::vector<uint8_t>>* out_;
};

// The Samba backend over an in-memory directory, fed the JSON events a
// controller writes: appending an audit entry hands over Samba's event.
class SambaContractBackend final : public ContractBackend {
 public:
  SambaContractBackend() {
    SambaSettings settings;
    settings.stateDirectory = dir_.Join("state");
    settings.domain = "GL";
    samba::SambaBackend::Parts parts;
    parts.directory = std::make_unique<samba::FakeDirectory>(&directory_);
    parts.source = std::make_unique<samba::FakeEventSource>(&events_);
    parts.alerts = std::make_unique<NoAlerts>(&alerts_);
    parts.computer = "COUNTER";
    parts.user = "alice";
    std::string message;
    if (samba::SambaBackend::Open(settings, std::move(parts), true, &backend_, &message) != 0) {
      ADD_FAILURE() << message;
      return;
    }
    backend_->SetTimeSource([this] { return time_; });
  }
  LanServer& server() override { return *backend_; }
  void AddUser(const char* name, uint16_t priv, uint16_t flags) override {
    // An enabled account gets the control word 0x200 and a disabled one 0x200 | 0x2 = 0x202; Flags
    // reads the state back from the same word.
    directory_.Add(name, 0x200 | ((flags & UF_ACCOUNTDISABLE) != 0 ? 0x2 : 0), 0,
                   priv == USER_PRIV_ADMIN);
  }
  void AppendAudit(uint32_t time, uint16_t type, const char* user, const char* computer) override {
    ASSERT_TRUE(type == AE_BADPW || type == AE_LOGON) << "not a Samba event";
    ASSERT_TRUE(user != nullptr && computer != nullptr);
    if (directory_.Get(user) == nullptr) AddUser(user, USER_PRIV_USER, 0);
    const bool bad = type == AE_BADPW;
    // A bad password for bob from WS1 becomes event 4625 with status NT_STATUS_WRONG_PASSWORD,
    // mappedAccount bob and workstation WS1; a logon becomes 4624 with NT_STATUS_OK. The names are
    // pasted in without JSON escaping, so a test must pass names free of quotes and backslashes.
    events_.events.push_back(samba::RawEvent{
        "DC1", std::string(R"({"type": "Authentication", "Authentication": {"eventId": )") +
                   (bad ? "4625, \"status\": \"NT_STATUS_WRONG_PASSWORD\""
                        : "4624, \"status\": \"NT_STATUS_OK\"") +
                   R"(, "mappedAccount": ")" + user + R"(", "workstation": ")" + computer +
                   "\"}}"});
    // As in the host class, the clock moves before TakeNow, since the event text holds no time of
    // its own.
    time_ = time;
    backend_->TakeNow();
  }
  std::optional<uint16_t> Flags(const char* name) override {
    auto* a = directory_.Get(name);
    if (a == nullptr) return std::nullopt;
    return (a->a.control & samba::kUacAccountDisable) != 0 ? UF_ACCOUNTDISABLE : uint16_t{0};
  }
  std::vector<std::vector<uint8_t>> Alerts() override { return alerts_; }
  std::string Computer() override { return "COUNTER"; }
  std::string User() override { return "alice"; }
  std::string Domain() override { return "GL"; }
  std::string Controller() override { return "\\\\DC1"; }
  bool TrailTakesAnyEntry() override { return false; }
  uint16_t FlagBitsKept() override { return UF_ACCOUNTDISABLE; }

 private:
  platform::TempDir dir_;
  samba::FakeDirectory::Shared directory_;
  samba::FakeEventSource::Shared events_;
  std::vector<std::vector<uint8_t>> alerts_;
  std::unique_ptr<samba::SambaBackend> backend_;
  uint32_t time_ = 1;
};

}  // namespace

// The makers are plain function pointers, so the lambdas can capture nothing. Each call builds a
// new backend and gives it to the caller.
std::vector<BackendMaker> ContractBackends() {
  return {
      {"Fake", [] { return std::unique_ptr<ContractBackend>(new FakeBackend); }},
      {"Embedded", [] { return std::unique_ptr<ContractBackend>(new EmbeddedBackend); }},
      {"Host", [] { return std::unique_ptr<ContractBackend>(new HostContractBackend); }},
      {"Samba", [] { return std::unique_ptr<ContractBackend>(new SambaContractBackend); }},
  };
}

}  // namespace gravelock::lanserver
