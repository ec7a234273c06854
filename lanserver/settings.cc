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
  // The check functions here share one contract: an empty string accepts the value, other text is
  // the reason for refusing it and ends up in the message after "bad value for KEY, ". Length is
  // tested first because front() on an empty view is undefined.
  if (name.empty() || name.size() > 32) return "expected an account name of 1 to 32 characters";
  if (name.front() == '-') return "an account name cannot start with '-'";
  for (char c : name) {
    // The ranges are spelled out instead of using isalnum, so the locale has no say and the bytes
    // of a UTF-8 letter are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '$';
    if (!ok) return "an account name holds only letters, digits, '_', '-', '.' and '$'";
  }
  return {};
}

// The address to listen on: numeric, so no name lookup decides it.
std::string CheckNumericAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string value(text);
  // Sized for the larger of the two address forms. The parsed bytes are thrown away; just the
  // return code counts.
  unsigned char scratch[sizeof(in6_addr)];
  if (inet_pton(AF_INET, value.c_str(), scratch) == 1 ||
      inet_pton(AF_INET6, value.c_str(), scratch) == 1) {
    return {};
  }
  return "expected a numeric IPv4 or IPv6 address";
}

// A loopback address with its port: 127.x.y.z:PORT or [::1]:PORT.
std::string CheckLoopbackListen(std::string_view text) {
  const std::string value(text);
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9464"
  // splits into "[::1]" and "9464". Without a colon both parts stay empty and the port test below
  // refuses the value.
  const size_t colon = value.rfind(':');
  std::string host = colon == std::string::npos ? "" : value.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : value.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const char* why = "expected 127.0.0.1:PORT or [::1]:PORT (a loopback address)";
  // The order matters: std::stoul throws on text without digits, so it runs last, on one to five
  // digits. 70000 gets that far and is refused by the range; port 0 passes.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return why;
  }
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return {};
  // The brackets are required for IPv6: "::1:9464" would also split into "::1" and a port, but
  // could as well be read as one longer address. value is not empty here, because a port was found
  // in it.
  if (value.front() == '[' && inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
      IN6_IS_ADDR_LOOPBACK(&v6)) {
    return {};
  }
  return why;
}

// A source_allow entry: an address, a prefix ADDRESS/BITS, or local:NAME.
std::string CheckAllowEntry(std::string_view entry) {
  const std::string text(entry);
  const size_t slash = text.find('/');
  unsigned char scratch[sizeof(in6_addr)];
  // Without a slash, npos makes substr take the whole text.
  const std::string address = text.substr(0, slash);
  // The width of the address family, which is also the upper limit for BITS. 0 means the part
  // before the slash is no numeric address.
  int bits = 0;
  if (inet_pton(AF_INET, address.c_str(), scratch) == 1) {
    bits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), scratch) == 1) {
    bits = 128;
  }
  if (slash == std::string::npos) {
    // "local:" is six characters long, so a size above 6 means that a name follows it.
    if (bits != 0 || (text.rfind("local:", 0) == 0 && text.size() > 6)) return {};
    return "expected an address, a prefix ADDRESS/BITS or local:NAME";
  }
  const std::string count = text.substr(slash + 1);
  if (bits == 0 || count.empty() || count.size() > 3 ||
      count.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(count.c_str()) > bits) {
    return "expected a prefix ADDRESS/BITS with BITS up to 32 (IPv4) or 128 (IPv6)";
  }
  return {};
}

// A controller's journal: NAME=/absolute/path, NAME a host name.
std::string CheckControllerJournal(std::string_view item) {
  const size_t eq = item.find('=');
  // The first '=' ends the name, so eq is also the name's length, and the path may hold further
  // '=' signs.
  if (eq == std::string_view::npos || eq == 0 || eq > 15) {
    return "expected NAME=PATH with a controller name of 1 to 15 characters";
  }
  for (char c : item.substr(0, eq)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "a controller name holds only letters, digits and '-'";
  }
  // The size test must come first: in "DC1=" nothing follows the '=' that could be indexed.
  if (eq + 1 >= item.size() || item[eq + 1] != '/') return "expected an absolute path after '='";
  return {};
}

// rfind with position 0 matches at the very start or not at all, so this is a prefix test. It is
// case-sensitive and does not look at what follows the scheme.
std::string CheckLdapUri(std::string_view uri) {
  if (uri.rfind("ldap://", 0) != 0 && uri.rfind("ldaps://", 0) != 0) {
    return "expected an ldap:// or ldaps:// URI";
  }
  return {};
}

// A group's sAMAccountName: printable, blanks allowed inside.
std::string CheckGroupName(std::string_view name) {
  if (name.empty() || name.size() > 64) return "expected a group name of 1 to 64 characters";
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters;
    // the cast lets UTF-8 names through.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      return "a group name holds no control character, '\"' or '\\'";
    }
  }
  return {};
}

}  // namespace

