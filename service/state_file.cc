// The service's state file (see state_file.h).
#include "service/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/coding.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log_escape.h"

namespace gravelock::service {
namespace {

// The file is a 20-byte header and a body: this magic, then format, body length and body checksum
// as 32-bit values at offsets 8, 12 and 16. kStateHeaderSize has to agree with those 20 bytes.
constexpr char kMagic[8] = {'G', 'R', 'V', 'K', 'S', 'T', 'A', 'T'};
// The current record: 2 bytes of slot, the 52-byte entry and 64 of address, 118 in all. A format 1
// record has no address and takes 54, so this size is an upper bound for both.
constexpr size_t kRecordSize = 2 + sizeof(WatchEntry) + kSourceAddressSize;
// Kind, user, computer and time: 1 + 24 + 16 + 4 = 45 bytes. In the sum below, 40 is the ten
// counters, 49 the marker (4 + 4 + 21 + 16 + 4) and 4 fastSince. A field added to the body has to
// be added there too, or a full state is refused as too big when loaded.
constexpr size_t kIntentSize = 1 + kUserNameSize + kComputerNameSize + 4;
// The biggest file there can be; anything longer is not ours.
constexpr size_t kMaxStateFile = kStateHeaderSize + 2 + kMaxStoreIdentity + 40 + 49 + 4 + 2 +
                                 kWatchTableSize * kRecordSize + 2 + kMaxIntents * kIntentSize + 4 +
                                 kMaxAuditPlace;

// zlib's CRC-32 started from 0. Writer and reader both go through here, so the two sums are
// comparable.
uint32_t Crc(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The byte order is the one of platform::PutU16 and PutU32; Reader undoes it with GetU16 and
// GetU32, so each pair has to change together.
void Put16(std::string* out, uint16_t v) {
  uint8_t b[2];
  platform::PutU16(b, v);
  out->append(reinterpret_cast<char*>(b), 2);
}
void Put32(std::string* out, uint32_t v) {
  uint8_t b[4];
  platform::PutU32(b, v);
  out->append(reinterpret_cast<char*>(b), 4);
}
// A text field of width bytes: the text, cut to width - 1, NUL-padded.
void PutField(std::string* out, const char* text, size_t width) {
  // Stopping at width - 1 leaves room for at least one NUL, which Reader::Field insists on. With
  // width 24, "bob" becomes 3 bytes and 21 NULs, and a 24-byte name without a NUL is cut to 23 and
  // one NUL.
  const size_t n = strnlen(text, width - 1);
  out->append(text, n);
  out->append(width - n, '\0');
}

// Reads fields in order; any read past the end marks the reader failed.
class Reader {
 public:
  // Keeps a view only, so the bytes must outlive the reader.
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return at_ == b_.size(); }
  const char* failure() const { return why_; }
  // The first reason is kept: after one failure the later reads fail as well, and their names
  // would hide where the trouble began.
  void Fail(const char* why) {
    if (ok_) why_ = why;
    ok_ = false;
  }
  const uint8_t* Take(size_t n, const char* what) {
    // at_ stays at or below the size, so the subtraction cannot wrap, while at_ + n could for a
    // huge n. Once failed, the reader gives nullptr for every further Take, so callers may read on
    // and test ok() at the end. A Take of 0 bytes succeeds, even at the end.
    if (!ok_ || b_.size() - at_ < n) {
      Fail(what);
      return nullptr;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(b_.data()) + at_;
    at_ += n;
    return p;
  }
  // The number readers return 0 after a failure; such a 0 looks like a stored one, so ok() has to
  // be asked before a result is relied on.
  uint8_t U8(const char* what) {
    const uint8_t* p = Take(1, what);
    return p != nullptr ? p[0] : 0;
  }
  uint16_t U16(const char* what) {
    const uint8_t* p = Take(2, what);
    return p != nullptr ? platform::GetU16(p) : 0;
  }
  uint32_t U32(const char* what) {
    const uint8_t* p = Take(4, what);
    return p != nullptr ? platform::GetU32(p) : 0;
  }
  // A NUL-terminated text within width bytes; nonEmpty: at least one byte.
  void Field(char* out, size_t width, bool nonEmpty, const char* what) {
    const uint8_t* p = Take(width, what);
    if (p == nullptr) return;
    // Without a NUL inside the field, later string calls on out would run past its end. On failure
    // out keeps what it held.
    const void* nul = std::memchr(p, 0, width);
    if (nul == nullptr || (nonEmpty && p[0] == 0)) {
      Fail(what);
      return;
    }
    std::memcpy(out, p, width);
  }

 private:
  std::string_view b_;
  size_t at_ = 0;
  bool ok_ = true;
  const char* why_ = "";
};

}  // namespace

// Writes the current format whatever s.format says, which is how a state read in an older format
// is upgraded at its next save.
std::string EncodeState(const SavedState& s) { return EncodeStateAs(s, kStateFormat); }

// Builds the body first, since the header needs its length and checksum. DecodeState reads the
// same fields in the same order with no tags between them, so any change of order or width here
// needs the same change there and a new format number.
std::string EncodeStateAs(const SavedState& s, uint32_t format) {
  std::string body;
  body.reserve(256 + s.records.size() * kRecordSize + s.intents.size() * kIntentSize +
               s.place.size());
  const size_t idLength =
      s.identity.size() < kMaxStoreIdentity ? s.identity.size() : kMaxStoreIdentity;
  Put16(&body, static_cast<uint16_t>(idLength));
  body.append(s.identity.data(), idLength);
  const ServiceCounters& c = s.counters;
  // Position alone tells the counters apart; DecodeState lists them in this same order.
  for (uint32_t v : {c.startTime, c.accountsTracked, c.clearedByReset, c.forgiveTimeouts,
                     c.clearedByLogon, c.clearedExternally, c.validLogons, c.passwordFailures,
                     c.totalDisabled, c.currentlyDisabled}) {
    Put32(&body, v);
  }
  Put32(&body, s.marker.markerTime);
  Put32(&body, s.marker.markerType);
  PutField(&body, s.marker.markerUser, sizeof s.marker.markerUser);
  PutField(&body, s.marker.markerComputer, sizeof s.marker.markerComputer);
  Put32(&body, s.marker.markerCount);
  Put32(&body, s.fastSince);
  // Cut to what DecodeState accepts: a count above 500 would make it refuse the whole file.
  const size_t records = s.records.size() < kWatchTableSize ? s.records.size() : kWatchTableSize;
  Put16(&body, static_cast<uint16_t>(records));
  for (size_t i = 0; i < records; ++i) {
    const SavedRecord& r = s.records[i];
    Put16(&body, r.slot);
    PutField(&body, r.entry.userName, sizeof r.entry.userName);
    Put32(&body, r.entry.failureCount);
    Put32(&body, r.entry.lastFailure);
    Put32(&body, r.entry.disabledTime);
    PutField(&body, r.entry.computerName, sizeof r.entry.computerName);
    // Format 1 records end at the computer name, so this test and the one in ReadRecords must
    // agree, or each following record is read from the wrong offset.
    if (format >= 2) PutField(&body, r.address, sizeof r.address);
  }
  const size_t intents = s.intents.size() < kMaxIntents ? s.intents.size() : kMaxIntents;
  Put16(&body, static_cast<uint16_t>(intents));
  for (size_t i = 0; i < intents; ++i) {
    const StateIntent& t = s.intents[i];
    body.push_back(static_cast<char>(t.kind));
    PutField(&body, t.user, sizeof t.user);
    PutField(&body, t.computer, sizeof t.computer);
    Put32(&body, t.time);
  }
  const size_t place = s.place.size() < kMaxAuditPlace ? s.place.size() : 0;
  Put32(&body, static_cast<uint32_t>(place));
  body.append(s.place.data(), place);

  std::string out(kMagic, sizeof kMagic);
  Put32(&out, format);
  Put32(&out, static_cast<uint32_t>(body.size()));
  // The checksum covers the body only; DecodeState checks the header fields one by one.
  Put32(&out, Crc(body));
  out += body;
  return out;
}

namespace {

// The records of a state of format (each slot once, inside the table).
void ReadRecords(Reader* r, uint32_t format, std::vector<SavedRecord>* out) {
  const uint16_t records = r->U16("records");
  // Failing here also keeps the loop below from running, because it tests ok().
  if (records > kWatchTableSize) r->Fail("more records than the table holds");
  bool used[kWatchTableSize] = {};
  for (uint16_t i = 0; i < records && r->ok(); ++i) {
    SavedRecord rec;
    rec.slot = r->U16("record slot");
    // The slot is checked before it indexes used, and only while the reader is ok, since a failed
    // read gives slot 0. Slots 3, 7, 3 fail at the third record, as two records cannot share a
    // table slot.
    if (r->ok() && (rec.slot >= kWatchTableSize || used[rec.slot])) {
      r->Fail("record slot out of range or twice");
      break;
    }
    if (r->ok()) used[rec.slot] = true;
    r->Field(rec.entry.userName, sizeof rec.entry.userName, true, "record user");
    rec.entry.failureCount = r->U32("record");
    rec.entry.lastFailure = r->U32("record");
    rec.entry.disabledTime = r->U32("record");
    r->Field(rec.entry.computerName, sizeof rec.entry.computerName, false, "record computer");
    if (format >= 2) r->Field(rec.address, sizeof rec.address, false, "record address");
    // A record whose fields failed is still appended; that does no harm because DecodeState then
    // drops the whole state.
    out->push_back(rec);
  }
}

}  // namespace

// Checks go from the cheap and general to the detailed: size, magic, format, length, checksum,
// then each field. why may be null. out is written only when everything held, so a caller's state
// survives damaged input.
StateDecode DecodeState(std::string_view bytes, SavedState* out, std::string* why) {
  auto damaged = [&](const std::string& what) {
    if (why != nullptr) *why = what;
    return StateDecode::kDamaged;
  };
  if (bytes.size() < kStateHeaderSize) return damaged("shorter than its header");
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return damaged("not a state file");
  const auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
  // Every earlier format is read too (and written as the current one at
  // the next save).
  const uint32_t format = platform::GetU32(h + 8);
  if (format < 1 || format > kStateFormat) return damaged("unknown format");
  const uint32_t length = platform::GetU32(h + 12);
  // The length must match exactly. With a length field of 300, a file of 310 bytes has 290 after
  // its header and is reported as torn; one of 330 has 310 and is longer than it says.
  if (bytes.size() - kStateHeaderSize != length) {
    return damaged(bytes.size() - kStateHeaderSize < length ? "torn (shorter than it says)"
                                                            : "longer than it says");
  }
  const std::string_view body = bytes.substr(kStateHeaderSize);
  if (Crc(body) != platform::GetU32(h + 16)) return damaged("checksum does not match");

  SavedState s;
  // The fields are still bounds-checked after the checksum matched: it shows the body is unchanged
  // since the sum was made, not that its counts and texts make sense.
  Reader r(body);
  const uint16_t idLength = r.U16("identity");
  if (idLength > kMaxStoreIdentity) r.Fail("identity too long");
  // After the Fail above, Take returns nullptr, so an overlong identity is not copied.
  if (const uint8_t* p = r.Take(idLength, "identity")) {
    s.identity.assign(reinterpret_cast<const char*>(p), idLength);
  }
  ServiceCounters& c = s.counters;
  for (uint32_t* v : {&c.startTime, &c.accountsTracked, &c.clearedByReset, &c.forgiveTimeouts,
                      &c.clearedByLogon, &c.clearedExternally, &c.validLogons, &c.passwordFailures,
                      &c.totalDisabled, &c.currentlyDisabled}) {
    *v = r.U32("counters");
  }
  s.marker.markerTime = r.U32("marker");
  s.marker.markerType = r.U32("marker");
  r.Field(s.marker.markerUser, sizeof s.marker.markerUser, false, "marker user");
  r.Field(s.marker.markerComputer, sizeof s.marker.markerComputer, false, "marker computer");
  s.marker.markerCount = r.U32("marker");
  s.fastSince = r.U32("fast period");
  ReadRecords(&r, format, &s.records);
  const uint16_t intents = r.U16("intents");
  if (intents > kMaxIntents) r.Fail("too many intents");
  for (uint16_t i = 0; i < intents && r.ok(); ++i) {
    StateIntent t;
    const uint8_t kind = r.U8("intent");
    // The kind is tested as a plain number before the cast below; the ok() test keeps a failed
    // read, which gives 0, from being judged as a kind.
    if (r.ok() && kind != StateIntent::kDisable && kind != StateIntent::kEnable) {
      r.Fail("unknown intent");
    }
    t.kind = static_cast<StateIntent::Kind>(kind);
    r.Field(t.user, sizeof t.user, true, "intent user");
    r.Field(t.computer, sizeof t.computer, false, "intent computer");
    t.time = r.U32("intent");
    s.intents.push_back(t);
  }
  const uint32_t place = r.U32("place");
  if (place > kMaxAuditPlace) r.Fail("place too long");
  if (const uint8_t* p = r.Take(place, "place")) {
    s.place.assign(reinterpret_cast<const char*>(p), place);
  }
  // Leftover bytes mean that writer and reader disagree about the layout, so the values already
  // read cannot be relied on either.
  if (r.ok() && !r.atEnd()) r.Fail("bytes after the end");
  if (!r.ok()) return damaged(std::string("bad ") + r.failure());
  // Tells the caller which format the bytes were in; encoding does not look at it.
  s.format = format;
  *out = std::move(s);
  return StateDecode::kOk;
}

namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, so st_mode 0100664 prints as 0664.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The directory the state lies in: only this user (or root) may own it and
// nobody else may write in it, or another user could put a state of their
// own there. Empty when it may be used, else why not.
std::string DirectoryProblem(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare name lies in the current directory, and "/state" in the root, where substr(0, 0) would
  // give an empty path.
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return {};  // the open says what is wrong
  const std::string name = platform::EscapedForLog(dir);
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return name + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
           std::to_string(geteuid()) + " or root";
  }
  // 022 is the write bit of group and others. A sticky directory of mode 1777 is refused as well.
  if ((st.st_mode & 022) != 0) {
    return name + " has mode " + ModeText(st.st_mode) + ", so other users can write in it";
  }
  return {};
}

// The state file itself (open as fd): this user's, and writable by nobody
// else. Empty when it may be used, else why not.
std::string FileProblem(int fd, const std::string& path) {
  struct stat st;
  // Passing a non-regular file here is fine for LoadStateFile, because ReadStateBytes then refuses
  // it with its own message.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};  // the read says what is wrong
  // Stricter than for the directory: a file owned by root is refused unless the service itself
  // runs as root.
  if (st.st_uid != geteuid()) {
    return platform::EscapedForLog(path) + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to uid " + std::to_string(geteuid());
  }
  if ((st.st_mode & 022) != 0) {
    return platform::EscapedForLog(path) + " has mode " + ModeText(st.st_mode) +
           ", so other users can write it";
  }
  return {};
}

// The whole file (at most kMaxStateFile bytes); false with *why when it is
// not a plain file, too big or cannot be read.
bool ReadStateBytes(int fd, std::string* bytes, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxStateFile) {
    if (why != nullptr) *why = "not a state file (not a plain file, or too big)";
    return false;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (why != nullptr) *why = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    bytes->append(buf, static_cast<size_t>(n));
    // Checked again while reading, since the file can grow after fstat; it limits the excess to
    // one buffer.
    if (bytes->size() > kMaxStateFile) {
      if (why != nullptr) *why = "not a state file (too big)";
      return false;
    }
  }
}

}  // namespace

