// Run-time directories, the domain store path, user names and the computer
// name: every place where the programs learn about the machine they run on.
#include "platform/rundir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/log_escape.h"

namespace gravelock::platform {
namespace {

// Picks each location by trying an explicit environment variable first, then a system-wide path,
// then a per-user one; the environment is read again on each call. On the service side
// PrepareServiceRunDir takes the path from ServiceRunDir and alternates CheckRunDirectory with
// EnsureDirectory. On the client side TrustedClientPipeDir runs the same check on what
// ClientPipeDir chose, but creates nothing.
constexpr const char* kSystemRunDir = "/run/gravelock";
constexpr const char* kSystemPipe = "/run/gravelock/PIPE/GMANAGE";
constexpr const char* kSystemDomain = "/var/lib/gravelock/domain.db";
constexpr size_t kComputerNameMax = 15;

// A variable set to the empty string counts as unset. The result points into the environment, so
// callers copy it into a string at once.
const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::string PerUserDir() {
  if (const char* xdg = NonEmptyEnv("XDG_RUNTIME_DIR")) return std::string(xdg) + "/gravelock";
  return "/tmp/gravelock-" + std::to_string(geteuid());
}

// True also for root and for a client that found the system pipe, so callers add their own test
// for those.
bool UsesPerUserDir() { return NonEmptyEnv("GRAVELOCK_RUNDIR") == nullptr; }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// stat follows links, and any failure, even a denied search, counts as absent.
bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

std::string HomeDir() {
  if (const char* home = NonEmptyEnv("HOME")) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    // pw_dir points into buf, so it has to be copied into the returned string before buf goes.
    return result->pw_dir;
  }
  return "/";
}

}  // namespace

std::string ServiceRunDir() {
  if (const char* dir = NonEmptyEnv("GRAVELOCK_RUNDIR")) return dir;
  if (geteuid() == 0) return kSystemRunDir;
  return PerUserDir();
}

std::string ClientPipeDir() {
  if (const char* dir = NonEmptyEnv("GRAVELOCK_RUNDIR")) return dir;
  // Chosen by the pipe and not by uid, so an ordinary user's client finds a service that root
  // runs.
  if (Exists(kSystemPipe)) return kSystemRunDir;
  return PerUserDir();
}

std::string UserRunDir() {
  if (const char* dir = NonEmptyEnv("GRAVELOCK_RUNDIR")) return dir;
  return PerUserDir();
}

uint32_t EnsureDirectory(const std::string& dir, unsigned mode) {
  if (dir.empty()) return ERROR_PATH_NOT_FOUND;
  // Make each missing component in turn, so parents exist before children.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // For "/run/gravelock/PIPE" pos becomes 4, 14, then npos, giving "/run", "/run/gravelock" and
    // the whole path.
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) {
      // The umask must not narrow a directory that other users need to
      // reach (the service's pipe directory is 0755 whatever the umask).
      chmod(part.c_str(), static_cast<mode_t>(mode));
      continue;
    }
    // Saved first because the stat below may overwrite errno.
    const int err = errno;
    struct stat st;
    // An existing directory keeps its mode and owner; stat also accepts a link to a directory
    // here.
    if (err == EEXIST && stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
      continue;
    }
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : FromErrno(err);
  }
  return NO_ERROR;
}

uint32_t CheckRunDirectory(const std::string& dir, uint32_t uid, DirTrust trust,
                           std::string* problem) {
  problem->clear();
  struct stat st;
  // lstat: a symbolic link is never followed to somebody else's directory.
  if (lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    // *problem stays empty for a missing path, which callers may treat as normal.
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    *problem = EscapedForLog(dir) + " cannot be examined (" + std::strerror(err) + ")";
    return FromErrno(err);
  }
  const std::string name = EscapedForLog(dir);
  // The first broken rule gives the message. Mode 0750 fails kPrivate (0750 & 077 is 050) but
  // passes kOwnerWrites (0750 & 022 is 0); 0775 fails both.
  if (S_ISLNK(st.st_mode)) {
    *problem = name + " is a symbolic link, not a directory: not used";
  } else if (!S_ISDIR(st.st_mode)) {
    *problem = name + " is not a directory: not used";
  } else if (st.st_uid != static_cast<uid_t>(uid)) {
    *problem = name + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
               std::to_string(uid) + ": not used";
  } else if (trust == DirTrust::kPrivate && (st.st_mode & 077) != 0) {
    *problem = name + " has mode " + ModeText(st.st_mode) +
               "; it must be 0700 (only its owner may use it): not used";
  } else if ((st.st_mode & 022) != 0) {
    *problem =
        name + " has mode " + ModeText(st.st_mode) + ", so other users can write in it: not used";
  } else {
    return NO_ERROR;
  }
  return ERROR_ACCESS_DENIED;
}

