// The in-memory LanServer used by tests of other folders.
#include "lanserver/testing/fake_lanserver.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lanserver/audit_entry.h"
#include "lanserver/records.h"
#include "platform/ascii.h"

namespace gravelock::lanserver {
namespace {

// Gives the key form used in index_. Only ASCII letters are folded, as in Find, and the two must
// agree or accounts would not be found.
std::string UpperName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = platform::AsciiUpper(c);
  return out;
}

}  // namespace

FakeLanServer::FakeLanServer()
    : computer_("SERVER"), user_("ADMIN"), domain_("DOMAIN"), dcName_("SERVER") {
  // The reserved room just spares reallocations while a test fills the fake; the containers still
  // grow beyond it.
  trail_.reserve(1 << 20);
  starts_.reserve(1 << 14);
  accounts_.reserve(64);
}

bool FakeLanServer::AddUser(std::string_view name, uint16_t priv, uint16_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  // Find ignores case, so "Bob" is refused when "BOB" exists. The length limit is also what lets
  // Find work with a fixed buffer.
  if (name.empty() || name.size() > kMaxUserName || Find(name) != nullptr) return false;
  accounts_.push_back(Account{std::string(name), priv, flags});
  // The index holds positions and not pointers, so it stays right when accounts_ grows and moves
  // its elements.
  index_.emplace(UpperName(name), accounts_.size() - 1);
  return true;
}

bool FakeLanServer::RemoveUser(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    if (EqualsIgnoreCase(it->name, name)) {
      accounts_.erase(it);
      // Erasing shifts the later accounts down by one, so their stored positions are wrong until
      // the index is rebuilt. With three accounts, removing the first turns positions 1 and 2 into
      // 0 and 1.
      IndexAccounts();
      return true;
    }
  }
  return false;
}

bool FakeLanServer::SetUserFlags(std::string_view name, uint16_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  Account* a = Find(name);
  if (a == nullptr) return false;
  // Replaces the whole flag word, so bits that should stay set must be passed again. The
  // neverChanged mark does not stop this call, just NetUserSetInfo.
  a->flags = flags;
  return true;
}

bool FakeLanServer::SetUserPriv(std::string_view name, uint16_t priv) {
  std::lock_guard<std::mutex> lock(mu_);
  Account* a = Find(name);
  if (a == nullptr) return false;
  a->priv = priv;
  return true;
}

std::optional<uint16_t> FakeLanServer::UserFlags(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Account* a = Find(name);
  // An unknown account is kept apart from one whose flags are 0.
  if (a == nullptr) return std::nullopt;
  return a->flags;
}

bool FakeLanServer::IsDisabled(std::string_view name) const {
  // UserFlags takes mu_ itself; locking it here as well would deadlock, as std::mutex is not
  // recursive. An unknown account counts as not disabled.
  std::optional<uint16_t> flags = UserFlags(name);
  return flags.has_value() && (*flags & UF_ACCOUNTDISABLE) != 0;
}

bool FakeLanServer::NeverChange(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  Account* a = Find(name);
  if (a == nullptr) return false;
  // From now on NetUserSetInfo answers ERROR_ACCESS_DENIED for this account. No method takes the
  // mark back; it goes away with the account.
  a->neverChanged = true;
  return true;
}

bool FakeLanServer::RefusesEveryChange(const char* user) {
  std::lock_guard<std::mutex> lock(mu_);
  const Account* a = user != nullptr ? Find(user) : nullptr;
  return a != nullptr && a->neverChanged;
}

bool FakeLanServer::AppendAudit(uint32_t time, uint16_t type, const char* user,
                                const char* computer, const char* address) {
  uint8_t entry[kMaxAuditEntrySize];
  size_t size = 0;
  // The entry is built in a local buffer before the lock is taken. When encoding fails, the trail
  // is left as it was.
  if (EncodeAuditEntry(time, type, computer, user, entry, sizeof entry, &size, address) != 0) {
    return false;
  }
  AppendRawAudit(entry, size);
  return true;
}

