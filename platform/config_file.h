// A small settings-file reader every program can use: "key = value" lines,
// blank lines and lines starting with '#' ignored, one key per line, no
// key twice. The keys a program knows are described once in a
// ConfigSchema (one line each); a file that breaks the syntax, names an
// unknown key or holds a value its key refuses is reported with the
// file, the line number and the value, and nothing is applied.
//
// No exceptions; every call returns 0 or an OS/2 code:
//   2 the file does not exist, 5 it cannot be read, 13 its text or a
//   value is bad (then *error says where and why).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gravelock::platform {

constexpr uint32_t ERROR_INVALID_DATA = 13;

// Longest line the reader takes; a longer one is an error, never cut.
constexpr size_t kMaxConfigLine = 4096;

struct ConfigError {
  std::string path;
  uint32_t line = 0;   // 1-based; 0 when the error is not on one line
  std::string value;   // the offending value (or line text), escaped
  std::string reason;  // what is wrong, in a few words
  // "<path>:<line>: <reason>: \"<value>\"" (without the line or value
  // parts when those are empty).
  std::string Text() const;
};

struct ConfigEntry {
  std::string key;
  std::string value;
  uint32_t line = 0;
};

// Splits text into entries. 0, or 13 with *error filled (path is copied
// into it for the message).
[[nodiscard]] uint32_t ParseConfigText(std::string_view text, const std::string& path,
                                       std::vector<ConfigEntry>* entries, ConfigError* error);

// Reads and splits a file (at most 1 MiB). 2 missing, 5 unreadable, 13 bad.
[[nodiscard]] uint32_t ReadConfigFile(const std::string& path, std::vector<ConfigEntry>* entries,
                                      ConfigError* error);

// Checks one value; returns an empty string when it is good, else the
// reason (e.g. "expected yes or no").
using ConfigCheck = std::string (*)(std::string_view value);

// The keys a program takes and where each value goes. Targets must outlive
// the schema. Values are applied only when the whole file is good.
class ConfigSchema {
 public:
  // Any text, checked by check when given.
  ConfigSchema& Text(const char* key, std::string* target, ConfigCheck check = nullptr);
  // One of the listed words, compared exactly.
  ConfigSchema& Choice(const char* key, std::string* target, std::vector<std::string> choices);
  // yes/no, true/false, on/off, 1/0.
  ConfigSchema& Flag(const char* key, bool* target);
  // A decimal number in [min, max].
  ConfigSchema& Number(const char* key, uint32_t* target, uint32_t min, uint32_t max);
  // An absolute path.
  ConfigSchema& Path(const char* key, std::string* target);
  // Words separated by commas and/or blanks, each checked by check.
  ConfigSchema& List(const char* key, std::vector<std::string>* target,
                     ConfigCheck check = nullptr);

  // Checks every entry, then applies them all. 0, or 13 with *error.
  [[nodiscard]] uint32_t Apply(const std::vector<ConfigEntry>& entries, const std::string& path,
                               ConfigError* error) const;

  bool Knows(std::string_view key) const;
  // Every key described, in the order described.
  std::vector<std::string> KeyNames() const;

 private:
  enum class Kind { kText, kChoice, kFlag, kNumber, kPath, kList };
  struct Key {
    std::string name;
    Kind kind;
    void* target;
    ConfigCheck check = nullptr;
    std::vector<std::string> choices;
    uint32_t min = 0;
    uint32_t max = 0;
  };
  ConfigSchema& Add(Key key);
  // Empty when value suits key, else the reason.
  std::string Check(const Key& key, std::string_view value) const;
  void Store(const Key& key, std::string_view value) const;

  std::vector<Key> keys_;
};

// Splits a list value into its words (commas and blanks separate).
std::vector<std::string> SplitConfigList(std::string_view value);

}  // namespace gravelock::platform