StateLoad LoadStateFile(const std::string& path, const std::string& identity, SavedState* out,
                        std::string* why) {
  // The directory is judged before anything in it is opened. Only kResumed changes out; a missing
  // file gives kNone and leaves why alone.
  std::string problem = DirectoryProblem(path);
  if (!problem.empty()) {
    if (why != nullptr) *why = problem;
    return StateLoad::kUntrusted;
  }
  // O_NOFOLLOW makes a symbolic link as the last part of the path fail, which ends as kDamaged.
  // O_NONBLOCK keeps a FIFO of that name from hanging start-up until a writer comes;
  // ReadStateBytes then turns it away.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return StateLoad::kNone;
    if (why != nullptr) *why = std::string("cannot be read: ") + std::strerror(errno);
    return StateLoad::kDamaged;
  }
  // Asked of the open descriptor, not the path, so the file judged is the very file read, even if
  // the name is replaced meanwhile.
  problem = FileProblem(fd, path);
  std::string bytes;
  const bool read = problem.empty() && ReadStateBytes(fd, &bytes, why);
  close(fd);
  if (!problem.empty()) {
    if (why != nullptr) *why = problem;
    return StateLoad::kUntrusted;
  }
  if (!read) return StateLoad::kDamaged;
  SavedState s;
  if (DecodeState(bytes, &s, why) != StateDecode::kOk) return StateLoad::kDamaged;
  // An empty identity matches nothing, not even a state saved with an empty one, so a store that
  // cannot be told apart does not resume.
  if (identity.empty() || s.identity != identity) {
    if (why != nullptr) *why = "it belongs to another store";
    return StateLoad::kOtherStore;
  }
  *out = std::move(s);
  return StateLoad::kResumed;
}

