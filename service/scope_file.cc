// The unfamiliar-scope locks file (see scope_file.h).
#include "service/scope_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "pam/frames.h"
#include "platform/coding.h"
#include "service/state_file.h"

namespace gravelock::service {
namespace {

// Eight bytes without a NUL, so it is compared by memcmp and never as a string.
constexpr char kMagic[8] = {'G', 'R', 'V', 'K', 'U', 'N', 'F', 'L'};
// Magic at 0, format at 8, body length at 12, checksum of the body at 16.
constexpr size_t kHeaderSize = 20;
// Every record at its longest.
constexpr size_t kMaxScopeFile = kHeaderSize + 4 + kMaxUnfamiliarAccounts * (13 + GL_USER_SIZE);

uint32_t Crc(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void Put32(std::string* out, uint32_t v) {
  uint8_t b[4];
  platform::PutU32(b, v);
  out->append(reinterpret_cast<char*>(b), 4);
}

void PutText(std::string* out, std::string_view text) {
  // The length is one byte, so a text must not exceed 255 bytes.
  out->push_back(static_cast<char>(text.size()));
  out->append(text);
}

// A failed read clears ok and nothing sets it again, so a caller can read a whole record and test
// once.
struct Reader {
  std::string_view in;
  bool ok = true;
  uint32_t U32() {
    if (in.size() < 4) return ok = false, 0;
    const uint32_t v = platform::GetU32(reinterpret_cast<const uint8_t*>(in.data()));
    in.remove_prefix(4);
    return v;
  }
  uint8_t U8() {
    if (in.empty()) return ok = false, 0;
    const auto v = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return v;
  }
  // A text of 1 .. max-1 bytes without a NUL.
  std::string Text(size_t max) {
    const size_t n = U8();
    // n must stay below max, so that the text with a NUL still fits a field of max bytes.
    if (!ok || n == 0 || n >= max || in.size() < n) return ok = false, std::string();
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    if (out.find('\0') != std::string::npos) ok = false;
    return out;
  }
};

}  // namespace

// The body is built first because the header states its length and checksum.
std::string EncodeScope(const ScopeContents& contents) {
  std::string body;
  Put32(&body, static_cast<uint32_t>(contents.locks.size()));
  for (const UnfamiliarLocks::Record& r : contents.locks) {
    PutText(&body, r.user);
    Put32(&body, r.count);
    Put32(&body, r.last);
    Put32(&body, r.lockedAt);
  }
  std::string out(kMagic, sizeof kMagic);
  Put32(&out, kScopeFileFormat);
  Put32(&out, static_cast<uint32_t>(body.size()));
  Put32(&out, Crc(body));
  return out + body;
}

// *out is assigned only after every check has passed, so a refused file leaves the caller's
// contents as they were.
bool DecodeScope(std::string_view bytes, ScopeContents* out, std::string* why) {
  auto damaged = [why](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return damaged("not a file of unfamiliar-scope locks");
  }
  const auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
  if (platform::GetU32(h + 8) != kScopeFileFormat) return damaged("of an unknown format");
  // An exact match, so extra bytes are refused as well as missing ones. With no locks the body is
  // its 4-byte count and the file 24 bytes.
  if (platform::GetU32(h + 12) != bytes.size() - kHeaderSize) return damaged("torn");
  Reader r{bytes.substr(kHeaderSize)};
  if (Crc(r.in) != platform::GetU32(h + 16)) return damaged("checksum does not match");
  ScopeContents c;
  const uint32_t locks = r.U32();
  // Checked before the loop so that the count cannot make the list grow without bound.
  if (locks > kMaxUnfamiliarAccounts) return damaged("too many locks");
  for (uint32_t i = 0; r.ok && i < locks; ++i) {
    UnfamiliarLocks::Record rec;
    rec.user = r.Text(GL_USER_SIZE);
    rec.count = r.U32();
    rec.last = r.U32();
    rec.lockedAt = r.U32();
    c.locks.push_back(std::move(rec));
  }
  if (!r.ok) return damaged("a field is out of range");
  // Catches a count smaller than the records that follow it, which length and checksum would both
  // let through.
  if (!r.in.empty()) return damaged("longer than it says");
  *out = std::move(c);
  return true;
}

ScopeLoad LoadScopeFile(const std::string& path, ScopeContents* out, std::string* why) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
  // from blocking here.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ScopeLoad::kNone;
    if (why != nullptr) *why = std::string("cannot be read: ") + std::strerror(errno);
    return ScopeLoad::kDamaged;
  }
  // Asked of the open descriptor before a byte is read; an empty text means no objection.
  const std::string problem = TrustProblem(path, fd);
  if (!problem.empty()) {
    close(fd);
    if (why != nullptr) *why = problem;
    return ScopeLoad::kUntrusted;
  }
  struct stat st;
  std::string bytes;
  bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= kMaxScopeFile;
  char buf[65536];
  while (read) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is tested again because the file may grow after fstat. Only a read of 0, the end
    // of the file, counts as success.
    if (n <= 0 || bytes.size() + static_cast<size_t>(n) > kMaxScopeFile) {
      read = n == 0;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!read) {
    if (why != nullptr) *why = "not a plain file of its size, or unreadable";
    return ScopeLoad::kDamaged;
  }
  return DecodeScope(bytes, out, why) ? ScopeLoad::kLoaded : ScopeLoad::kDamaged;
}

}  // namespace gravelock::service
