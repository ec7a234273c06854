// The settings-file reader (see config_file.h).
#include "platform/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/log_escape.h"

namespace gravelock::platform {
namespace {

// A file of exactly this size is accepted. The reader tests the limit after each block, so it can
// hold up to one block more than this before it refuses.
constexpr size_t kMaxConfigFile = 1 << 20;
// Counted in bytes before escaping, so the escaped text can come out longer.
constexpr size_t kMaxShownValue = 200;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Also strips '\r', so files with CRLF line ends read the same: "host\r" becomes "host". The
// result still points into the caller's bytes.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The value as a message shows it: control bytes escaped, long ones cut
// with a visible mark.
std::string Shown(std::string_view value) {
  // Cutting before escaping means an escape sequence is never split, and the work is bounded even
  // for a value that fills a very long line.
  std::string_view cut = value.substr(0, kMaxShownValue);
  std::string out(EscapedSize(cut.size()), '\0');
  // The string is first made large enough, then shrunk to the length the escaper reports.
  out.resize(EscapeForLog(cut, out.data(), out.size()));
  if (cut.size() < value.size()) out += "...";
  return out;
}

// Fills *error when the caller gave one and always returns ERROR_INVALID_DATA, so a parser can
// return the call itself. ReadConfigFile ignores the result where another code fits better.
uint32_t Fail(ConfigError* error, const std::string& path, uint32_t line, std::string_view value,
              std::string reason) {
  if (error != nullptr) {
    error->path = path;
    error->line = line;
    error->value = Shown(value);
    error->reason = std::move(reason);
  }
  return ERROR_INVALID_DATA;
}

// Words are compared exactly, so "Yes" is refused. With a null out it only checks; Check and Store
// both use it, so they accept the same words.
std::string CheckFlag(std::string_view v, bool* out) {
  static constexpr const char* kYes[] = {"yes", "true", "on", "1"};
  static constexpr const char* kNo[] = {"no", "false", "off", "0"};
  for (const char* w : kYes) {
    if (v == w) {
      if (out) *out = true;
      return {};
    }
  }
  for (const char* w : kNo) {
    if (v == w) {
      if (out) *out = false;
      return {};
    }
  }
  return "expected yes or no";
}

std::string CheckNumber(std::string_view v, uint32_t min, uint32_t max, uint32_t* out) {
  // Ten digits are enough for any 32-bit number, and at most 9999999999 cannot overflow the 64-bit
  // sum. Leading zeros count toward the ten.
  if (v.empty() || v.size() > 10) return "expected a number";
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return "expected a number";
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // Compared in 64 bits before narrowing, so 4294967296 is refused rather than wrapping to 0.
  if (n < min || n > max) {
    return "expected a number from " + std::to_string(min) + " to " + std::to_string(max);
  }
  if (out) *out = static_cast<uint32_t>(n);
  return {};
}

}  // namespace

std::string ConfigError::Text() const {
  std::string out = path;
  if (line != 0) out += ":" + std::to_string(line);
  out += ": " + reason;
  if (!value.empty()) out += ": \"" + value + "\"";
  return out;
}

// Skips a run of separators, then takes a run of other bytes. "abc, de  f" gives three words, and
// no empty word is ever produced; an empty value gives an empty list.
std::vector<std::string> SplitConfigList(std::string_view value) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (IsBlank(value[i]) || value[i] == ',')) ++i;
    size_t j = i;
    while (j < value.size() && !IsBlank(value[j]) && value[j] != ',') ++j;
    // False only when trailing separators have used up the value.
    if (j > i) out.emplace_back(value.substr(i, j - i));
    i = j;
  }
  return out;
}

// Stops at the first bad line. The entries read before it stay in *entries, so callers must not
// use them when the result is nonzero.
uint32_t ParseConfigText(std::string_view text, const std::string& path,
                         std::vector<ConfigEntry>* entries, ConfigError* error) {
  entries->clear();
  uint32_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    ++lineNo;
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data())
                          : text.size();
    std::string_view raw = text.substr(pos, end - pos);
    // Steps over the newline. For a last line without one this passes the end of the text and
    // stops the loop.
    pos = end + 1;
    // Measured on the raw line, before blanks and comments are dropped, so an overlong comment is
    // an error too. The same holds for the NUL test below.
    if (raw.size() > kMaxConfigLine) {
      return Fail(error, path, lineNo, raw, "line longer than 4096 bytes");
    }
    if (raw.find('\0') != std::string_view::npos) {
      return Fail(error, path, lineNo, raw, "line holds a NUL byte");
    }
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so a value may hold further '=' signs. A '#' inside a value
    // is kept as part of it, since comments are recognised only at the start of a line.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(error, path, lineNo, line, "expected key = value");
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (key.empty()) return Fail(error, path, lineNo, line, "expected key = value");
    for (char c : key) {
      if (!IsKeyChar(c)) return Fail(error, path, lineNo, key, "bad key name");
    }
    // Names are compared exactly, and the stored line number lets the message point at the earlier
    // setting.
    for (const ConfigEntry& e : *entries) {
      if (e.key == key) {
        return Fail(error, path, lineNo, key,
                    "key already set on line " + std::to_string(e.line));
      }
    }
    entries->push_back(ConfigEntry{std::string(key), std::string(value), lineNo});
  }
  return NO_ERROR;
}

