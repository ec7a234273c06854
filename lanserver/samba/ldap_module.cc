// Loads the LDAP module (ldap_module.h) and opens the directory through it.
#include "lanserver/samba/ldap_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace gravelock::lanserver::samba {
namespace {

constexpr const char kModuleName[] = "libgrvkldap.so";

std::string ExePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The entry, or nullptr with *problem; the module stays loaded for the
// process's life (the directories it made use its code).
OpenLdapDirectoryProc LoadEntry(std::string* problem) {
  static std::mutex mutex;
  static OpenLdapDirectoryProc entry = nullptr;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (entry == nullptr && failure.empty()) {
    const std::string path =
        LdapModulePath(ExePath(), GRAVELOCK_BINARY_DIR, GRAVELOCK_LDAP_MODULE, GRAVELOCK_LIBDIR);
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      failure = "the LDAP module cannot be loaded: " + std::string(why ? why : path);
    } else {
      entry = reinterpret_cast<OpenLdapDirectoryProc>(dlsym(module, kLdapModuleEntry));
      if (entry == nullptr) failure = "the LDAP module " + path + " has no " + kLdapModuleEntry;
    }
  }
  if (entry == nullptr && problem != nullptr) *problem = failure;
  return entry;
}

}  // namespace

std::string LdapModulePath(const std::string& exePath, const std::string& binaryDir,
                           const std::string& builtModule, const std::string& libDir) {
  const std::string tree = binaryDir + "/";
  if (!binaryDir.empty() && exePath.compare(0, tree.size(), tree) == 0) return builtModule;
  const size_t slash = exePath.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : exePath.substr(0, slash);
  return dir + "/../" + libDir + "/gravelock/" + kModuleName;
}

uint32_t OpenLdapDirectory(const LdapSettings& settings, std::unique_ptr<Directory>* out,
                           std::string* message) {
  out->reset();
  const OpenLdapDirectoryProc entry = LoadEntry(message);
  if (entry == nullptr) return kLdapModuleMissing;
  return entry(settings, out, message);
}

}  // namespace gravelock::lanserver::samba
