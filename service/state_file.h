// The service's state file: what a restarted service needs to go on where
// the last one stopped (the watch table, the counters with the time they
// count from, the audit marker with its count of identical entries, the
// fast period's latest failure), tied to the identity of the store it
// belongs to, plus the account changes begun since that state was taken
// (intents) and the backend's own place in its sources.
//
// On disk (all little-endian):
//   0  8 bytes "GRVKSTAT", 8 u32 format (2), 12 u32 body length,
//   16 u32 CRC-32 of the body, 20 the body:
//   u16 identity length, identity; ten u32 counters; marker (u32 time,
//   u32 type, 21-byte user, 16-byte computer, u32 count); u32 fastSince;
//   u16 records, each u16 slot, the 52-byte record (24-byte name, u32
//   count, u32 last failure, u32 disabled time, 16-byte computer) and the
//   64-byte whole source address; u16 intents, each u8 kind, 24-byte user,
//   16-byte computer, u32 time; u32 place length, place.
// Format 1 is the same without the records' addresses; it is read (its
// addresses empty) and the next save writes format 2.
// A file that is shorter or longer than its header says, whose checksum
// fails, or any of whose fields is out of its range (a slot twice or past
// the table, a name without its terminator, an empty name) is damaged and
// never used in part.
//
// Written whole and atomically (temporary file, fsync, rename) by a thread
// of its own, so an audit pass only hands over its bytes; a write that must
// be on disk before the service goes on (an account about to change) waits
// for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/state.h"

namespace gravelock::service {

constexpr size_t kStateHeaderSize = 20;
constexpr size_t kMaxStoreIdentity = 255;
constexpr size_t kMaxAuditPlace = 65536;
constexpr size_t kMaxIntents = 2 * kWatchTableSize;

// An account change the service began: written to the state file before
// the account is changed, so a service killed in between knows that the
// change may be its own.
struct StateIntent {
  enum Kind : uint8_t { kDisable = 1, kEnable = 2 };
  Kind kind = kDisable;
  char user[kUserNameSize] = {};
  char computer[kComputerNameSize] = {};
  uint32_t time = 0;  // the service's clock when it began
};

// The format written; DecodeState reads it and every earlier one.
constexpr uint32_t kStateFormat = 2;

struct SavedRecord {
  uint16_t slot = 0;
  WatchEntry entry{};
  char address[kSourceAddressSize] = {};  // the whole source address, or empty
};

struct SavedState {
  std::string identity;  // of the store the state belongs to
  ServiceCounters counters;
  AuditMarker marker;
  uint32_t fastSince = 0;
  std::vector<SavedRecord> records;  // used slots only, in slot order
  std::vector<StateIntent> intents;
  std::string place;               // the backend's place in its sources, or empty
  uint32_t format = kStateFormat;  // decoded: the format the bytes had
};

std::string EncodeState(const SavedState& state);
// In an earlier format (what an earlier version wrote), for the tests of
// reading it.
std::string EncodeStateAs(const SavedState& state, uint32_t format);

enum class StateDecode { kOk, kDamaged };
// *why (when given) says what is wrong with a damaged file.
[[nodiscard]] StateDecode DecodeState(std::string_view bytes, SavedState* out, std::string* why);

enum class StateLoad {
  kResumed,     // sound and of this store: *out holds it
  kNone,        // no state file
  kDamaged,     // torn, damaged or unreadable: not used
  kOtherStore,  // sound, but another store's: not used
  // Another user could have written it: the file is not this user's or
  // others can write it, or its directory is neither this user's nor
  // root's or others can write in it. *why says which; the service does
  // not start on it, as on an unsafe run directory.
  kUntrusted,
};
[[nodiscard]] StateLoad LoadStateFile(const std::string& path, const std::string& identity,
                                      SavedState* out, std::string* why);

// Why a file of the service's own, open as fd, may not be trusted: its
// directory or the file could be another user's work. Empty when it may.
std::string TrustProblem(const std::string& path, int fd);

// Writes the newest state handed to it, on its own thread. Not copyable.
class StateWriter {
 public:
  // mode: of the file written (the metrics file, which others read, is
  // 0644).
  explicit StateWriter(std::string path, unsigned mode = 0600);
  ~StateWriter();  // writes what is still waiting, then ends the thread
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  const std::string& path() const { return path_; }
  // Hands bytes over to be written; an older state not yet written is
  // passed over. Returns at once.
  void Submit(std::string bytes);
  // Hands bytes over and waits until they (or a newer state) are on disk.
  // 0, or the code of the failed write.
  [[nodiscard]] uint32_t SubmitAndWait(std::string bytes);
  // Waits until everything handed over is written. 0 or the last code.
  uint32_t Flush();
  // Writes done so far, and the code of the last one (for tests).
  uint64_t writes();
  uint32_t lastCode();

 private:
  void Run();

  const std::string path_;
  const unsigned mode_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::string pending_;
  uint64_t submitted_ = 0;  // generations handed over
  uint64_t written_ = 0;    // the newest generation written (or failed)
  uint64_t writes_ = 0;
  uint32_t lastCode_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace gravelock::service