uint32_t PrepareServiceRunDir(std::string* problem) {
  problem->clear();
  const std::string dir = ServiceRunDir();
  const bool perUser = UsesPerUserDir() && geteuid() != 0;
  const uint32_t uid = geteuid();
  struct Part {
    std::string path;
    unsigned mode;
    DirTrust trust;
  };
  // The parent comes first, so it has passed its check before PIPE or SEM32 is made in it.
  const Part parts[] = {
      {dir, perUser ? 0700u : 0755u, perUser ? DirTrust::kPrivate : DirTrust::kOwnerWrites},
      {dir + "/PIPE", 0755u, DirTrust::kOwnerWrites},
      {dir + "/SEM32", 0755u, DirTrust::kOwnerWrites},
  };
  for (const Part& part : parts) {
    // Check what is already there before anything is made inside it.
    uint32_t rc = CheckRunDirectory(part.path, uid, part.trust, problem);
    if (rc == ERROR_PATH_NOT_FOUND) {
      rc = EnsureDirectory(part.path, part.mode);
      if (rc != NO_ERROR) {
        *problem = EscapedForLog(part.path) + " cannot be made (error " + std::to_string(rc) + ")";
        return rc;
      }
      // Checked again because EnsureDirectory accepts a directory that somebody else made in the
      // meantime, whatever its owner or mode.
      rc = CheckRunDirectory(part.path, uid, part.trust, problem);
    }
    if (rc != NO_ERROR) {
      if (problem->empty()) *problem = EscapedForLog(part.path) + " is missing";
      return rc;
    }
  }
  return NO_ERROR;
}

uint32_t TrustedClientPipeDir(std::string* dir, std::string* problem) {
  problem->clear();
  *dir = ClientPipeDir();
  // The system directory normally belongs to root, so a check against the client's own uid would
  // refuse it.
  if (!UsesPerUserDir() || *dir == kSystemRunDir) return NO_ERROR;
  const uint32_t rc = CheckRunDirectory(*dir, geteuid(), DirTrust::kPrivate, problem);
  if (rc == ERROR_PATH_NOT_FOUND) return NO_ERROR;
  // Any other failure becomes 5; *dir is set even then, so the code must be looked at first.
  return rc == NO_ERROR ? NO_ERROR : ERROR_ACCESS_DENIED;
}

std::string DomainStorePath() {
  if (const char* path = NonEmptyEnv("GRAVELOCK_DOMAIN")) return path;
  if (Exists(kSystemDomain)) return kSystemDomain;
  if (const char* data = NonEmptyEnv("XDG_DATA_HOME")) {
    return std::string(data) + "/gravelock/domain.db";
  }
  return HomeDir() + "/.local/share/gravelock/domain.db";
}

uint32_t UserNameOfUid(uint32_t uid, std::string* name) {
  name->clear();
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw;
    struct passwd* result = nullptr;
    const int err = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result);
    // From 4096 bytes the buffer doubles at most eight times, to 1 MiB; a record still too large
    // ends as an error.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return FromErrno(err);
    // getpwuid_r reports an unknown uid as success with a null result.
    if (result == nullptr || result->pw_name == nullptr) return ERROR_FILE_NOT_FOUND;
    *name = result->pw_name;
    return NO_ERROR;
  }
}

uint32_t CurrentUserName(std::string* name) { return UserNameOfUid(geteuid(), name); }

std::string ComputerName() {
  char host[256] = {};
  // The byte held back keeps a terminating NUL even when the name is cut off.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "LOCALHOST";
  std::string name;
  // "gravedesk-server01.lan" becomes "GRAVEDESK-SERVE".
  for (const char* p = host; *p != '\0' && *p != '.' && name.size() < kComputerNameMax; ++p) {
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  // Empty when the host name starts with a dot.
  return name.empty() ? "LOCALHOST" : name;
}

}  // namespace gravelock::platform
