// The file of the unfamiliar scope's locks and counts (<state
// directory>/unfamiliar), kept whether or not the service resumes its
// watch table, as the familiar sources and the source blocks are: a lock
// that the module holds outlives a restart or a crash.
//
// On disk (all little-endian):
//   0 8 bytes "GRVKUNFL", 8 u32 format (1), 12 u32 body length,
//   16 u32 CRC-32 of the body, 20 the body:
//   u32 records, each u8 name length, name, u32 count, u32 last failure,
//   u32 locked at (0: counting only).
// A file that is shorter or longer than it says, whose checksum fails or
// whose fields are out of range (an empty or over-long name, more records
// than are kept) is damaged and not used in part.
//
// Written whole and atomically by a StateWriter (state_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/unfamiliar_locks.h"

namespace gravelock::service {

constexpr uint32_t kScopeFileFormat = 1;
constexpr const char kScopeFileName[] = "unfamiliar";

struct ScopeContents {
  std::vector<UnfamiliarLocks::Record> locks;
};

std::string EncodeScope(const ScopeContents& contents);
[[nodiscard]] bool DecodeScope(std::string_view bytes, ScopeContents* out, std::string* why);

enum class ScopeLoad { kLoaded, kNone, kDamaged, kUntrusted };
// Reads path: kLoaded with *out, or why not (*why for damaged and
// untrusted files).
[[nodiscard]] ScopeLoad LoadScopeFile(const std::string& path, ScopeContents* out,
                                      std::string* why);

}  // namespace gravelock::service
