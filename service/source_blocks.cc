// Source blocks (see source_blocks.h).
#include "service/source_blocks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "pam/frames.h"
#include "platform/ascii.h"
#include "service/source_group.h"

namespace gravelock::service {
namespace {

// An address's bytes (4 or 16), or 0 when text is none.
int AddressBytes(const std::string& text, unsigned char* bytes) {
  // The size returned also tells the family, so bytes needs room for 16 even when an IPv4 address
  // is expected.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return 16;
  return 0;
}

// Whether source is the entry: the same text, or an address inside the
// entry's prefix (an address entry is its own full prefix).
bool Matches(const std::string& entry, const std::string& source) {
  // Equal text is tried first because an entry such as local:backup is no address and can match in
  // no other way.
  if (entry == source) return true;
  unsigned char want[16], have[16];
  const size_t slash = entry.find('/');
  // Without a slash, find gives npos and substr takes the whole entry.
  const int size = AddressBytes(entry.substr(0, slash), want);
  if (size == 0 || AddressBytes(source, have) != size) return false;
  int bits = size * 8;
  if (slash != std::string::npos) bits = std::atoi(entry.c_str() + slash + 1);
  // Whole bytes are compared first, then the bits left over. For a /20, whole is 2 and 4 bits
  // remain, so the mask is 0xF0 and only the upper half of the third byte counts. A prefix that
  // ends on a byte boundary returns before want[whole] is read, which for a full-length address
  // would lie past its bytes.
  const int whole = bits / 8;
  if (std::memcmp(want, have, static_cast<size_t>(whole)) != 0) return false;
  if (bits % 8 == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
  return (want[whole] & mask) == (have[whole] & mask);
}

}  // namespace

SourceBlocks::SourceBlocks(uint32_t limit, std::vector<std::string> allow)
    : limit_(limit), allow_(std::move(allow)) {}

void SourceBlocks::SetTimes(uint32_t windowSeconds, uint32_t blockSeconds) {
  window_ = windowSeconds;
  blockFor_ = blockSeconds;
}

bool SourceBlocks::Allowed(std::string_view source) const {
  const std::string text(source);
  return std::any_of(allow_.begin(), allow_.end(),
                     [&](const std::string& entry) { return Matches(entry, text); });
}

bool SourceBlocks::RecordFailure(std::string_view source, std::string_view user, uint32_t now,
                                 Block* blocked) {
  // The allow list is matched against the source as sent, before grouping, because its entries may
  // be narrower than a group.
  if (limit_ == 0 || Allowed(source)) return false;
  const std::string group = SourceGroup(source);
  // Failures during a block are neither counted nor do they move its end.
  if (blocked_.count(group) != 0) return false;
  auto it = tracked_.find(group);
  if (it == tracked_.end()) {
    if (tracked_.size() >= kMaxTrackedSources) {
      // A linear search, reached only when a new group arrives at a full table. It must come
      // before the emplace, or the newcomer could itself be chosen.
      auto oldest = std::min_element(
          tracked_.begin(), tracked_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      tracked_.erase(oldest);
    }
    it = tracked_.emplace(group, Tracked{}).first;
  }
  Tracked& t = it->second;
  t.last = now;
  auto& names = t.names;
  // Stale names go before the count is taken. With a window of 100, a failure at 1000 still counts
  // at 1100 and is dropped at 1101.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const auto& n) { return n.second + window_ < now; }),
              names.end());
  const std::string name = platform::AsciiLowered(user);
  auto known =
      std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == name; });
  if (known != names.end()) {
    // A repeated name adds nothing to the count, but its window starts again.
    known->second = now;
  } else {
    names.emplace_back(name, now);
  }
  // When the block table is full the source stays in tracked_, so a later failure can still block
  // it once there is room.
  if (names.size() < limit_ || blocked_.size() >= kMaxBlockedSources) return false;
  Block b{group, now, now + blockFor_, static_cast<uint32_t>(names.size())};
  blocked_[group] = b;
  // earliest_ must not be later than any block's end, or Expire would return early and leave an
  // ended block in the table.
  earliest_ = std::min(earliest_, b.until);
  // Dropping the entry makes counting start from nothing after the block. It invalidates t and
  // names, so it comes after their last use.
  tracked_.erase(it);
  if (blocked != nullptr) *blocked = b;
  return true;
}

bool SourceBlocks::IsBlocked(std::string_view source, uint32_t now) const {
  const auto it = blocked_.find(SourceGroup(source));
  // The end is exclusive and checked here, so the answer is right even before Expire has removed
  // the block.
  return it != blocked_.end() && now < it->second.until;
}

std::vector<SourceBlocks::Block> SourceBlocks::Expire(uint32_t now) {
  std::vector<Block> ended;
  // Asked at every request: nothing to walk before the first block ends.
  if (blocked_.empty() || now < earliest_) return ended;
  // The walk rebuilds the minimum from the blocks that remain, and UINT32_MAX stands when none do.
  earliest_ = UINT32_MAX;
  for (auto it = blocked_.begin(); it != blocked_.end();) {
    if (now >= it->second.until) {
      ended.push_back(it->second);
      it = blocked_.erase(it);
    } else {
      earliest_ = std::min(earliest_, it->second.until);
      ++it;
    }
  }
  return ended;
}

bool SourceBlocks::Clear(std::string_view group) {
  const auto it = blocked_.find(group);
  if (it == blocked_.end()) return false;
  // earliest_ is left as it was: a value that is too early costs Expire one extra walk, which
  // corrects it.
  blocked_.erase(it);
  return true;
}

bool SourceBlocks::ClearSource(std::string_view source, std::string* group) {
  std::string g(source);
  // The text is tried as a listed group first, and only then reduced to the group of an address.
  if (blocked_.count(g) == 0) g = SourceGroup(source);
  if (!Clear(g)) return false;
  *group = g;
  return true;
}

void SourceBlocks::ClearAll() { blocked_.clear(); }

std::vector<SourceBlocks::Block> SourceBlocks::Blocks() const {
  std::vector<Block> out;
  for (const auto& [group, b] : blocked_) out.push_back(b);
  return out;
}

std::string SourceBlocks::Serialize() const {
  std::string out;
  for (const auto& [group, b] : blocked_) {
    out += group + " " + std::to_string(b.since) + " " + std::to_string(b.until) + " " +
           std::to_string(b.accounts) + "\n";
  }
  return out;
}

size_t SourceBlocks::Restore(const std::string& text, uint32_t now) {
  size_t taken = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line) && blocked_.size() < kMaxBlockedSources) {
    std::istringstream fields(line);
    std::string group;
    // Read as 64 bits so that values past UINT32_MAX can be compared and refused. since needs no
    // check of its own, as it may not exceed until.
    uint64_t since = 0, until = 0, accounts = 0;
    std::string rest;
    if (!(fields >> group >> since >> until >> accounts) || (fields >> rest) ||
        group.size() >= GL_LOCK_NAME_SIZE || until > UINT32_MAX || since > until || until <= now ||
        accounts > UINT32_MAX) {
      continue;
    }
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed.
    const bool printable = std::all_of(group.begin(), group.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (!printable || blocked_.count(group) != 0) continue;
    Block b{group, static_cast<uint32_t>(since), static_cast<uint32_t>(until),
            static_cast<uint32_t>(accounts)};
    blocked_[group] = b;
    // Without this, earliest_ would stay at UINT32_MAX and Expire would not end the restored
    // blocks.
    earliest_ = std::min(earliest_, b.until);
    ++taken;
  }
  return taken;
}

}  // namespace gravelock::service
