// Familiar sources: for each account, the sources it logged on from
// successfully within the last familiar_days, grouped as source blocks are
// (pam/frames.h gl_source_group: an IPv4 address, an IPv6 /64, a local
// caller). Bounded: at most kMaxFamiliarPerAccount per account (the one
// used longest ago gives way) and kMaxFamiliarEntries in all (the account
// whose newest logon is oldest gives way). Kept as text (Serialize /
// Restore) so the owner of the table can write it atomically and take it
// back after a restart. Plain logic: the caller gives the time; one thread
// uses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gravelock::service {

constexpr size_t kMaxFamiliarPerAccount = 16;
constexpr size_t kMaxFamiliarEntries = 100000;
constexpr uint32_t kDefaultFamiliarDays = 30;

class FamiliarSources {
 public:
  explicit FamiliarSources(uint32_t days = kDefaultFamiliarDays) : days_(days) {}

  // A successful logon of user from source at now. True when the pair is
  // new (not merely seen again).
  bool Record(std::string_view user, std::string_view source, uint32_t now);
  // Whether user logged on from source's group within the last days.
  bool IsFamiliar(std::string_view user, std::string_view source, uint32_t now) const;
  // Forgets the pairs older than the days; how many went.
  size_t Expire(uint32_t now);
  size_t entries() const { return entries_; }
  // The groups user logged on from within the last days.
  std::vector<std::string> Groups(std::string_view user, uint32_t now) const;

  // "USER GROUP LAST" a line, and back (sound lines within the days only,
  // within the bounds); Restore returns how many it took.
  std::string Serialize() const;
  size_t Restore(const std::string& text, uint32_t now);

 private:
  struct Seen {
    std::string group;
    uint32_t last = 0;
  };
  bool Fresh(uint32_t last, uint32_t now) const;
  void Add(const std::string& user, const std::string& group, uint32_t when);
  uint32_t days_;
  size_t entries_ = 0;
  std::map<std::string, std::vector<Seen>, std::less<>> accounts_;
};

}  // namespace gravelock::service
