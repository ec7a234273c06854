// The profile store: reading and writing the INI text, and the Prf*-style
// queries over it. Reading never trusts the file: whatever cannot be read
// is skipped and reported.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/file.h"

namespace gravelock::platform {
namespace {

// A profile is a few kilobytes; anything far larger is not one of ours.
constexpr size_t kMaxFileSize = 16u << 20;
// Written by ToText before a binary value and looked for by ReadKeyLine. The match is
// case-sensitive, so "HEX:" starts an ordinary string.
constexpr const char kHexPrefix[] = "hex:";
// Leaves out the literal's terminating NUL, giving 4.
constexpr size_t kHexPrefixLength = sizeof kHexPrefix - 1;
constexpr const char kHexDigits[] = "0123456789abcdef";

// Takes both cases although the writer emits only lowercase, so hand-edited files load too. The -1
// lets callers reject a pair before combining its digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives the fixed four-character form Unescape expects: 0x1f becomes \x1f. Being unsigned, b
// shifts to an index from 0 to 15.
void AppendHexByte(std::string* out, uint8_t b) {
  *out += '\\';
  *out += 'x';
  *out += kHexDigits[b >> 4];
  *out += kHexDigits[b & 0xf];
}

// Escapes text for one line; 'special' lists printable bytes that must be
// escaped too (the name delimiters).
std::string Escape(const std::string& text, const char* special) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed; without the cast, a byte such as 0xe9 would be negative, pass the
    // b < 0x20 test and be escaped. As it is, bytes from 0x80 up go out unchanged.
    const auto b = static_cast<uint8_t>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f || (c != '\0' && std::strchr(special, c) != nullptr)) {
      AppendHexByte(&out, b);
    } else {
      out += c;
    }
  }
  return out;
}

