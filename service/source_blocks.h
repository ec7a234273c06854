// Source blocks: a source (an IPv4 address, an IPv6 /64, a local caller;
// pam/frames.h gl_source_group) that fails for `limit` distinct account
// names within the window (the reset time) is blocked for every account
// for the block time (the forgive time). Made-up names count, so a scan or
// a password spray is stopped, and an account that is never locked (root)
// is protected without being locked. Sources in the allow list are never
// blocked.
//
// Bounded: at most kMaxTrackedSources sources are followed (the one that
// failed longest ago gives way), each keeping at most `limit` names, and at
// most kMaxBlockedSources are blocked at once (a newcomer past that is
// followed but not blocked until room is made). Plain logic: the caller
// gives the time; one thread (the PAM listener's) calls it, except where
// marked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gravelock::service {

constexpr size_t kMaxTrackedSources = 8192;
constexpr size_t kMaxBlockedSources = 4096;
constexpr uint32_t kDefaultSourceLimit = 10;

class SourceBlocks {
 public:
  struct Block {
    std::string group;
    uint32_t since = 0;
    uint32_t until = 0;
    uint32_t accounts = 0;  // distinct names that failed when it was blocked
  };

  // limit 0: nothing is ever blocked. allow: source_allow's entries (an
  // address, a prefix ADDRESS/BITS, or a source as it is, "local:NAME"),
  // checked by the settings reader.
  SourceBlocks(uint32_t limit, std::vector<std::string> allow);

  // The window failures count in, and how long a block lasts (seconds).
  void SetTimes(uint32_t windowSeconds, uint32_t blockSeconds);
  // A failure of user from source (as the module sent it) at now. True
  // when this failure blocked the source (it was not blocked before).
  bool RecordFailure(std::string_view source, std::string_view user, uint32_t now,
                     Block* blocked = nullptr);
  // Whether source's group is blocked at now.
  bool IsBlocked(std::string_view source, uint32_t now) const;
  // Ends the blocks whose time is up; returns them.
  std::vector<Block> Expire(uint32_t now);
  // Ends the block of a group (as listed); false when there is none.
  bool Clear(std::string_view group);
  // Ends the block of source, given as its group (as listed) or as an
  // address of it (an IPv6 address ends its /64's block); *group: the
  // group ended. False when none is blocked.
  bool ClearSource(std::string_view source, std::string* group);
  void ClearAll();
  std::vector<Block> Blocks() const;
  // The blocks as text ("GROUP SINCE UNTIL ACCOUNTS" a line), and back:
  // Restore takes the lines that are sound and not over at now (at most
  // kMaxBlockedSources) and returns how many it took.
  std::string Serialize() const;
  size_t Restore(const std::string& text, uint32_t now);
  size_t tracked() const { return tracked_.size(); }
  bool Allowed(std::string_view source) const;

 private:
  struct Tracked {
    uint32_t last = 0;
    std::vector<std::pair<std::string, uint32_t>> names;  // lower case, last failure
  };
  uint32_t limit_;
  std::vector<std::string> allow_;
  uint32_t window_ = 86400;
  uint32_t blockFor_ = 7200;
  std::map<std::string, Tracked, std::less<>> tracked_;
  std::map<std::string, Block, std::less<>> blocked_;
  uint32_t earliest_ = UINT32_MAX;  // the first block's end (may be early after a Clear)
};

}  // namespace gravelock::service