// The bytes are not checked and become one unit of the trail, so a test can also add an entry that
// does not decode.
void FakeLanServer::AppendRawAudit(const uint8_t* bytes, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before the insert: the size of the trail at this point is the offset where the new
  // unit begins.
  starts_.push_back(static_cast<uint32_t>(trail_.size()));
  trail_.insert(trail_.end(), bytes, bytes + size);
}

void FakeLanServer::ClearAudit() {
  std::lock_guard<std::mutex> lock(mu_);
  // Numbers go on after a clear instead of starting again, so old handles keep their meaning. With
  // firstNumber_ 100 and five units it becomes 105; a reader that stopped at 104 then starts with
  // the first new unit.
  firstNumber_ += starts_.size();
  trail_.clear();
  starts_.clear();
}

uint32_t FakeLanServer::AuditBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<uint32_t>(trail_.size());
}

std::vector<FakeLanServer::RaisedAlert> FakeLanServer::Alerts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alerts_;
}

size_t FakeLanServer::AlertCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alerts_.size();
}

void FakeLanServer::ClearAlerts() {
  std::lock_guard<std::mutex> lock(mu_);
  alerts_.clear();
}

void FakeLanServer::SetWorkstation(std::string_view computer, std::string_view user,
                                   std::string_view domain) {
  std::lock_guard<std::mutex> lock(mu_);
  computer_ = computer;
  user_ = user;
  domain_ = domain;
}

void FakeLanServer::SetDCName(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  dcName_ = StripUnc(name);
}

void FakeLanServer::FailNext(Op op, uint32_t code, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[static_cast<int>(op)] = Failure{code, times};
}

void FakeLanServer::FailAlways(Op op, uint32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  // A negative count is never counted down in Enter, so the failure lasts until ClearFailures or
  // another setting for the same call.
  failures_[static_cast<int>(op)] = Failure{code, -1};
}

void FakeLanServer::ClearFailures() {
  std::lock_guard<std::mutex> lock(mu_);
  failures_ = {};
}

// Neither this nor Enter guards hook_ with the lock, so set it before other threads make calls.
void FakeLanServer::SetHook(std::function<void(Op)> hook) { hook_ = std::move(hook); }

int FakeLanServer::Calls(Op op) const { return calls_[static_cast<int>(op)].load(); }

void FakeLanServer::ResetCalls() {
  for (auto& c : calls_) c.store(0);
}

// Common start of the Net calls. On return the caller holds mu_ through *lock, so the injected
// failure and the rest of the call form one step for other threads. A result other than 0 is the
// code the call must return.
uint32_t FakeLanServer::Enter(Op op, std::unique_lock<std::mutex>* lock) {
  calls_[static_cast<int>(op)].fetch_add(1);
  // Runs before mu_ is taken, so a hook may call the fake's own methods, such as AddUser, without
  // a deadlock.
  if (hook_) hook_(op);
  *lock = std::unique_lock<std::mutex>(mu_);
  Failure& f = failures_[static_cast<int>(op)];
  if (f.remaining == 0) return 0;
  // After FailNext with 2 times, two calls fail while remaining goes to 1 and then 0, and the
  // third succeeds.
  if (f.remaining > 0) --f.remaining;
  return f.code;
}

// The caller must hold mu_, and the pointer is good only until accounts_ changes.
const FakeLanServer::Account* FakeLanServer::Find(std::string_view name) const {
  // No account has a longer name (AddUser), and the look-up allocates nothing.
  if (name.size() > kMaxUserName) return nullptr;
  char upper[kMaxUserName] = {};
  for (size_t i = 0; i < name.size(); ++i) upper[i] = platform::AsciiUpper(name[i]);
  // The view carries its length, so a name that fills the buffer needs no terminator.
  const auto it = index_.find(std::string_view(upper, name.size()));
  return it == index_.end() ? nullptr : &accounts_[it->second];
}

