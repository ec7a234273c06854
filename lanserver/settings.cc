// The settings file's keys and their defaults (see settings.h).
#include "lanserver/settings.h"

#include <cstdlib>

#include "platform/errors.h"

namespace gravelock::lanserver {
namespace {

// A local account or group name as the shadow tools accept it.
std::string CheckAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return "expected an account name of 1 to 32 characters";
  if (name.front() == '-') return "an account name cannot start with '-'";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '$';
    if (!ok) return "an account name holds only letters, digits, '_', '-', '.' and '$'";
  }
  return {};
}

}  // namespace

std::string SettingsPath() {
  const char* env = std::getenv("GRAVELOCK_CONFIG");
  if (env != nullptr && env[0] != '\0') return env;
  return kDefaultSettingsPath;
}

void DescribeSettings(platform::ConfigSchema* schema, Settings* s, bool* actAtOnceGiven,
                      bool* resumeGiven) {
  HostSettings& h = s->host;
  schema->Choice("backend", &s->backend, {"embedded", "host"})
      .Flag("act_at_once", actAtOnceGiven)
      .Flag("resume", resumeGiven)
      .Choice("audit_source", &h.auditSource, {"journal", "file"})
      .Path("audit_log", &h.auditLog)
      .Path("journal_directory", &h.journalDirectory)
      .Text("admin_group", &h.adminGroup, CheckAccountName)
      .List("never_lock", &h.neverLock, CheckAccountName)
      .Path("state_directory", &h.stateDirectory);
}

uint32_t LoadSettingsFrom(const std::string& path, Settings* out, std::string* message) {
  *out = Settings{};
  out->path = path;
  std::vector<platform::ConfigEntry> entries;
  platform::ConfigError error;
  uint32_t rc = platform::ReadConfigFile(path, &entries, &error);
  if (rc == platform::ERROR_FILE_NOT_FOUND) return 0;
  Settings read;
  read.path = path;
  read.fromFile = true;
  bool actAtOnce = false;
  bool resume = false;
  if (rc == 0) {
    platform::ConfigSchema schema;
    DescribeSettings(&schema, &read, &actAtOnce, &resume);
    rc = schema.Apply(entries, path, &error);
  }
  if (rc != 0) {
    if (message) *message = "settings file " + error.Text();
    return rc;
  }
  read.actAtOnce = read.backend == "host";
  read.resume = read.backend == "host";
  for (const platform::ConfigEntry& e : entries) {
    if (e.key == "act_at_once") read.actAtOnce = actAtOnce;
    if (e.key == "resume") read.resume = resume;
  }
  *out = std::move(read);
  return 0;
}

uint32_t LoadSettings(Settings* out, std::string* message) {
  return LoadSettingsFrom(SettingsPath(), out, message);
}

}  // namespace gravelock::lanserver