// The ownership and mode checks of LoadStateFile for a file the caller has already opened; fd
// stays open and the caller's to close. Empty means no problem was found.
std::string TrustProblem(const std::string& path, int fd) {
  std::string problem = DirectoryProblem(path);
  return problem.empty() ? FileProblem(fd, path) : problem;
}

// ---- StateWriter ----

StateWriter::StateWriter(std::string path, unsigned mode) : path_(std::move(path)), mode_(mode) {
  // A run killed while it wrote leaves its temporary file (the name and
  // six more characters); the next writer removes such files, and only
  // those: plain files of this user that hold (the start of) a state.
  const size_t slash = path_.rfind('/');
  // The slash is kept, so a path directly under the root gives "/" and not an empty name.
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The 7 is the dot and six characters: for base "state", "state.a1B2c3" (12 characters) goes
      // on to the checks, while "state" and "state.old" are passed over.
      if (name.size() != base.size() + 7 || name.compare(0, base.size() + 1, base + ".") != 0) {
        continue;
      }
      const int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      struct stat st;
      char head[sizeof kMagic] = {};
      const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
      const ssize_t n = regular ? read(fd, head, sizeof head) : -1;
      close(fd);
      // Only the bytes read are compared, so a file cut off within the magic still matches, and an
      // empty one (n = 0) does too. An n of -1, from a failed read or an unsuitable file, leaves
      // it alone.
      if (n >= 0 && std::memcmp(head, kMagic, static_cast<size_t>(n)) == 0) {
        unlinkat(dirfd(d), name.c_str(), 0);
      }
    }
    closedir(d);
  }
  // Started last, so that the sweep above cannot meet a temporary file of this writer's own
  // thread, and the thread finds its members built.
  thread_ = std::thread([this] { Run(); });
}

