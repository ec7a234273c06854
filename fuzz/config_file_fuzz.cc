// libFuzzer harness for the settings-file reader: any bytes must parse or
// be refused without a crash; what parses must hold the reader's rules
// (known key characters, no key twice, lines in order) and read back the
// same when written out again; a refused file applies nothing, and its
// message stays one printable line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config_file.h"

namespace {

using gravelock::platform::ConfigEntry;
using gravelock::platform::ConfigError;
using gravelock::platform::ConfigSchema;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

void CheckMessage(const ConfigError& error) {
  for (const char c : error.Text()) {
    const auto b = static_cast<unsigned char>(c);
    Require(b >= 0x20 && b != 0x7f);
  }
}

// Every kind of key, with targets holding a mark that a refused file must
// leave in place.
struct Targets {
  std::string text = "unset", choice = "unset", path = "unset";
  bool flag = false;
  uint32_t number = 7;
  std::vector<std::string> list{"unset"};

  ConfigSchema Schema() {
    ConfigSchema s;
    s.Text("text", &text)
        .Choice("choice", &choice, {"embedded", "host"})
        .Flag("flag", &flag)
        .Number("number", &number, 1, 1000)
        .Path("path", &path)
        .List("list", &list);
    return s;
  }
  bool Untouched() const {
    return text == "unset" && choice == "unset" && path == "unset" && !flag && number == 7 &&
           list == std::vector<std::string>{"unset"};
  }
};

void CheckEntries(const std::vector<ConfigEntry>& entries) {
  uint32_t lastLine = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ConfigEntry& e = entries[i];
    Require(!e.key.empty());
    for (const char c : e.key) Require(IsKeyChar(c));
    Require(e.line > lastLine);
    lastLine = e.line;
    for (size_t j = 0; j < i; ++j) Require(entries[j].key != e.key);
    Require(e.value.find('\n') == std::string::npos && e.value.find('\0') == std::string::npos);
  }
}

void CheckApplied(const Targets& t, uint32_t rc) {
  if (rc != 0) {
    Require(t.Untouched());
    return;
  }
  if (t.choice != "unset") Require(t.choice == "embedded" || t.choice == "host");
  if (t.path != "unset") Require(!t.path.empty() && t.path[0] == '/');
  if (t.number != 7) Require(t.number >= 1 && t.number <= 1000);
  for (const std::string& word : t.list) {
    Require(!word.empty() && word.find_first_of(" \t,") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<ConfigEntry> entries;
  ConfigError error;
  if (gravelock::platform::ParseConfigText(text, "fuzz.conf", &entries, &error) != 0) {
    Require(error.line != 0);
    CheckMessage(error);
    return 0;
  }
  CheckEntries(entries);

  // Written out as plain lines, the entries read back the same.
  std::string written;
  for (const ConfigEntry& e : entries) written += e.key + " = " + e.value + "\n";
  std::vector<ConfigEntry> again;
  Require(gravelock::platform::ParseConfigText(written, "again", &again, &error) == 0);
  Require(again.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Require(again[i].key == entries[i].key && again[i].value == entries[i].value);
  }

  Targets targets;
  ConfigError applyError;
  const uint32_t rc = targets.Schema().Apply(entries, "fuzz.conf", &applyError);
  if (rc != 0) CheckMessage(applyError);
  CheckApplied(targets, rc);
  return 0;
}
