// The commands of domainctl.
#include "lanserver/embedded/domainctl.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lanserver/embedded/embedded_domain.h"
#include "lanserver/records.h"
#include "platform/log_escape.h"
#include "platform/rundir.h"
#include "platform/time_text.h"

namespace gravelock::lanserver {
namespace {

// Runs one domainctl command against the embedded domain store and leaves its text in two strings
// for the caller to print. RunDomainctl picks the Command method by the first argument. That
// method checks its arguments before it touches the store, so a usage error changes nothing, then
// makes the domain call and turns its code into an exit code. The helpers write the error text and
// return the exit code together, so a nonzero result passed up means the message is already
// written. Only init creates a store; the other commands need one that opens.
constexpr const char* kSystemStore = "/var/lib/gravelock/domain.db";

// The limits in this text are plain words, while the checks use kMaxUserName, kMaxComputerName,
// kMaxDomainName and kMinAuditMax. A change to one of those must be made here too.
const char kUsage[] =
    "Usage: domainctl COMMAND [ARGUMENTS]\n"
    "Administers the embedded LAN Server domain of Gravelock.\n"
    "\n"
    "  init [--name DOMAIN] [--dc NAME] [--force]\n"
    "      create the domain store; the user running this becomes an administrator.\n"
    "      Defaults: domain DOMAIN, controller \\\\<this computer>. --force replaces\n"
    "      an existing store.\n"
    "  user add NAME [--priv guest|user|admin] [--disabled]\n"
    "  user del NAME | user disable NAME | user enable NAME | user show NAME\n"
    "  user list\n"
    "  audit fail USER [--from COMPUTER] [--time T]    append a bad-password entry (type 3)\n"
    "  audit logon USER [--from COMPUTER] [--time T]   append a logon entry (type 14)\n"
    "  audit add --type N [--user U] [--from C] [--time T]\n"
    "      --from defaults to this computer (fail, logon); --time, seconds since 1970,\n"
    "      to now.\n"
    "  audit list [--limit N]   entries, last appended first: time type user computer\n"
    "  audit clear\n"
    "  audit max [N]            show, or set, the most entries the trail keeps\n"
    "                           (default 1000000, at least 1000); the oldest go first\n"
    "  alerts [--clear]         raised alerts, oldest first, tab-separated, each\n"
    "                           starting with its local time (ISO 8601); --clear\n"
    "                           removes the alerts it lists\n"
    "  check                    read the whole store and report any damage (opening\n"
    "                           checks only what costs the same at any size)\n"
    "\n"
    "The store is $GRAVELOCK_DOMAIN, else /var/lib/gravelock/domain.db when it exists,\n"
    "else $XDG_DATA_HOME/gravelock/domain.db (~/.local/share/gravelock/domain.db).\n"
    "User names have at most 20 characters, computer and domain names at most 15.\n"
    "Exit codes: 0 done, 1 failed (no store, unknown user, ...), 2 usage error.\n";

// One command's reading of its arguments.
struct Args {
  std::vector<std::string> positional;
  // The keys keep their leading dashes, as in "--from".
  std::map<std::string, std::string> values;  // option -> value ("" for flags)
  bool Has(const std::string& option) const { return values.count(option) != 0; }
  // Null means the option was not given; an option given with an empty value yields a pointer to
  // an empty string. The pointer leads into the map, so it must not outlive this Args.
  const std::string* Get(const std::string& option) const {
    auto it = values.find(option);
    return it == values.end() ? nullptr : &it->second;
  }
};

struct Option {
  const char* name;
  bool takesValue;
};

// Keeps a reference to the context and pointers to the two strings, so all three must outlive it.
// The strings are only added to, never cleared.
class Command {
 public:
  Command(const DomainctlContext& context, std::string* out, std::string* err)
      : context_(context), out_(out), err_(err) {}

  int Usage(const std::string& problem) {
    *err_ += "domainctl: " + problem + "\nTry 'domainctl --help'.\n";
    return kDomainctlUsage;
  }
  int Failed(const std::string& problem) {
    *err_ += "domainctl: " + problem + "\n";
    return kDomainctlFailed;
  }
  void Line(const std::string& text) { *out_ += text + "\n"; }

