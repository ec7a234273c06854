// The programs' settings file: which LAN Server backend they use and that
// backend's settings. /etc/gravelock/gravelock.conf, or the file named by
// $GRAVELOCK_CONFIG. Without a file every program uses the embedded domain
// with its usual timing.
//
// Adding a key: one line in DescribeSettings (settings.cc) with its
// target field here, its commented line with the default in
// packaging/gravelock.conf and its item in packaging/man/gravelock.conf.5
// (packaging_test fails without those two); HACKING.md lists the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/config_file.h"

namespace gravelock::lanserver {

constexpr const char kDefaultSettingsPath[] = "/etc/gravelock/gravelock.conf";

// What the host backend needs (keys of the same names in the file).
struct HostSettings {
  // audit_source: journal, file, or pam (only what the PAM module
  // reports; sshd's messages are not read)
  std::string auditSource = "journal";
  std::string auditLog = "/var/log/auth.log";     // audit_log: the text log (file source)
  std::string journalDirectory;                   // journal_directory: empty = the system journal
  std::string adminGroup = "sudo";                // admin_group
  std::vector<std::string> neverLock = {"root"};  // never_lock
  std::string stateDirectory = "/var/lib/gravelock/host";  // state_directory
  std::string lockMethod = "password";  // lock_method: password (keys go on) or full
  // source_limit: a source that fails for this many distinct names within
  // the reset time is refused by the PAM module for every account for the
  // forgive time; 0: never. source_allow: addresses, prefixes
  // (ADDRESS/BITS) or local:NAME sources never blocked.
  uint32_t sourceLimit = 10;
  std::vector<std::string> sourceAllow;
  // familiar_days: how long a source an account logged on from through
  // the PAM module stays familiar to it.
  uint32_t familiarDays = 30;
  // lock_scope: account (the whole account is locked at the limit) or
  // unfamiliar (failures from sources not familiar to the account lock out
  // only unfamiliar sources, through the PAM module).
  std::string lockScope = "account";
};

// What the Samba backend needs (keys samba_*).
struct SambaSettings {
  // samba_journals: NAME=PATH for each controller: its events come only
  // from the journal file (or directory) named, as NAME's.
  std::vector<std::string> journals;
  std::string ldapUri;  // samba_ldap_uri: the controller that takes changes (ldap:// or ldaps://)
  std::string baseDn;   // samba_base_dn
  std::string realm;    // samba_realm: the Kerberos realm ("name@realm" names)
  std::string domain;   // samba_domain: the NetBIOS domain name
  std::string keytab;   // samba_keytab: the service's own keytab (GSSAPI)
  std::string caFile;   // samba_ca_file: the CA of an ldaps:// controller's certificate
  std::string adminGroup = "Domain Admins";                 // samba_admin_group
  std::vector<std::string> neverLock;                       // samba_never_lock
  std::string stateDirectory = "/var/lib/gravelock/samba";  // samba_state_directory
};

// The management pipe over the network (TLS). The service listens only
// when remote_listen is set; then the certificate, its key and the client
// CA must be set too.
struct RemoteSettings {
  std::string listen;       // remote_listen: numeric address; empty = no listening
  uint32_t port = 4652;     // remote_port; 0: any free port (the start line names it)
  std::string certificate;  // remote_certificate: the service's certificate (PEM)
  std::string key;          // remote_key: its private key, mode 0600
  std::string clientCa;     // remote_client_ca: the CA that issues client certificates
  std::string crl;          // remote_crl: the CA's revocation list (PEM); empty = none
  bool enabled() const { return !listen.empty(); }
};

// Telling others: the figures for a monitoring system and a program run
// for each account change.
struct ReportSettings {
  // metrics_file: the Prometheus text file (node_exporter's textfile
  // collector reads *.prom), written after each audit pass; empty = none.
  std::string metricsFile;
  // metrics_listen: the same figures over HTTP at /metrics, on a loopback
  // address and port ("127.0.0.1:9464", "[::1]:9464"; port 0: any free);
  // empty = none.
  std::string metricsListen;
  // notify_command: run with no shell for each disable and enable, the
  // event in GRAVELOCK_* variables and as a JSON line on its input; empty
  // = none.
  std::string notifyCommand;
  uint32_t notifyTimeout = 30;  // notify_timeout: seconds a run may take
  uint32_t notifyQueue = 64;    // notify_queue: events waiting at most
};

struct Settings {
  std::string path;  // the file read, or the one looked for
  bool fromFile = false;
  std::string backend = "embedded";  // backend: embedded, host or samba
  // act_at_once: run an audit pass as soon as the backend signals new
  // events (at most one per 100 ms). On by default for the host backend,
  // off for the embedded domain.
  bool actAtOnce = false;
  // resume: the monitor service keeps its state (watch table, counters,
  // place in the trail) in a state file and goes on from it after a stop
  // or a crash. On by default for the host backend, which must never
  // leave a real account locked; off for the embedded domain, and always
  // off without a settings file.
  bool resume = false;
  HostSettings host;
  SambaSettings samba;
  RemoteSettings remote;
  ReportSettings report;
};

// $GRAVELOCK_CONFIG when set and not empty, else kDefaultSettingsPath.
std::string SettingsPath();

// Describes every key of the file into schema, with its target in *s.
// actAtOnceGiven and resumeGiven receive the act_at_once and resume
// values when the keys are present.
void DescribeSettings(platform::ConfigSchema* schema, Settings* s, bool* actAtOnceGiven,
                      bool* resumeGiven);

// Reads the settings from path. No file: 0 with the defaults (fromFile
// false). A bad file: 13 (unreadable: 5) with *message naming the file,
// the line and the value; *out then holds the defaults and must not be
// used to pick a backend.
[[nodiscard]] uint32_t LoadSettingsFrom(const std::string& path, Settings* out,
                                        std::string* message);
[[nodiscard]] uint32_t LoadSettings(Settings* out, std::string* message);

}  // namespace gravelock::lanserver
