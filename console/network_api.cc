// Binding the network API module and the console's authority check.
#include "console/network_api.h"

#include <dlfcn.h>

#include <cstdlib>

#include "lanserver/authority.h"

namespace gravelock::console {
namespace {

constexpr uint32_t kNotSupported = 50;

// The bound procedures as a LanServer for the shared steps of the check;
// the three operations it does not bind answer "not supported".
class BoundLanServer final : public lanserver::LanServer {
 public:
  // Only a reference is kept, so the NetworkApi must outlive this object and stay bound while it
  // is used.
  explicit BoundLanServer(const NetworkApi& api) : api_(api) {}

  uint32_t NetAuditRead(const char*, lanserver::AuditHandle*, uint32_t, uint8_t*, uint32_t,
                        uint32_t* bytesRead, uint32_t*) override {
    if (bytesRead != nullptr) *bytesRead = 0;
    return kNotSupported;
  }
  uint32_t NetUserGetInfo(const char* server, const char* user, uint16_t level, uint8_t* buf,
                          uint32_t bufSize, uint32_t* totalAvailable) override {
    // The pointer is called without a null test; CheckAdministratorAuthority has made sure of
    // bound() before it builds this object.
    return api_.userGetInfo()(server, user, level, buf, bufSize, totalAvailable);
  }
  uint32_t NetUserSetInfo(const char*, const char*, uint16_t, const uint8_t*, uint32_t,
                          uint16_t) override {
    return kNotSupported;
  }
  uint32_t NetAlertRaise(const char*, const uint8_t*, uint32_t, uint32_t) override {
    return kNotSupported;
  }
  uint32_t NetWkstaGetInfo(const char* server, uint16_t level, uint8_t* buf, uint32_t bufSize,
                           uint32_t* totalAvailable) override {
    return api_.wkstaGetInfo()(server, level, buf, bufSize, totalAvailable);
  }
  uint32_t NetGetDCName(const char* server, const char* domain, uint8_t* buf,
                        uint32_t bufSize) override {
    return api_.getDCName()(server, domain, buf, bufSize);
  }

 private:
  const NetworkApi& api_;
};

// The size counts a terminating null, as for a C buffer, so a size of 4 keeps 3 characters. It
// must be at least 1.
std::string Cut(const std::string& text, size_t size) { return text.substr(0, size - 1); }

}  // namespace

std::string NetworkApiModulePath() {
  const char* path = std::getenv("GRAVELOCK_NETAPI");
  // A variable that is set but empty counts as unset.
  if (path != nullptr && path[0] != '\0') return path;
  return lanserver::kNetApiModule;
}

int NetworkApi::Bind(const std::string& path, uint32_t* code) {
  // Drops an earlier binding first, so its module handle is not lost and no old pointer survives a
  // failed load.
  Release();
  *code = 0;
  // RTLD_NOW makes a module with unresolved functions fail here and not at a later call;
  // RTLD_LOCAL keeps its symbols from serving other libraries.
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    *code = kModuleNotLoaded;
    return 0;
  }
  userGetInfo_ = reinterpret_cast<lanserver::NetUserGetInfoProc>(
      dlsym(module_, lanserver::kNetUserGetInfoProc));
  // Each look-up depends on the one before, so a missing procedure leaves its own pointer and the
  // later ones null, and bound() false.
  if (userGetInfo_ != nullptr) {
    wkstaGetInfo_ = reinterpret_cast<lanserver::NetWkstaGetInfoProc>(
        dlsym(module_, lanserver::kNetWkstaGetInfoProc));
  }
  if (wkstaGetInfo_ != nullptr) {
    getDCName_ =
        reinterpret_cast<lanserver::NetGetDCNameProc>(dlsym(module_, lanserver::kNetGetDCNameProc));
  }
  // On this failure the module stays loaded until Release, the next Bind or the destructor.
  if (!bound()) {
    *code = kProcedureMissing;
    return 0;
  }
  return 1;
}

void NetworkApi::Release() {
  userGetInfo_ = nullptr;
  wkstaGetInfo_ = nullptr;
  getDCName_ = nullptr;
  if (module_ != nullptr) dlclose(module_);
  module_ = nullptr;
}

int CheckAdministratorAuthority(const NetworkApi& api, ConsoleState& state) {
  // Every failing step ends here. Names stored by earlier steps stay in the state.
  auto fail = [&state] {
    state.readOnly = 1;
    return 0;
  };
  if (!api.bound()) return fail();
  BoundLanServer lan(api);

  lanserver::WorkstationNames names;
  if (lanserver::ReadWorkstationNames(lan, &names) != 0) return fail();
  state.computerName = Cut(names.computerName, kComputerNameSize);
  state.userName = Cut(names.userName, kUserNameSize);
  // A domain already set, such as one from the profile, wins over the logon domain and decides
  // which controller is asked.
  if (state.domainName.empty()) state.domainName = Cut(names.logonDomain, kDomainNameSize);

  std::string dcName;
  if (lanserver::LookUpDomainController(lan, state.domainName, &dcName) != 0) return fail();
  state.dcName = Cut(dcName, kDcNameSize);

  if (lanserver::CheckUserIsAdministrator(lan, state.dcName, state.userName, 11) != 0)
    return fail();
  // Done last, so a failed check leaves the server name as it was. Passing does not clear
  // readOnly; it only leaves it alone.
  if (state.ServerNameCopy().empty()) state.SetServerName(state.dcName);
  return 1;
}

}  // namespace gravelock::console