  // Reads args[first...] against the options; exactly `count` positional
  // arguments. Returns 0 or the usage exit code.
  int Parse(const std::vector<std::string>& args, size_t first,
            std::initializer_list<Option> options, size_t count, const char* what, Args* parsed) {
    for (size_t i = first; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Splits off what is not a long option. "-" and "-x" are refused, so a name that starts with
      // a dash cannot be given as a plain argument. An empty argument counts as positional and is
      // turned down later by CheckName.
      if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
        if (!a.empty() && a[0] == '-') return Usage("unknown option " + a);
        parsed->positional.push_back(a);
        continue;
      }
      std::string name = a, value;
      bool inlineValue = false;
      // Splits at the first equals sign only: "--user=a=b" gives the name "--user" and the value
      // "a=b".
      if (size_t eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inlineValue = true;
      }
      const Option* match = nullptr;
      for (const Option& o : options) {
        if (name == o.name) match = &o;
      }
      if (match == nullptr) return Usage("unknown option " + name + " for " + what);
      if (parsed->Has(name)) return Usage("option " + name + " given twice");
      if (match->takesValue && !inlineValue) {
        if (i + 1 >= args.size()) return Usage("option " + name + " needs a value");
        // The next argument is the value whatever it looks like, so "--user --from" makes "--from"
        // the user. Moving i on keeps it from being read again as an option.
        value = args[++i];
      } else if (!match->takesValue && inlineValue) {
        return Usage("option " + name + " takes no value");
      }
      parsed->values[name] = value;
    }
    // After these two checks there are exactly count positional arguments, so callers may index
    // positional[0] without a test of their own.
    if (parsed->positional.size() < count)
      return Usage(std::string("missing argument for ") + what);
    if (parsed->positional.size() > count) {
      return Usage("unexpected argument " + parsed->positional[count]);
    }
    return 0;
  }

  // The limit is measured in bytes, so a UTF-8 name with accented letters reaches it sooner than
  // its letters suggest.
  int CheckName(const std::string& name, size_t max, const char* what) {
    if (name.empty()) return Usage(std::string("empty ") + what);
    if (name.size() > max) {
      return Usage(std::string(what) + " " + Escape(name) + " is longer than " +
                   std::to_string(max) + " characters");
    }
    return 0;
  }

  // Decimal number in [0, max].
  int Number(const std::string& text, uint64_t max, const char* what, uint64_t* value) {
    // At most ten digits are let in, so v stays at or below 9999999999 and cannot overflow 64 bits
    // before it is compared with max. Leading zeros count as digits too. For a time, 4294967296
    // passes here but fails against max. *value is written only on success, so a caller's default
    // survives a refusal.
    if (text.empty() || text.size() > 10) return Usage(std::string("bad ") + what + ": " + text);
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return Usage(std::string("bad ") + what + ": " + Escape(text));
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return Usage(std::string("bad ") + what + ": " + text);
    *value = v;
    return 0;
  }

  int OpenStore(std::unique_ptr<EmbeddedDomain>* domain) {
    std::string message;
    if (EmbeddedDomain::Open(context_.storePath, domain, &message) != 0) {
      return Failed(message);
    }
    return 0;
  }

  // Names may hold anything an attacker chose; output stays one line per
  // record. What the service's log escapes (controls, C1 controls, bytes
  // that are not UTF-8, bidirectional controls, line and paragraph
  // separators) is \xNN here too, and a backslash is \\, so the text reads
  // back to exactly one name. blanks: a blank is \x20 as well, for the
  // listings whose fields are separated by blanks.
  static std::string Escape(std::string_view text, bool blanks = false) {
    // Backslashes are doubled before EscapeForLog runs, so the ones it adds for its own escapes
    // are not doubled as well. With blanks set, the name a b\c comes out as a\x20b\\c.
    std::string plain;
    for (char c : text) {
      if (c == '\\') {
        plain += "\\\\";
      } else if (c == ' ' && blanks) {
        plain += "\\x20";
      } else {
        plain += c;
      }
    }
    // The buffer is sized from the length of the text alone; n is what was really written and sets
    // the length of the result.
    std::vector<char> out(platform::EscapedSize(plain.size()));
    const size_t n = platform::EscapeForLog(plain, out.data(), out.size());
    return std::string(out.data(), n);
  }
  // A field of a blank-separated listing: one word, and "-" only for a
  // field that is absent (a name that is "-" itself is \x2D).
  static std::string Field(const std::optional<std::string>& text) {
    if (!text) return "-";
    if (*text == "-") return "\\x2D";
    return Escape(*text, /*blanks=*/true);
  }