FakeLanServer::Account* FakeLanServer::Find(std::string_view name) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting the const away is allowed because the object is not const here.
  return const_cast<Account*>(std::as_const(*this).Find(name));
}

void FakeLanServer::IndexAccounts() {
  index_.clear();
  for (size_t i = 0; i < accounts_.size(); ++i) index_.emplace(UpperName(accounts_[i].name), i);
}

bool FakeLanServer::ServedHere(const char* server) const {
  return IsServedHere(server, computer_, dcName_);
}

uint32_t FakeLanServer::NetAuditRead(const char* server, AuditHandle* handle, uint32_t flags,
                                     uint8_t* buf, uint32_t bufSize, uint32_t* bytesRead,
                                     uint32_t* totalAvailable) {
  std::unique_lock<std::mutex> lock;
  uint32_t injected = Enter(Op::kAuditRead, &lock);
  // The counts are cleared before the first possible return, so a failed call does not leave old
  // values in them.
  if (bytesRead != nullptr) *bytesRead = 0;
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (injected != 0) return injected;
  if (handle == nullptr || bytesRead == nullptr) return NERR_InvalidParameter;
  if (!ServedHere(server)) return NERR_BadNetPath;
  // This is the size of the whole trail, not what is left after the handle's position.
  if (totalAvailable != nullptr) *totalAvailable = static_cast<uint32_t>(trail_.size());
  // Unit i carries the number firstNumber_ + i; a handle holds the number
  // of the last unit handed out.
  const size_t count = starts_.size();
  const bool backward = (flags & LOGFLAGS_BACKWARD) != 0;
  const uint64_t position = AuditPosition(*handle);
  // [from, to) in unit indexes, walked from `to` down when backward.
  size_t from = 0;
  size_t to = count;
  if (position != kNoAuditPosition) {
    // With firstNumber_ 100, five units and a handle at 102, backward gives to = 2 and hands out
    // units 1 and 0; forward gives from = 3 and hands out 3 and 4. The comparisons come before the
    // subtractions because the numbers are unsigned and would wrap, and min limits a position
    // beyond the end.
    if (backward) {
      to = position <= firstNumber_ ? 0 : std::min<uint64_t>(count, position - firstNumber_);
    } else {
      from =
          position + 1 <= firstNumber_ ? 0 : std::min<uint64_t>(count, position + 1 - firstNumber_);
    }
  }
  // Nothing left to read is a success with 0 bytes, and the handle stays where it is.
  if (from >= to) return NERR_Success;
  uint32_t filled = 0;
  size_t last = 0;
  for (size_t i = 0; i < to - from; ++i) {
    size_t unit = backward ? to - 1 - i : from + i;
    size_t begin = starts_[unit];
    size_t end = unit + 1 < count ? starts_[unit + 1] : trail_.size();
    size_t size = end - begin;
    // Units are copied whole or not at all. filled never exceeds bufSize, so the subtraction
    // cannot wrap.
    if (buf == nullptr || size > bufSize - filled) break;
    std::memcpy(buf + filled, trail_.data() + begin, size);
    filled += static_cast<uint32_t>(size);
    last = unit;
  }
  *bytesRead = filled;
  // Not even the first unit fitted. The handle is not moved, so a retry with a larger buffer gets
  // the same unit.
  if (filled == 0) return NERR_BufTooSmall;
  SetAuditPosition(handle, firstNumber_ + last, flags);
  return NERR_Success;
}

