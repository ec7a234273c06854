// The settings file's keys and their defaults (see settings.h).
#include "lanserver/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

// The address to listen on: numeric, so no name lookup decides it.
std::string CheckNumericAddress(std::string_view text) {
  const std::string value(text);
  unsigned char scratch[sizeof(in6_addr)];
  if (inet_pton(AF_INET, value.c_str(), scratch) == 1 ||
      inet_pton(AF_INET6, value.c_str(), scratch) == 1) {
    return {};
  }
  return "expected a numeric IPv4 or IPv6 address";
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
      .Path("state_directory", &h.stateDirectory)
      .Text("remote_listen", &s->remote.listen, CheckNumericAddress)
      .Number("remote_port", &s->remote.port, 0, 65535)
      .Path("remote_certificate", &s->remote.certificate)
      .Path("remote_key", &s->remote.key)
      .Path("remote_client_ca", &s->remote.clientCa)
      .Path("remote_crl", &s->remote.crl);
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
  const RemoteSettings& r = read.remote;
  if (r.enabled() && (r.certificate.empty() || r.key.empty() || r.clientCa.empty())) {
    if (message) {
      *message = "settings file " + path +
                 ": remote_listen needs remote_certificate, remote_key and remote_client_ca";
    }
    return platform::ERROR_INVALID_DATA;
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