  int Init(const std::vector<std::string>& args);
  int User(const std::vector<std::string>& args);
  int Audit(const std::vector<std::string>& args);
  int AuditList(const std::vector<std::string>& args);
  int AuditMax(const std::vector<std::string>& args);
  int AuditClear(const std::vector<std::string>& args);
  int AuditAppend(const std::vector<std::string>& args);
  int Alerts(const std::vector<std::string>& args);
  int Check(const std::vector<std::string>& args);

 private:
  const DomainctlContext& context_;
  std::string* out_;
  std::string* err_;
};

// A value other than guest or admin is shown as user, so the listing always has a word in this
// column.
const char* PrivilegeWord(uint16_t priv) {
  switch (priv) {
    case USER_PRIV_GUEST:
      return "guest";
    case USER_PRIV_ADMIN:
      return "admin";
    default:
      return "user";
  }
}

// Works on initPath, not on the storePath that OpenStore uses, because the store to be made need
// not be the one the other commands would find.
int Command::Init(const std::vector<std::string>& args) {
  Args a;
  if (int rc =
          Parse(args, 1, {{"--name", true}, {"--dc", true}, {"--force", false}}, 0, "init", &a)) {
    return rc;
  }
  std::string domain = a.Has("--name") ? *a.Get("--name") : EmbeddedDomain::kDefaultDomain;
  // Both "DC1" and "\\DC1" give DC1, as the pair is put back wherever the UNC form is shown. The
  // default, this computer's name, goes through the same length check as a name that was typed.
  std::string dc = a.Has("--dc") ? std::string(StripUnc(*a.Get("--dc"))) : context_.computerName;
  if (int rc = CheckName(domain, kMaxDomainName, "domain name")) return rc;
  if (int rc = CheckName(dc, kMaxComputerName, "controller name")) return rc;
  // Only the leading pair is the UNC form; no computer name holds a backslash.
  if (dc.find('\\') != std::string::npos) {
    return Usage("bad controller name " + Escape(*a.Get("--dc")));
  }
  // This name comes from the system and not from the command line, so a bad one is a failure (1)
  // and not a usage error (2). It is empty when main could not read it.
  if (context_.userName.empty() || context_.userName.size() > kMaxUserName) {
    return Failed("the user running domainctl (" + Escape(context_.userName) +
                  ") cannot be an account of the domain: user names have 1 to 20 characters");
  }
  std::unique_ptr<EmbeddedDomain> d;
  std::string message;
  if (EmbeddedDomain::Create(context_.initPath, domain, dc, a.Has("--force"), context_.userName, &d,
                             &message) != 0) {
    return Failed(message);
  }
  Line("created domain " + domain + " at " + context_.initPath + " (controller \\\\" + dc +
       ", administrator " + context_.userName + ")");
  return kDomainctlOk;
}

int Command::User(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("missing user command");
  const std::string& sub = args[1];
  Args a;
  std::unique_ptr<EmbeddedDomain> d;
  // Handled apart because it takes no name; the commands after it share one path that needs
  // exactly one.
  if (sub == "list") {
    if (int rc = Parse(args, 2, {}, 0, "user list", &a)) return rc;
    if (int rc = OpenStore(&d)) return rc;
    std::vector<EmbeddedDomain::Account> accounts;
    if (d->ListAccounts(&accounts) != 0) return Failed(d->lastError());
    for (const auto& acct : accounts) {
      Line(Field(acct.name) + " " + PrivilegeWord(acct.priv) + " " +
           ((acct.flags & UF_ACCOUNTDISABLE) ? "disabled" : "enabled"));
    }
    return kDomainctlOk;
  }
  bool add = sub == "add";
  // Unknown words are turned away here, so the last else of the chain below can only mean show.
  if (!add && sub != "del" && sub != "disable" && sub != "enable" && sub != "show") {
    return Usage("unknown user command " + Escape(sub));
  }
  // An initializer_list only points at its array. As named variables these two keep their arrays
  // until the method ends, so the one picked for Parse is still there while it reads.
  std::initializer_list<Option> addOptions = {{"--priv", true}, {"--disabled", false}};
  std::initializer_list<Option> none = {};
  std::string what = "user " + sub;
  if (int rc = Parse(args, 2, add ? addOptions : none, 1, what.c_str(), &a)) return rc;
  const std::string& name = a.positional[0];
  if (int rc = CheckName(name, kMaxUserName, "user name")) return rc;
  uint16_t priv = USER_PRIV_USER;
  // Only add accepts --priv, so for the other commands Get returns null and the default stays
  // unused.
  if (const std::string* p = a.Get("--priv")) {
    if (*p == "guest") {
      priv = USER_PRIV_GUEST;
    } else if (*p == "user") {
      priv = USER_PRIV_USER;
    } else if (*p == "admin") {
      priv = USER_PRIV_ADMIN;
    } else {
      return Usage("bad privilege " + Escape(*p) + " (guest, user or admin)");
    }
  }
  if (int rc = OpenStore(&d)) return rc;
  uint32_t rc = 0;
  if (add) {
    rc = d->AddAccount(name, priv, a.Has("--disabled") ? UF_ACCOUNTDISABLE : 0);
  } else if (sub == "del") {
    rc = d->DeleteAccount(name);
  } else if (sub == "disable") {
    // The disabled bit is the second argument here and the third for enable. The account's other
    // flags are neither read nor passed, so no earlier value can be written back over them.
    rc = d->UpdateAccountFlags(name, UF_ACCOUNTDISABLE, 0);
  } else if (sub == "enable") {
    rc = d->UpdateAccountFlags(name, 0, UF_ACCOUNTDISABLE);
  } else {
    EmbeddedDomain::Account acct;
    rc = d->GetAccount(name, &acct);
    if (rc == 0) {
      Line("name: " + Escape(acct.name));
      Line(std::string("privilege: ") + PrivilegeWord(acct.priv));
      Line(std::string("disabled: ") + ((acct.flags & UF_ACCOUNTDISABLE) ? "yes" : "no"));
    }
  }
  // These two codes get a sentence with the escaped name; for the rest the domain's own error text
  // is passed on.
  if (rc == NERR_UserNotFound) return Failed("no such user: " + Escape(name));
  if (rc == NERR_UserExists) return Failed("the user " + Escape(name) + " already exists");
  if (rc != 0) return Failed(d->lastError());
  return kDomainctlOk;
}

int Command::Audit(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("missing audit command");
  const std::string& sub = args[1];
  if (sub == "list") return AuditList(args);
  if (sub == "max") return AuditMax(args);
  if (sub == "clear") return AuditClear(args);
  if (sub == "add" || sub == "fail" || sub == "logon") return AuditAppend(args);
  return Usage("unknown audit command " + Escape(sub));
}

int Command::AuditList(const std::vector<std::string>& args) {
  Args a;
  if (int rc = Parse(args, 2, {{"--limit", true}}, 0, "audit list", &a)) return rc;
  // 0 stands for no --limit and goes to ListAudit as it is, which is why a typed 0 is refused
  // below and not taken for a missing option.
  uint64_t limit = 0;
  if (const std::string* l = a.Get("--limit")) {
    if (int rc = Number(*l, 0x7FFFFFFF, "limit", &limit)) return rc;
    if (limit == 0) return Usage("the limit is at least 1");
  }
  std::unique_ptr<EmbeddedDomain> d;
  if (int rc = OpenStore(&d)) return rc;
  std::vector<EmbeddedDomain::AuditRow> rows;
  if (d->ListAudit(static_cast<uint32_t>(limit), &rows) != 0) return Failed(d->lastError());
  for (const auto& row : rows) {
    // Field keeps each name to one word, so a line splits at its blanks into four parts, with "-"
    // where the entry has no user or computer.
    Line(std::to_string(row.time) + " " + std::to_string(row.type) + " " + Field(row.user) + " " +
         Field(row.computer));
  }
  return kDomainctlOk;
}

// "audit max" shows the trail's maximum; "audit max N" sets it. No
// options: one optional number.
int Command::AuditMax(const std::vector<std::string>& args) {
  // The count includes both command words: "audit max 5000" has three arguments. Parse wants a
  // fixed number of positional arguments, so the optional one is handled by hand.
  if (args.size() > 3) return Usage("unexpected argument " + Escape(args[3]));
  std::unique_ptr<EmbeddedDomain> d;
  if (args.size() == 3) {
    uint64_t max = 0;
    if (int rc = Number(args[2], EmbeddedDomain::kMaxAuditMax, "maximum", &max)) return rc;
    // Tested before the store is opened, so a number that is too small leaves the present maximum
    // alone.
    if (max < EmbeddedDomain::kMinAuditMax) {
      return Usage("the trail keeps at least " + std::to_string(EmbeddedDomain::kMinAuditMax) +
                   " entries");
    }
    if (int rc = OpenStore(&d)) return rc;
    if (d->SetAuditMax(static_cast<uint32_t>(max)) != 0) return Failed(d->lastError());
    return kDomainctlOk;
  }
  if (int rc = OpenStore(&d)) return rc;
  uint32_t max = 0;
  if (d->GetAuditMax(&max) != 0) return Failed(d->lastError());
  // A stored maximum of 0 is shown as "none"; it cannot be set from here because of the lower
  // limit above.
  Line(max == 0 ? std::string("none") : std::to_string(max));
  return kDomainctlOk;
}

int Command::AuditClear(const std::vector<std::string>& args) {
  Args a;
  if (int rc = Parse(args, 2, {}, 0, "audit clear", &a)) return rc;
  std::unique_ptr<EmbeddedDomain> d;
  if (int rc = OpenStore(&d)) return rc;
  if (d->ClearAudit() != 0) return Failed(d->lastError());
  return kDomainctlOk;
}

// "audit add --type N [--user U] [--from C]" appends any entry; "audit
// fail USER" and "audit logon USER" a bad password or a logon, from this
// computer unless --from names another. --time defaults to now.
int Command::AuditAppend(const std::vector<std::string>& args) {
  const std::string& sub = args[1];
  const bool generic = sub == "add";
  const std::string what = "audit " + sub;
  Args a;
  // add names everything through options and takes no positional argument, while fail and logon
  // take exactly one, the user, and refuse --type and --user.
  int rc = generic ? Parse(args, 2,
                           {{"--type", true}, {"--user", true}, {"--from", true}, {"--time", true}},
                           0, what.c_str(), &a)
                   : Parse(args, 2, {{"--from", true}, {"--time", true}}, 1, what.c_str(), &a);
  if (rc != 0) return rc;
  // For add this is only a placeholder: --type is required there and replaces it.
  uint64_t type = sub == "fail" ? AE_BADPW : AE_LOGON;
  // Absent and empty are kept apart. "audit add --type 3" leaves both unset and passes null
  // pointers to AppendAudit, while "--user=" sets an empty name, which CheckName refuses.
  std::optional<std::string> user, computer;
  if (generic) {
    const std::string* t = a.Get("--type");
    if (t == nullptr) return Usage("audit add needs --type N");
    if (int r = Number(*t, 0xFFFF, "type", &type)) return r;
    if (const std::string* u = a.Get("--user")) user = *u;
    if (const std::string* c = a.Get("--from")) computer = *c;
  } else {
    user = a.positional[0];
    computer = a.Has("--from") ? *a.Get("--from") : context_.computerName;
  }
  if (user) {
    if (int r = CheckName(*user, kMaxUserName, "user name")) return r;
  }
  if (computer) {
    if (int r = CheckName(*computer, kMaxComputerName, "computer name")) return r;
  }
  uint64_t time = context_.now;
  if (const std::string* t = a.Get("--time")) {
    // The bound is the largest 32-bit value, 4294967295, and the type was held to 65535, so the
    // casts in the AppendAudit call lose nothing. The context's own time already has 32 bits.
    if (int r = Number(*t, 0xFFFFFFFF, "time", &time)) return r;
  }
  std::unique_ptr<EmbeddedDomain> d;
  if (int r = OpenStore(&d)) return r;
  if (d->AppendAudit(static_cast<uint32_t>(time), static_cast<uint16_t>(type),
                     user ? user->c_str() : nullptr, computer ? computer->c_str() : nullptr) != 0) {
    return Failed(d->lastError());
  }
  return kDomainctlOk;
}

int Command::Check(const std::vector<std::string>& args) {
  Args a;
  if (int rc = Parse(args, 1, {}, 0, "check", &a)) return rc;
  std::unique_ptr<EmbeddedDomain> d;
  if (int rc = OpenStore(&d)) return rc;
  std::vector<std::string> problems;
  // The findings go to the output and the closing sentence to the errors, so a script can collect
  // the list and still get exit code 1.
  if (d->FullCheck(&problems) != 0) {
    for (const std::string& p : problems) Line(Escape(p));
    return Failed(d->lastError());
  }
  Line("the domain store " + context_.storePath + " is sound");
  return kDomainctlOk;
}

int Command::Alerts(const std::vector<std::string>& args) {
  Args a;
  if (int rc = Parse(args, 1, {{"--clear", false}}, 0, "alerts", &a)) return rc;
  std::unique_ptr<EmbeddedDomain> d;
  if (int rc = OpenStore(&d)) return rc;
  std::vector<EmbeddedDomain::AlertRow> rows;
  // Taking is one call that lists and removes. A listing followed by a separate clear could drop
  // an alert raised between the two without showing it.
  uint32_t rc = a.Has("--clear") ? d->TakeAlerts(&rows) : d->ListAlerts(&rows);
  if (rc != 0) return Failed(d->lastError());
  for (const auto& row : rows) {
    AlertFields f;
    DecodeAlert(row.record.data(), static_cast<uint32_t>(row.record.size()), &f);
    // One byte more than the text, for the null that ends it; the string built from it below stops
    // there.
    char when[platform::kIsoTimeLength + 1];
    platform::FormatIsoLocalTime(f.time, when);
    // Fields are parted by tabs, and Escape turns a tab inside a field into an escape, so the
    // columns hold. Blanks stay readable, since nothing is split at them. The line grows by one
    // column for each string of the alert.
    std::string line = std::string(when) + "\t" + Escape(f.event) + "\t" + Escape(f.service) +
                       "\t" + std::to_string(f.messageNumber);
    for (const std::string& s : f.strings) {
      line += '\t';
      line += Escape(s);
    }
    Line(line);
  }
  return kDomainctlOk;
}

}  // namespace