uint32_t FakeLanServer::NetUserGetInfo(const char* server, const char* user, uint16_t level,
                                       uint8_t* buf, uint32_t bufSize, uint32_t* totalAvailable) {
  std::unique_lock<std::mutex> lock;
  uint32_t injected = Enter(Op::kUserGetInfo, &lock);
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (injected != 0) return injected;
  if (!ServedHere(server)) return NERR_BadNetPath;
  if (user == nullptr) return NERR_InvalidParameter;
  // The level is checked before the account is looked up, so a bad level is reported even for an
  // unknown user.
  if (UserInfoSize(level) == 0) return ERROR_INVALID_LEVEL;
  const Account* a = Find(user);
  if (a == nullptr) return NERR_UserNotFound;
  return EncodeUserInfo(level, a->name, a->priv, a->flags, buf, bufSize, totalAvailable);
}

uint32_t FakeLanServer::NetUserSetInfo(const char* server, const char* user, uint16_t level,
                                       const uint8_t* buf, uint32_t bufSize, uint16_t parmNum) {
  std::unique_lock<std::mutex> lock;
  uint32_t injected = Enter(Op::kUserSetInfo, &lock);
  if (injected != 0) return injected;
  if (!ServedHere(server)) return NERR_BadNetPath;
  if (level != 2) return ERROR_INVALID_LEVEL;
  if (user == nullptr || parmNum != PARMNUM_FLAGS || buf == nullptr || bufSize < 2) {
    return NERR_InvalidParameter;
  }
  Account* a = Find(user);
  if (a == nullptr) return NERR_UserNotFound;
  if (a->neverChanged) return ERROR_ACCESS_DENIED;
  // The flags arrive low byte first: 0x03 0x02 becomes 0x0203. Putting them together byte by byte
  // works on hosts of either byte order and needs no alignment of buf.
  a->flags = static_cast<uint16_t>(buf[0] | (buf[1] << 8));
  return NERR_Success;
}

uint32_t FakeLanServer::NetAlertRaise(const char* eventName, const uint8_t* buf, uint32_t bufSize,
                                      uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock;
  uint32_t injected = Enter(Op::kAlertRaise, &lock);
  if (injected != 0) return injected;
  // strnlen looks at 17 bytes at most, enough to tell a name of 16 characters, which is accepted,
  // from a longer one.
  if (eventName == nullptr || eventName[0] == 0 || strnlen(eventName, 17) > 16) {
    return NERR_BadEventName;
  }
  if (buf == nullptr || bufSize == 0 || bufSize > kAlertSize) return NERR_InvalidParameter;
  RaisedAlert alert;
  alert.eventName = eventName;
  std::memcpy(alert.record.data(), buf, bufSize);
  alert.size = bufSize;
  // The timeout is just recorded for the test to inspect; the call does not wait.
  alert.timeoutMs = timeoutMs;
  alerts_.push_back(std::move(alert));
  return NERR_Success;
}

uint32_t FakeLanServer::NetWkstaGetInfo(const char* server, uint16_t level, uint8_t* buf,
                                        uint32_t bufSize, uint32_t* totalAvailable) {
  std::unique_lock<std::mutex> lock;
  uint32_t injected = Enter(Op::kWkstaGetInfo, &lock);
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (injected != 0) return injected;
  if (!ServedHere(server)) return NERR_BadNetPath;
  // The level and the buffer size are left to the encoder, whose code is returned as it is.
  return EncodeWkstaInfo(level, computer_, user_, domain_, buf, bufSize, totalAvailable);
}

uint32_t FakeLanServer::NetGetDCName(const char* server, const char* domain, uint8_t* buf,
                                     uint32_t bufSize) {
  std::unique_lock<std::mutex> lock;
  uint32_t injected = Enter(Op::kGetDCName, &lock);
  if (injected != 0) return injected;
  if (!ServedHere(server)) return NERR_BadNetPath;
  // A null or empty domain stands for the fake's own, and its name matches whatever the case of
  // its letters.
  if (domain != nullptr && domain[0] != 0 && !EqualsIgnoreCase(domain, domain_)) {
    return NERR_DCNotFound;
  }
  return EncodeDCName(dcName_, buf, bufSize);
}

}  // namespace gravelock::lanserver
