// Run-time directories, the domain store path, user names and the computer
// name: every place where the programs learn about the machine they run on.
#include "platform/rundir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/errors.h"

namespace gravelock::platform {
namespace {

constexpr const char* kSystemRunDir = "/run/gravelock";
constexpr const char* kSystemPipe = "/run/gravelock/PIPE/GMANAGE";
constexpr const char* kSystemDomain = "/var/lib/gravelock/domain.db";
constexpr size_t kComputerNameMax = 15;

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::string PerUserDir() {
  if (const char* xdg = NonEmptyEnv("XDG_RUNTIME_DIR")) return std::string(xdg) + "/gravelock";
  return "/tmp/gravelock-" + std::to_string(geteuid());
}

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
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) {
      // The umask must not narrow a directory that other users need to
      // reach (the service's pipe directory is 0755 whatever the umask).
      chmod(part.c_str(), static_cast<mode_t>(mode));
      continue;
    }
    const int err = errno;
    struct stat st;
    if (err == EEXIST && stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
      continue;
    }
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : FromErrno(err);
  }
  return NO_ERROR;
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
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return FromErrno(err);
    if (result == nullptr || result->pw_name == nullptr) return ERROR_FILE_NOT_FOUND;
    *name = result->pw_name;
    return NO_ERROR;
  }
}

uint32_t CurrentUserName(std::string* name) { return UserNameOfUid(geteuid(), name); }

std::string ComputerName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "LOCALHOST";
  std::string name;
  for (const char* p = host; *p != '\0' && *p != '.' && name.size() < kComputerNameMax; ++p) {
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  return name.empty() ? "LOCALHOST" : name;
}

}  // namespace gravelock::platform