// false on an escape that is cut short or unknown.
bool Unescape(const std::string& text, size_t from, size_t to, std::string* out) {
  out->clear();
  for (size_t i = from; i < to; ++i) {
    const char c = text[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    // Steps onto the letter after the backslash. A backslash that ends the range has no letter and
    // fails here.
    if (++i >= to) return false;
    switch (text[i]) {
      case '\\':
        *out += '\\';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'x': {
        // Both digits must lie before 'to', not merely inside text; otherwise an escape cut short
        // at the end of a key could borrow characters from beyond the '='.
        if (i + 2 >= to) return false;
        const int hi = HexValue(text[i + 1]);
        const int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own ++i then moves past the last of them.
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Turns each pair of digits into one byte: "0aFF" gives 0x0a, 0xff. An empty range is a valid
// empty value. On failure *out may hold the pairs decoded so far, so callers must drop it.
bool DecodeHex(const std::string& text, size_t from, size_t to, std::vector<uint8_t>* out) {
  out->clear();
  // An even length also keeps text[i + 1] inside the range in the loop below.
  if ((to - from) % 2 != 0) return false;
  out->reserve((to - from) / 2);
  for (size_t i = from; i < to; i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// One line of the text: [begin, end) without its LF (and a CR before
// it), its number from 1, and where the next one starts.
struct LineRange {
  size_t begin = 0;
  size_t end = 0;
  // Kept apart from end, which excludes the line ending: for "a\r\n" at offset 0, end is 1 and
  // next is 3.
  size_t next = 0;
  size_t number = 0;
};

// Moves *line to the line after it; false at the end of text.
bool NextLine(const std::string& text, LineRange* line) {
  // A text ending in LF stops here without yielding one more empty line, while a last line lacking
  // its LF is still returned.
  if (line->next >= text.size()) return false;
  line->begin = line->next;
  ++line->number;
  size_t end = text.find('\n', line->begin);
  line->next = end == std::string::npos ? text.size() : end + 1;
  if (end == std::string::npos) end = text.size();
  // Drops one CR at most. The first test keeps an empty line from looking at the character before
  // it.
  if (end > line->begin && text[end - 1] == '\r') --end;
  line->end = end;
  return true;
}

// The lines a load passed over: how many, and the first one and why.
class SkippedLines {
 public:
  void Add(size_t line, const char* reason) {
    // Only the first call stores its details; later ones just raise the count. The reason is kept
    // as a bare pointer, so it must outlive this object, as string literals do.
    if (count_++ == 0) {
      firstLine_ = line;
      firstReason_ = reason;
    }
  }
  // True when none was skipped; otherwise false, with *message (when
  // given) naming the first and the count.
  bool Report(std::string* message) const {
    if (count_ == 0) return true;
    if (message != nullptr) {
      *message = "line " + std::to_string(firstLine_) + ": " + firstReason_;
      if (count_ > 1) *message += " (" + std::to_string(count_) + " lines skipped in all)";
    }
    return false;
  }

 private:
  size_t count_ = 0;
  size_t firstLine_ = 0;
  const char* firstReason_ = "";
};

// Reads a "key=value" line (its value a string, or binary after "hex:").
// nullptr when it is good, else why it is skipped; inApplication says
// whether a section line came before it.
const char* ReadKeyLine(const std::string& text, const LineRange& line, bool inApplication,
                        std::string* key, bool* binary, std::vector<uint8_t>* bytes) {
  // The first '=' ends the key, since Escape writes one inside a key as \x3d. Later ones belong to
  // the value.
  const size_t eq = text.find('=', line.begin);
  // The search runs past this line, so a hit on a later line counts as none here; npos, the
  // largest size_t, fails the same way.
  if (eq >= line.end) return "line without '='";
  if (!inApplication) return "key outside an application";
  if (eq == line.begin || !Unescape(text, line.begin, eq, key)) return "bad key";
  const size_t v = eq + 1;
  // Compares the raw text, before unescaping, so a value written as \x68ex: is taken as a string.
  if (line.end - v >= kHexPrefixLength && text.compare(v, kHexPrefixLength, kHexPrefix) == 0) {
    *binary = true;
    if (!DecodeHex(text, v + kHexPrefixLength, line.end, bytes)) return "bad hex value";
    return nullptr;
  }
  std::string s;
  if (!Unescape(text, v, line.end, &s)) return "bad escape in value";
  bytes->assign(s.begin(), s.end());
  return nullptr;
}

// Reads the file into *text. A missing file counts as success with empty text; other failures
// return false with *text empty and *problem set.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* problem) {
  text->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;  // a new profile
    *problem = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Checking the opened descriptor rather than the path means the file tested is the one read.
  // Directories and devices are refused here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *problem = path + " is not a plain file";
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal arrived before any data was read, so the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *problem = "cannot read " + path + ": " + std::strerror(errno);
      close(fd);
      text->clear();
      return false;
    }
    if (n == 0) break;
    // Tested before appending, so *text never grows past the limit; a file of exactly kMaxFileSize
    // bytes is still accepted.
    if (text->size() + static_cast<size_t>(n) > kMaxFileSize) {
      *problem = path + " is too large to be a profile";
      close(fd);
      text->clear();
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

// Replaces the whole profile with the file's contents and remembers the path for Save, even when
// reading fails. Problems reach the caller only through *message, which stays empty for a clean
// load or a missing file.
void Profile::Load(const std::string& path, std::string* message) {
  path_ = path;
  apps_.clear();
  if (message != nullptr) message->clear();
  std::string text;
  std::string problem;
  if (!ReadWholeFile(path, &text, &problem)) {
    if (message != nullptr) *message = problem + "; starting with an empty profile";
    return;
  }
  std::string parseMessage;
  // The parse comes first in the condition because it must run even when the caller wants no
  // message.
  if (!LoadFromText(text, &parseMessage) && message != nullptr) {
    *message = path + ": " + parseMessage;
  }
}

// Parses line by line, with app pointing at the current section's keys. A bad line is recorded and
// passed over while the rest still loads, so false means something was reported, not that the
// profile is empty.
bool Profile::LoadFromText(const std::string& text, std::string* message) {
  apps_.clear();
  if (message != nullptr) message->clear();
  SkippedLines skipped;
  std::map<std::string, Value>* app = nullptr;
  LineRange line;
  while (NextLine(text, &line)) {
    const size_t begin = line.begin;
    const size_t end = line.end;
    if (begin == end || text[begin] == ';' || text[begin] == '#') continue;
    // Escape writes a NUL as \x00, so a raw one cannot come from ToText.
    if (text.find('\0', begin) < end) {
      skipped.Add(line.number, "raw NUL byte");
      continue;
    }
    if (text[begin] == '[') {
      std::string name;
      // The shortest good line is "[a]", 3 characters; "[]" is refused because application names
      // may not be empty.
      if (text[end - 1] != ']' || end - begin < 3 || !Unescape(text, begin + 1, end - 1, &name)) {
        skipped.Add(line.number, "bad application line");
        app = nullptr;  // keys up to the next good section have no home
        continue;
      }
      // A section that appears again continues the earlier one, merging its keys. The pointer
      // stays valid as more applications are added, because map nodes do not move.
      app = &apps_[name];
      continue;
    }
    std::string key;
    Value value;
    if (const char* reason =
            ReadKeyLine(text, line, app != nullptr, &key, &value.binary, &value.bytes)) {
      skipped.Add(line.number, reason);
      continue;
    }
    // app is not null here: ReadKeyLine gives a reason for any key outside a section. A repeated
    // key replaces the earlier value but is still reported, so the load returns false.
    const bool inserted = app->insert_or_assign(std::move(key), std::move(value)).second;
    if (!inserted) skipped.Add(line.number, "key given twice (the last one counts)");
  }
  return skipped.Report(message);
}

// Writes text that LoadFromText reads back to the same keys and values. Comments and skipped lines
// are not stored in the profile, so they do not survive a load and save.
std::string Profile::ToText() const {
  std::string out;
  for (const auto& [appName, keys] : apps_) {
    // An application without keys leaves no trace in the text, not even its section line.
    if (keys.empty()) continue;
    if (!out.empty()) out += '\n';
    // Besides the delimiters, ';' and '#' are escaped because a key starting with either would
    // read back as a comment line.
    out += '[' + Escape(appName, "=[];#") + "]\n";
    for (const auto& [key, value] : keys) {
      out += Escape(key, "=[];#");
      out += '=';
      if (value.binary) {
        out += kHexPrefix;
        for (uint8_t b : value.bytes) {
          out += kHexDigits[b >> 4];
          out += kHexDigits[b & 0xf];
        }
      } else {
        std::string text = Escape(std::string(value.bytes.begin(), value.bytes.end()), "");
        // Without this, the string "hex:1f" would reload as the single byte 0x1f. It is written as
        // \x68ex:1f instead, which misses the prefix test and unescapes to the original.
        if (text.compare(0, kHexPrefixLength, kHexPrefix) == 0) {
          out += "\\x68";  // 'h': keeps a text from reading back as binary
          text.erase(0, 1);
        }
        out += text;
      }
      out += '\n';
    }
  }
  return out;
}

// Gives the bytes QueryData needs for the full value. A string counts its terminator, so "abc"
// gives 4, while three binary bytes give 3.
bool Profile::QuerySize(const std::string& app, const std::string& key, size_t* size) const {
  const auto a = apps_.find(app);
  if (a == apps_.end()) return false;
  const auto k = a->second.find(key);
  if (k == a->second.end()) return false;
  *size = k->second.bytes.size() + (k->second.binary ? 0 : 1);
  return true;
}

// On entry *size is the room in buf, on return the bytes written. A value that does not fit is cut
// and still returns true, so compare with QuerySize to detect it.
bool Profile::QueryData(const std::string& app, const std::string& key, void* buf,
                        size_t* size) const {
  const auto a = apps_.find(app);
  if (a == apps_.end()) return false;
  const auto k = a->second.find(key);
  if (k == a->second.end()) return false;
  const std::vector<uint8_t>& bytes = k->second.bytes;
  const size_t total = bytes.size() + (k->second.binary ? 0 : 1);
  const size_t n = *size < total ? *size : total;
  auto* out = static_cast<uint8_t*>(buf);
  // For "abc", total is 4. With room for 10, n is 4: three bytes are copied and a NUL follows.
  // With room for 3, n is 3 and the result has no terminator.
  const size_t fromBytes = n < bytes.size() ? n : bytes.size();
  if (fromBytes > 0) std::memcpy(out, bytes.data(), fromBytes);
  if (n > fromBytes) out[fromBytes] = 0;  // the string's terminator
  *size = n;
  return true;
}

std::string Profile::QueryString(const std::string& app, const std::string& key,
                                 const std::string& fallback) const {
  const auto a = apps_.find(app);
  if (a == apps_.end()) return fallback;
  const auto k = a->second.find(key);
  if (k == a->second.end()) return fallback;
  const std::vector<uint8_t>& bytes = k->second.bytes;
  // A string comes back whole, including any NUL inside it; a binary value is cut at its first NUL
  // below.
  if (!k->second.binary) return std::string(bytes.begin(), bytes.end());
  size_t len = 0;
  while (len < bytes.size() && bytes[len] != 0) ++len;
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
}

void Profile::WriteString(const std::string& app, const std::string& key,
                          const std::string& value) {
  if (app.empty() || key.empty()) return;  // no line could hold them
  Value v;
  v.binary = false;
  v.bytes.assign(value.begin(), value.end());
  apps_[app][key] = std::move(v);
}

void Profile::WriteData(const std::string& app, const std::string& key, const void* data,
                        size_t size) {
  if (app.empty() || key.empty()) return;  // no line could hold them
  Value v;
  v.binary = true;
  const auto* p = static_cast<const uint8_t*>(data);
  // With size 0 data is not read, and the key holds an empty binary value, saved as a bare "hex:".
  if (size > 0) v.bytes.assign(p, p + size);
  apps_[app][key] = std::move(v);
}

void Profile::DeleteKey(const std::string& app, const std::string& key) {
  const auto a = apps_.find(app);
  if (a == apps_.end()) return;
  a->second.erase(key);
  // Drops an application along with its last key.
  if (a->second.empty()) apps_.erase(a);
}

// Writes the whole profile to the path given to Load and passes on the result of the replacement.
// Without a path there is nowhere to write, so it fails before building the text.
uint32_t Profile::Save() const {
  if (path_.empty()) return ERROR_INVALID_PARAMETER;
  return ReplaceFileAtomically(path_, ToText(), 0644);
}

}  // namespace gravelock::platform
