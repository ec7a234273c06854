// A small profile store with the semantics of the PM Prf* calls:
// applications, keys, and values that are strings or binary blobs of any
// length. On disk it is a readable INI file replaced atomically on every
// save:
//
//   ; lines starting with ';' or '#' are comments, blank lines are skipped
//   [Gravedesk]
//   ServerName=\\\\SRV        the string \\SRV (escapes below)
//   GraphTime=hex:0a000000    a binary value: two hex digits per byte
//   Empty=hex:                a binary value of 0 bytes
//
// In application names, keys and string values a backslash starts an
// escape: \\ (backslash), \n, \r, \t, \xHH (any byte). Control bytes are
// always written escaped; a string value that would begin with "hex:" is
// written with its first letter as \x68; in names '=', '[', ']', ';' and
// '#' are written as \xHH. Lines end in LF (a CR before it is ignored).
// Unreadable lines (no '=', no section yet, a bad escape or bad hex, an
// empty key) are skipped; of a key given twice the last one counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gravelock::platform {

class Profile {
 public:
  // Loads path. A missing file is an empty profile. A damaged file is
  // treated as empty (what can be read is kept) and *message (when given)
  // explains it. Always usable afterwards.
  void Load(const std::string& path, std::string* message = nullptr);
  // The same reading rules over text held in memory; the path is kept.
  // Returns false (with *message) when anything had to be skipped.
  bool LoadFromText(const std::string& text, std::string* message = nullptr);
  // The file contents Save writes.
  std::string ToText() const;

  // PrfQueryProfileSize: false when the key is absent. A string's size
  // counts its terminating NUL, as the PM call does.
  bool QuerySize(const std::string& app, const std::string& key, size_t* size) const;
  // PrfQueryProfileData: copies at most *size bytes (a string with its
  // NUL), sets *size to the number copied; false when the key is absent.
  bool QueryData(const std::string& app, const std::string& key, void* buf, size_t* size) const;
  // PrfQueryProfileString: the value (a binary one up to its first NUL) or
  // fallback when absent.
  std::string QueryString(const std::string& app, const std::string& key,
                          const std::string& fallback) const;

  // Both store the value in memory only (Save writes the file); an empty
  // application or key name is ignored, as PM refuses it.
  void WriteString(const std::string& app, const std::string& key, const std::string& value);
  void WriteData(const std::string& app, const std::string& key, const void* data, size_t size);
  void DeleteKey(const std::string& app, const std::string& key);

  // Writes the whole profile to the path it was loaded from, atomically
  // (the directory must exist). On failure the old file is untouched and
  // the code says why; 87 when no path was ever loaded.
  [[nodiscard]] uint32_t Save() const;
  const std::string& path() const { return path_; }

 private:
  struct Value {
    bool binary = false;
    std::vector<uint8_t> bytes;
  };
  std::string path_;
  std::map<std::string, std::map<std::string, Value>> apps_;
};

}  // namespace gravelock::platform
