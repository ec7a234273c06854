// The host backend's restore data and lock rules (see host_restore.h).
#include "lanserver/host/host_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/file.h"

namespace gravelock::lanserver {

// Turns account state and restore records into the changes that disable and enable an account, and
// keeps those records on disk. A disable pairs RecordBefore with DisableChange, and EnableChange
// later reads that record to undo only what was done. FormatRestore and ParseRestore are the two
// directions of the file's text, which RestoreFile loads and saves beside a reserve of disk space.
LockMethod LockMethodOf(std::string_view text) {
  return text == "full" ? LockMethod::kFull : LockMethod::kPassword;
}

namespace {

// The whole word must be a number: "12x", an overflowing value or one below kNoExpiry fails and
// leaves *out as it was.
bool ParseDay(const std::string& word, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  if (word.empty() || *end != '\0' || errno != 0 || v < kNoExpiry) return false;
  *out = v;
  return true;
}

}  // namespace

std::vector<RestoreRecord> ParseRestore(std::string_view text) {
  std::vector<RestoreRecord> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    RestoreRecord r;
    // The size test must come first, since w[1] exists only after it. A two-word line keeps the
    // record's defaults, unlocked and kFull.
    if ((w.size() != 2 && w.size() != 4) || !ParseDay(w[1], &r.expire)) continue;
    r.name = w[0];
    if (w.size() == 4) {
      // LockMethodOf takes any word but "full" as kPassword, so misspelled words have to be
      // dropped here.
      if ((w[2] != "locked" && w[2] != "unlocked") || (w[3] != "full" && w[3] != "password")) {
        continue;
      }
      r.wasLocked = w[2] == "locked";
      r.method = LockMethodOf(w[3]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string FormatRestore(const std::vector<RestoreRecord>& records) {
  std::string text;
  for (const RestoreRecord& r : records) {
    text += r.name + " " + std::to_string(r.expire) + (r.wasLocked ? " locked" : " unlocked") +
            (r.method == LockMethod::kFull ? " full\n" : " password\n");
  }
  return text;
}

bool IsDisabledFor(const HostAccount& a, int64_t today, LockMethod method,
                   const RestoreRecord* record) {
  // The expiry day itself counts: with expire 20000, the account is disabled from day 20000 on.
  if (a.expire != kNoExpiry && today >= a.expire) return true;
  if (!a.locked) return false;
  if (method == LockMethod::kPassword) return true;
  return record != nullptr && !record->wasLocked;
}

AccountChange DisableChange(LockMethod method) {
  AccountChange c;
  c.lock = true;
  if (method == LockMethod::kFull) c.expire = kDisabledExpiry;
  return c;
}

// Must see the account before DisableChange is applied; afterwards wasLocked would be true and
// EnableChange would leave the password locked.
RestoreRecord RecordBefore(const HostAccount& a, LockMethod method) {
  RestoreRecord r;
  r.name = a.name;
  r.expire = a.expire;
  r.wasLocked = a.locked;
  r.method = method;
  return r;
}

AccountChange EnableChange(const HostAccount& a, const RestoreRecord* record) {
  AccountChange c;
  if (record == nullptr) {
    c.unlock = a.locked;
    if (a.expire == kDisabledExpiry) c.expire = kNoExpiry;
    return c;
  }
  c.unlock = a.locked && !record->wasLocked;
  // An account that expired on day 20000 before a full disable gets 20000 back; any day other than
  // kDisabledExpiry is left alone.
  if (record->method == LockMethod::kFull && a.expire == kDisabledExpiry) c.expire = record->expire;
  return c;
}

std::vector<RestoreRecord> RestoreFile::Load() {
  MakeReserve();
  std::ifstream in(path(), std::ios::binary);
  return ParseRestore(std::string(std::istreambuf_iterator<char>(in), {}));
}

uint32_t RestoreFile::Save(const std::vector<RestoreRecord>& records) {
  const std::string text = FormatRestore(records);
  uint32_t rc = platform::ReplaceFileAtomically(path(), text, 0600);
  // Retried only if a reserve was there to remove; otherwise the first code is returned.
  if (rc != 0 && unlink(reservePath().c_str()) == 0) {
    // Full: the reserve's room is what this write needs.
    reserved_ = false;
    rc = platform::ReplaceFileAtomically(path(), text, 0600);
  }
  MakeReserve();
  return rc;
}

void RestoreFile::MakeReserve() {
  struct stat st {};
  // st_blocks counts 512-byte units, so 64 KiB needs at least 128; a sparse file of full length
  // falls short and is filled below.
  if (stat(reservePath().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_blocks) * 512 >= kRestoreReserveBytes) {
    reserved_ = true;
    return;
  }
  reserved_ = false;
  const int fd = open(reservePath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Blocks given to the file, not a hole: the room is taken now.
  reserved_ = posix_fallocate(fd, 0, static_cast<off_t>(kRestoreReserveBytes)) == 0;
  close(fd);
}

}  // namespace gravelock::lanserver
