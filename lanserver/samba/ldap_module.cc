// Loads the LDAP module (ldap_module.h) and opens the directory through it.
#include "lanserver/samba/ldap_module.h"

#include <mutex>

#include "platform/module_path.h"

namespace gravelock::lanserver::samba {
namespace {

// The entry, or nullptr with *problem; a failure is kept, not tried again.
OpenLdapDirectoryProc LoadEntry(std::string* problem) {
  static std::mutex mutex;
  static OpenLdapDirectoryProc entry = nullptr;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (entry == nullptr && failure.empty()) {
    const std::string path =
        platform::ModulePathFor(platform::RunningProgramPath(), GRAVELOCK_BINARY_DIR,
                                GRAVELOCK_LDAP_MODULE, GRAVELOCK_LIBDIR);
    entry = reinterpret_cast<OpenLdapDirectoryProc>(
        platform::LoadModuleEntry(path, kLdapModuleEntry, "the LDAP module", &failure));
  }
  if (entry == nullptr && problem != nullptr) *problem = failure;
  return entry;
}

}  // namespace

uint32_t OpenLdapDirectory(const LdapSettings& settings, std::unique_ptr<Directory>* out,
                           std::string* message) {
  out->reset();
  const OpenLdapDirectoryProc entry = LoadEntry(message);
  if (entry == nullptr) return kLdapModuleMissing;
  return entry(settings, out, message);
}

}  // namespace gravelock::lanserver::samba
