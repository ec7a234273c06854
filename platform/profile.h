// A small profile store with the semantics of the PM Prf* calls:
// applications, keys, and values that are strings or binary blobs of any
// length. On disk it is a readable INI file ([Application], Key=value,
// binary values as hex) replaced atomically on every save.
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

  // PrfQueryProfileSize: false when the key is absent.
  bool QuerySize(const std::string& app, const std::string& key, size_t* size) const;
  // PrfQueryProfileData: copies at most *size bytes, sets *size to the
  // number copied; false when the key is absent.
  bool QueryData(const std::string& app, const std::string& key, void* buf, size_t* size) const;
  // PrfQueryProfileString: the value or fallback when absent.
  std::string QueryString(const std::string& app, const std::string& key,
                          const std::string& fallback) const;

  void WriteString(const std::string& app, const std::string& key, const std::string& value);
  void WriteData(const std::string& app, const std::string& key, const void* data, size_t size);
  void DeleteKey(const std::string& app, const std::string& key);

  // Writes the whole profile to the path it was loaded from, atomically.
  [[nodiscard]] uint32_t Save() const;

 private:
  struct Value {
    bool binary = false;
    std::vector<uint8_t> bytes;
  };
  std::string path_;
  std::map<std::string, std::map<std::string, Value>> apps_;
};

}  // namespace gravelock::platform
