// Familiar sources (see familiar_sources.h).
#include "service/familiar_sources.h"

#include <algorithm>
#include <sstream>

#include "pam/frames.h"
#include "platform/ascii.h"
#include "service/source_group.h"

namespace gravelock::service {
namespace {

// A field of the text form: printable, no blank.
bool Printable(std::string_view text) {
  // The cast makes bytes from 0x80 up compare as 128 to 255, so they are refused whether char is
  // signed or not. Empty text is refused because it would leave a line one field short.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

}  // namespace

bool FamiliarSources::Fresh(uint32_t last, uint32_t now) const {
  // Added in 64 bits, as a late time plus the days could wrap in 32. With 30 days, a last of 1000
  // is fresh up to 2592999 and no longer at 2593000.
  return static_cast<uint64_t>(last) + static_cast<uint64_t>(days_) * 86400 > now;
}

// Does not look for the pair itself: the callers do that first and pass the name in lower case.
// Keeps entries_ equal to the sum of all the lists' sizes.
void FamiliarSources::Add(const std::string& user, const std::string& group, uint32_t when) {
  std::vector<Seen>& seen = accounts_[user];
  // Room is made before the push, so the new pair stays in the list even if its time is the
  // oldest.
  if (seen.size() >= kMaxFamiliarPerAccount) {
    auto oldest = std::min_element(seen.begin(), seen.end(),
                                   [](const Seen& a, const Seen& b) { return a.last < b.last; });
    seen.erase(oldest);
    --entries_;
  }
  seen.push_back({group, when});
  ++entries_;
  // An account with logons at 100 and 900 outlasts one with a single logon at 500, since 900 is
  // compared with 500. The victim can be the account just added to, so seen must not be used after
  // this.
  while (entries_ > kMaxFamiliarEntries) {
    // The account whose newest logon is oldest gives way, whole.
    auto newest = [](const std::vector<Seen>& s) {
      uint32_t t = 0;
      for (const Seen& e : s) t = std::max(t, e.last);
      return t;
    };
    auto victim = std::min_element(
        accounts_.begin(), accounts_.end(),
        [&](const auto& a, const auto& b) { return newest(a.second) < newest(b.second); });
    // The size must be read before the erase destroys the list.
    entries_ -= victim->second.size();
    accounts_.erase(victim);
  }
}

bool FamiliarSources::Record(std::string_view user, std::string_view source, uint32_t now) {
  const std::string name = platform::AsciiLowered(user);
  const std::string group = SourceGroup(source);
  // A blank or a line break in either field would split the line Serialize writes. This false
  // looks the same to the caller as a pair seen again.
  if (!Printable(name) || !Printable(group)) return false;
  auto it = accounts_.find(name);
  if (it != accounts_.end()) {
    for (Seen& s : it->second) {
      if (s.group == group) {
        // A logon reported late must not move the time back.
        s.last = std::max(s.last, now);
        return false;
      }
    }
  }
  Add(name, group, now);
  return true;
}

// Passes over pairs past their days without removing them; that is left to Expire.
bool FamiliarSources::IsFamiliar(std::string_view user, std::string_view source,
                                 uint32_t now) const {
  const auto it = accounts_.find(platform::AsciiLowered(user));
  if (it == accounts_.end()) return false;
  const std::string group = SourceGroup(source);
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Seen& s) { return s.group == group && Fresh(s.last, now); });
}

// The groups come in the order they were added, not by time.
std::vector<std::string> FamiliarSources::Groups(std::string_view user, uint32_t now) const {
  std::vector<std::string> out;
  const auto it = accounts_.find(platform::AsciiLowered(user));
  if (it == accounts_.end()) return out;
  for (const Seen& s : it->second) {
    if (Fresh(s.last, now)) out.push_back(s.group);
  }
  return out;
}

size_t FamiliarSources::Expire(uint32_t now) {
  size_t gone = 0;
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    auto& seen = it->second;
    const size_t before = seen.size();
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [&](const Seen& s) { return !Fresh(s.last, now); }),
               seen.end());
    gone += before - seen.size();
    // An emptied account is dropped too; erase returns the next iterator, as the erased one is no
    // longer valid.
    it = seen.empty() ? accounts_.erase(it) : std::next(it);
  }
  entries_ -= gone;
  return gone;
}

// Also writes pairs past their days that Expire has not removed; Restore leaves those out.
std::string FamiliarSources::Serialize() const {
  std::string out;
  for (const auto& [user, seen] : accounts_) {
    for (const Seen& s : seen) out += user + " " + s.group + " " + std::to_string(s.last) + "\n";
  }
  return out;
}

// Adds to what the table already holds and skips a bad line without giving up the rest.
size_t FamiliarSources::Restore(const std::string& text, uint32_t now) {
  size_t taken = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string user, group, rest;
    uint64_t last = 0;
    // The order matters: last is checked against UINT32_MAX before it is cast down, so a larger
    // number cannot wrap into a fresh time.
    if (!(fields >> user >> group >> last) || (fields >> rest) || last > UINT32_MAX ||
        !Printable(user) || !Printable(group) || user.size() > 64 ||
        group.size() >= GL_LOCK_NAME_SIZE || !Fresh(static_cast<uint32_t>(last), now) ||
        IsFamiliar(user, group, now)) {
      continue;
    }
    Add(platform::AsciiLowered(user), group, static_cast<uint32_t>(last));
    ++taken;
  }
  return taken;
}

}  // namespace gravelock::service