std::string SettingsPath() {
  // Read at each call and returned as a copy, so a later change of the environment cannot alter a
  // path already handed out.
  const char* env = std::getenv("GRAVELOCK_CONFIG");
  if (env != nullptr && env[0] != '\0') return env;
  return kDefaultSettingsPath;
}

// The schema is given pointers into *s and to the two flags and writes through them in Apply, so
// these targets must outlive that call. The flags do not go straight into *s because their
// defaults depend on the backend, which is known only once the whole file is read.
void DescribeSettings(platform::ConfigSchema* schema, Settings* s, bool* actAtOnceGiven,
                      bool* resumeGiven) {
  HostSettings& h = s->host;
  SambaSettings& b = s->samba;
  schema->Choice("backend", &s->backend, {"embedded", "host", "samba"})
      .Flag("act_at_once", actAtOnceGiven)
      .Flag("resume", resumeGiven)
      .Choice("audit_source", &h.auditSource, {"journal", "file", "pam"})
      .Path("audit_log", &h.auditLog)
      .Path("journal_directory", &h.journalDirectory)
      .Text("admin_group", &h.adminGroup, CheckAccountName)
      .List("never_lock", &h.neverLock, CheckAccountName)
      .Path("state_directory", &h.stateDirectory)
      .Choice("lock_method", &h.lockMethod, {"full", "password"})
      .Number("source_limit", &h.sourceLimit, 0, 1000)
      .List("source_allow", &h.sourceAllow, CheckAllowEntry)
      .Number("familiar_days", &h.familiarDays, 1, 3650)
      .Choice("lock_scope", &h.lockScope, {"account", "unfamiliar"})
      .List("samba_journals", &b.journals, CheckControllerJournal)
      .Text("samba_ldap_uri", &b.ldapUri, CheckLdapUri)
      .Text("samba_base_dn", &b.baseDn)
      .Text("samba_realm", &b.realm)
      .Text("samba_domain", &b.domain)
      .Path("samba_keytab", &b.keytab)
      .Path("samba_ca_file", &b.caFile)
      .Text("samba_admin_group", &b.adminGroup, CheckGroupName)
      .List("samba_never_lock", &b.neverLock, CheckAccountName)
      .Path("samba_state_directory", &b.stateDirectory)
      .Text("remote_listen", &s->remote.listen, CheckNumericAddress)
      .Number("remote_port", &s->remote.port, 0, 65535)
      .Path("remote_certificate", &s->remote.certificate)
      .Path("remote_key", &s->remote.key)
      .Path("remote_client_ca", &s->remote.clientCa)
      .Path("remote_crl", &s->remote.crl)
      .Path("metrics_file", &s->report.metricsFile)
      .Text("metrics_listen", &s->report.metricsListen, CheckLoopbackListen)
      .Path("notify_command", &s->report.notifyCommand)
      .Number("notify_timeout", &s->report.notifyTimeout, 1, 3600)
      .Number("notify_queue", &s->report.notifyQueue, 1, 10000);
}

uint32_t LoadSettingsFrom(const std::string& path, Settings* out, std::string* message) {
  *out = Settings{};
  out->path = path;
  std::vector<platform::ConfigEntry> entries;
  platform::ConfigError error;
  uint32_t rc = platform::ReadConfigFile(path, &entries, &error);
  // A missing file is no error: *out already holds the defaults and the path looked for, and
  // *message is left alone.
  if (rc == platform::ERROR_FILE_NOT_FOUND) return 0;
  // The file is applied to a separate object, so one that fails halfway leaves no mix of values in
  // *out.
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
  // Rules that span several keys wait until the entries are applied, because keys may come in
  // either order. Their messages name no line, as a missing key has none. remote_crl stays
  // optional.
  if (r.enabled() && (r.certificate.empty() || r.key.empty() || r.clientCa.empty())) {
    if (message) {
      *message = "settings file " + path +
                 ": remote_listen needs remote_certificate, remote_key and remote_client_ca";
    }
    return platform::ERROR_INVALID_DATA;
  }
  const SambaSettings& b = read.samba;
  if (read.backend == "samba" && (b.journals.empty() || b.ldapUri.empty() || b.baseDn.empty() ||
                                  b.realm.empty() || b.domain.empty())) {
    if (message) {
      *message = "settings file " + path +
                 ": backend = samba needs samba_journals, samba_ldap_uri, samba_base_dn, "
                 "samba_realm and samba_domain";
    }
    return platform::ERROR_INVALID_DATA;
  }
  // Backends over real accounts act at once and resume by default: a
  // real account must never stay locked because the service restarted.
  read.actAtOnce = read.backend == "host" || read.backend == "samba";
  read.resume = read.backend == "host" || read.backend == "samba";
  // The bool alone cannot tell "no" from an absent key, so the entries are searched for the key
  // itself. With backend = host and resume = no, the default true is replaced by false; without
  // the resume line it stays true.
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
