// The system's accounts for the host backend (see host_accounts.h).
#include "lanserver/host/host_accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lanserver/lanserver.h"
#include "platform/ascii.h"

// Looks an account up in the local passwd, shadow and group files first, goes to NSS for names
// those files lack, and changes accounts by running usermod as a child process. A lookup refreshes
// the parsed files, picks one entry, then adds its shadow state and whether it is an
// administrator; the fresh variant reads the shadow part once more. The free functions hold the
// rules for uids, shells and expiry days and keep no state. Between calls the class carries the
// parsed files and a uid limit that is read on first use.
extern char** environ;

namespace gravelock::lanserver {
namespace {

constexpr const char kLoginDefs[] = "/etc/login.defs";
constexpr const char kUsermod[] = "/usr/sbin/usermod";

// Runs a program with a fixed argument vector (no shell) and a clean
// environment; 0 when it exited 0.
uint32_t RunTool(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which is taken by value and so outlives the spawn.
  // The null at the end is what posix_spawn stops at.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang[] = "LC_ALL=C";
  char* env[] = {path, lang, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return NERR_InternalError;
  int status = 0;
  // A signal can interrupt the wait while the tool still runs, so EINTR waits again; returning
  // then would report a result nobody has yet and leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return NERR_InternalError;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? NERR_Success : NERR_InternalError;
}

}  // namespace

std::string ShadowDayText(int64_t day) {
  // Midnight UTC of that day, broken down by gmtime_r so that the local time zone cannot move the
  // date: day 1 is 86400 seconds and gives "1970-01-02".
  const time_t t = static_cast<time_t>(day) * 86400;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

namespace {

class SystemHostAccounts final : public HostAccounts {
 public:
  // The group name is copied into adminGroup_ before it is moved into files_. Members are
  // initialised in the order they are declared, so adminGroup_ must stay declared ahead of files_.
  SystemHostAccounts(std::string adminGroup, AccountFilePaths files)
      : adminGroup_(adminGroup), files_(std::move(files), std::move(adminGroup)) {}

  uint32_t Find(std::string_view name, HostAccount* out) override {
    *out = HostAccount{};
    // getpwnam_r takes a C string and would stop at an embedded NUL, so "root" followed by a NUL
    // and more text would be found as root.
    if (name.empty() || name.find('\0') != std::string_view::npos) return NERR_UserNotFound;
    files_.Refresh();
    // LAN Server names ignore case; without an exact local name, take the
    // one local account that matches so, when there is exactly one.
    const PasswdEntry* local = files_.Local(name);
    if (local == nullptr) local = files_.LocalIgnoringCase(name);
    if (local == nullptr) return FindElsewhere(std::string(name), out);
    out->name = local->name;
    out->uid = local->uid;
    out->local = true;
    if (const std::optional<ShadowState> state = files_.Shadow(local->name)) {
      out->locked = state->locked;
      out->expire = state->expire < 0 ? kNoExpiry : state->expire;
    }
    out->admin = local->uid == 0 || InGroup(local->gid, local->name);
    return NERR_Success;
  }

  uint32_t FindFresh(std::string_view name, HostAccount* out) override {
    const uint32_t rc = Find(name, out);
    if (rc != NERR_Success || !out->local) return rc;
    // Asked for by the spelling Find settled on, not the caller's. Without a shadow state the
    // account counts as unlocked and without expiry, whatever Find had filled in.
    const std::optional<ShadowState> state = files_.ShadowAfresh(out->name);
    out->locked = state && state->locked;
    out->expire = state && state->expire >= 0 ? state->expire : kNoExpiry;
    return rc;
  }

  uint32_t Change(const std::string& name, const AccountChange& change) override {
    if (change.empty()) return NERR_Success;
    std::vector<std::string> args = {kUsermod};
    if (change.lock) args.emplace_back("-L");
    if (change.unlock) args.emplace_back("-U");
    if (change.expire) {
      args.emplace_back("-e");
      // kNoExpiry is no date; it goes to usermod as an empty argument to -e, which removes the
      // expiry.
      args.push_back(*change.expire == kNoExpiry ? std::string() : ShadowDayText(*change.expire));
    }
    // Ends the options, so a name that begins with a dash is still taken as a name.
    args.emplace_back("--");
    args.push_back(name);
    return RunTool(std::move(args));
  }

  std::vector<std::string> LocalNames() override {
    files_.Refresh();
    std::vector<std::string> names;
    for (const PasswdEntry& e : files_.local()) names.push_back(e.name);
    return names;
  }

  int64_t Today() override { return static_cast<int64_t>(std::time(nullptr)) / 86400; }

  bool IsSystem(const std::string& name) override {
    // Zero means not read yet. UidMinOf never returns 0, so the file is read once; if it cannot be
    // opened the text is empty and the limit becomes 1000.
    if (uidMin_ == 0) {
      std::ifstream in(kLoginDefs);
      uidMin_ = UidMinOf(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return false;
    }
    return IsSystemAccount(pw.pw_uid, pw.pw_shell != nullptr ? pw.pw_shell : "", uidMin_);
  }

 private:
  // An account only NSS knows (a directory's); never local.
  uint32_t FindElsewhere(const std::string& name, HostAccount* out) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return NERR_UserNotFound;
    }
    // The strings of pw lie in buf and are copied out before it goes. The fields not set here keep
    // the defaults Find gave them: not local, not locked, no expiry.
    out->name = pw.pw_name;
    out->uid = pw.pw_uid;
    out->admin = pw.pw_uid == 0 || InGroup(pw.pw_gid, pw.pw_name);
    return NERR_Success;
  }

  // The administrators' group from the group file, else through NSS.
  bool InGroup(gid_t gid, std::string_view name) {
    // An entry in the group file decides alone, and NSS is not asked then. The gid is compared as
    // well because a user's primary group need not list that user as a member.
    if (const GroupEntry* g = files_.Group()) {
      if (gid == g->gid) return true;
      for (const std::string& m : g->members) {
        if (m == name) return true;
      }
      return false;
    }
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(65536);
    if (getgrnam_r(adminGroup_.c_str(), &gr, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr) {
      return false;
    }
    if (gid == gr.gr_gid) return true;
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
      if (std::string_view(*m) == name) return true;
    }
    return false;
  }

  std::string adminGroup_;
  AccountFiles files_;
  uint32_t uidMin_ = 0;  // read once, when first needed
};

}  // namespace

uint32_t UidMinOf(std::string_view loginDefs) {
  std::istringstream in{std::string(loginDefs)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "UID_MIN") continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(value.c_str(), &end, 0);
    // Rejects trailing characters, zero and values over 32 bits, and goes on to later lines, so
    // the first usable UID_MIN wins. Base 0 above lets "0x3e8" stand for 1000.
    if (end != value.c_str() && *end == '\0' && v > 0 && v <= UINT32_MAX) {
      return static_cast<uint32_t>(v);
    }
  }
  return 1000;
}

bool IsSystemAccount(uint32_t uid, std::string_view shell, uint32_t uidMin) {
  // Only the last path component counts, so "/usr/sbin/nologin" and "/sbin/nologin" are the same.
  // A uid equal to uidMin is already a person's.
  const size_t slash = shell.rfind('/');
  const std::string_view program =
      slash == std::string_view::npos ? shell : shell.substr(slash + 1);
  return uid < uidMin || program == "nologin";
}

bool IsDisabledState(const HostAccount& a, int64_t today) {
  // The expiry day itself counts as expired. kNoExpiry needs its own test, since every day number
  // is greater than -1.
  return a.locked || (a.expire != kNoExpiry && today >= a.expire);
}

std::unique_ptr<HostAccounts> MakeSystemHostAccounts(const std::string& adminGroup,
                                                     AccountFilePaths files) {
  return std::make_unique<SystemHostAccounts>(adminGroup, std::move(files));
}

}  // namespace gravelock::lanserver