// Waits for the last submitted bytes to be tried, then ends the thread. stop_ is set under mu_ so
// that Run cannot miss it between testing its condition and going to sleep.
StateWriter::~StateWriter() {
  (void)Flush();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Returns without waiting for the disk. Bytes not yet picked up are replaced, so only the newest
// state is written; that suits whole states, not pieces to be appended.
void StateWriter::Submit(std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(bytes);
    ++submitted_;
  }
  wake_.notify_one();
}

uint32_t StateWriter::SubmitAndWait(std::string bytes) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(bytes);
    generation = ++submitted_;
  }
  wake_.notify_one();
  std::unique_lock<std::mutex> lock(mu_);
  // The test is >= because one write can settle several submissions. If 5, 6 and 7 arrive while 4
  // is being written, the next write carries 7 and written_ goes from 4 to 7, which also releases
  // the waiter for 5. The code returned is then that of the newer write.
  done_.wait(lock, [&] { return written_ >= generation; });
  return lastCode_;
}

// Waits for what was submitted before the call; later submissions do not prolong it. With nothing
// ever submitted it returns at once.
uint32_t StateWriter::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t generation = submitted_;
  done_.wait(lock, [&] { return written_ >= generation; });
  return lastCode_;
}

// Counts attempts, failed ones included; replaced submissions are not counted.
uint64_t StateWriter::writes() {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

uint32_t StateWriter::lastCode() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastCode_;
}

void StateWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || submitted_ > written_; });
    // Reached with nothing to write only through stop_. Bytes still waiting when stop_ is set are
    // written first, and the next round returns.
    if (submitted_ == written_) return;  // stop_, nothing left
    // Generation and bytes are taken under one hold of the lock, so the number reported as written
    // belongs to these bytes.
    const uint64_t generation = submitted_;
    std::string bytes = std::move(pending_);
    pending_.clear();
    // The lock is released for the write, so Submit does not have to wait for the disk.
    lock.unlock();
    const uint32_t rc = platform::ReplaceFileAtomically(path_, bytes, mode_);
    lock.lock();
    lastCode_ = rc;
    ++writes_;
    // Advanced even when the write failed, so waiters get the error code instead of hanging. The
    // failed bytes are not tried again; the next submission brings a new state.
    written_ = generation;
    done_.notify_all();
  }
}

}  // namespace gravelock::service