// Settles where init puts the store. An empty variable counts as unset. Root gets the system path
// even when no store is there yet, whereas the usual lookup takes that path only once it exists,
// so the first init could not get there by itself.
std::string DomainctlInitPath() {
  const char* env = getenv("GRAVELOCK_DOMAIN");
  if (env != nullptr && env[0] != 0) return env;
  if (geteuid() == 0) return kSystemStore;
  return platform::DomainStorePath();
}

const char* DomainctlUsage() { return kUsage; }

int RunDomainctl(const std::vector<std::string>& args, const DomainctlContext& context,
                 std::string* out, std::string* err) {
  // Looked for among all arguments before anything is parsed, so "user add --help" prints the
  // usage and exits with 0, even where --help stands in the place of an option's value.
  for (const std::string& a : args) {
    if (a == "--help") {
      *out += kUsage;
      return kDomainctlOk;
    }
  }
  // Made before the test for an empty list, because Usage needs it to write the message; args[0]
  // is read only after that test.
  Command command(context, out, err);
  if (args.empty()) return command.Usage("missing command");
  const std::string& verb = args[0];
  if (verb == "init") return command.Init(args);
  if (verb == "user") return command.User(args);
  if (verb == "audit") return command.Audit(args);
  if (verb == "alerts") return command.Alerts(args);
  if (verb == "check") return command.Check(args);
  return command.Usage("unknown command " + Command::Escape(verb));
}

}  // namespace gravelock::lanserver