uint32_t ReadConfigFile(const std::string& path, std::vector<ConfigEntry>* entries,
                        ConfigError* error) {
  entries->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because later calls may change errno.
    const int err = errno;
    // A missing file leaves *error untouched; the return code alone tells the caller.
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    Fail(error, path, 0, "", std::string("cannot open: ") + std::strerror(err));
    return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : FromErrno(err);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal has taken nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      Fail(error, path, 0, "", std::string("cannot read: ") + std::strerror(err));
      // A directory can be opened read-only and fails only here; it is reported as bad data, not
      // as a system error.
      return err == EISDIR ? ERROR_INVALID_DATA : FromErrno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxConfigFile) {
      close(fd);
      return Fail(error, path, 0, "", "file larger than 1 MiB");
    }
  }
  close(fd);
  return ParseConfigText(text, path, entries, error);
}

ConfigSchema& ConfigSchema::Add(Key key) {
  keys_.push_back(std::move(key));
  return *this;
}

ConfigSchema& ConfigSchema::Text(const char* key, std::string* target, ConfigCheck check) {
  return Add(Key{key, Kind::kText, target, check, {}, 0, 0});
}
ConfigSchema& ConfigSchema::Choice(const char* key, std::string* target,
                                   std::vector<std::string> choices) {
  return Add(Key{key, Kind::kChoice, target, nullptr, std::move(choices), 0, 0});
}
ConfigSchema& ConfigSchema::Flag(const char* key, bool* target) {
  return Add(Key{key, Kind::kFlag, target, nullptr, {}, 0, 0});
}
ConfigSchema& ConfigSchema::Number(const char* key, uint32_t* target, uint32_t min,
                                   uint32_t max) {
  return Add(Key{key, Kind::kNumber, target, nullptr, {}, min, max});
}
ConfigSchema& ConfigSchema::Path(const char* key, std::string* target) {
  return Add(Key{key, Kind::kPath, target, nullptr, {}, 0, 0});
}
ConfigSchema& ConfigSchema::List(const char* key, std::vector<std::string>* target,
                                 ConfigCheck check) {
  return Add(Key{key, Kind::kList, target, check, {}, 0, 0});
}

bool ConfigSchema::Knows(std::string_view key) const {
  for (const Key& k : keys_) {
    if (k.name == key) return true;
  }
  return false;
}

std::vector<std::string> ConfigSchema::KeyNames() const {
  std::vector<std::string> names;
  for (const Key& k : keys_) names.push_back(k.name);
  return names;
}

// Judges a value without touching the target, so that Apply can test a whole file before it stores
// anything.
std::string ConfigSchema::Check(const Key& key, std::string_view value) const {
  switch (key.kind) {
    case Kind::kText:
      if (value.empty()) return "empty value";
      return key.check ? key.check(value) : std::string();
    case Kind::kChoice: {
      std::string expected;
      for (const std::string& c : key.choices) {
        if (value == c) return {};
        // Builds the list for the message as it goes, for example "embedded or host".
        expected += expected.empty() ? c : " or " + c;
      }
      return "expected " + expected;
    }
    case Kind::kFlag:
      return CheckFlag(value, nullptr);
    case Kind::kNumber:
      return CheckNumber(value, key.min, key.max, nullptr);
    case Kind::kPath:
      if (value.empty() || value.front() != '/') return "expected an absolute path";
      return {};
    case Kind::kList:
      // An empty list has no words to refuse, so "names =" is valid and clears the target.
      // Otherwise the first refused word gives the reason.
      for (const std::string& word : SplitConfigList(value)) {
        if (key.check) {
          std::string why = key.check(word);
          if (!why.empty()) return why;
        }
      }
      return {};
  }
  return "unknown kind";
}

// Must run only after Check accepted the value, as the results of the conversions are ignored.
// Each cast relies on the builder method having paired this kind with a target of that type.
void ConfigSchema::Store(const Key& key, std::string_view value) const {
  switch (key.kind) {
    case Kind::kText:
    case Kind::kChoice:
    case Kind::kPath:
      *static_cast<std::string*>(key.target) = std::string(value);
      return;
    case Kind::kFlag:
      (void)CheckFlag(value, static_cast<bool*>(key.target));
      return;
    case Kind::kNumber:
      (void)CheckNumber(value, key.min, key.max, static_cast<uint32_t*>(key.target));
      return;
    case Kind::kList:
      *static_cast<std::vector<std::string>*>(key.target) = SplitConfigList(value);
      return;
  }
}

// Works in two passes: the first finds and checks the key of every entry, the second stores. A
// failure on the last entry therefore leaves every target as it was.
uint32_t ConfigSchema::Apply(const std::vector<ConfigEntry>& entries, const std::string& path,
                             ConfigError* error) const {
  std::vector<const Key*> matched;
  matched.reserve(entries.size());
  for (const ConfigEntry& e : entries) {
    const Key* key = nullptr;
    for (const Key& k : keys_) {
      // The search does not stop at a match, so the later of two descriptions with one name is
      // used.
      if (k.name == e.key) key = &k;
    }
    if (key == nullptr) return Fail(error, path, e.line, e.key, "unknown key");
    std::string why = Check(*key, e.value);
    if (!why.empty()) return Fail(error, path, e.line, e.value, "bad value for " + e.key + ", " + why);
    matched.push_back(key);
  }
  // matched[i] belongs to entries[i], since the first pass added exactly one key for each entry.
  for (size_t i = 0; i < entries.size(); ++i) Store(*matched[i], entries[i].value);
  return NO_ERROR;
}

}  // namespace gravelock::platform
