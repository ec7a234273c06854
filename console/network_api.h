// The LAN Server network API as the console uses it: the module is loaded
// by name at run time and its three procedures are looked up by name, so a
// console without the module still runs (read-only). The console's
// administrator authority check runs over the bound procedures.
#pragma once

#include <cstdint>
#include <string>

#include "console/console_state.h"
#include "lanserver/lanserver.h"

namespace gravelock::console {

constexpr uint32_t kModuleNotLoaded = 162;
constexpr uint32_t kProcedureMissing = 164;

// The module's path: $GRAVELOCK_NETAPI when set, else its file name
// (found through the program's run path: beside the build, or in
// <prefix>/lib/gravelock once installed).
std::string NetworkApiModulePath();

class NetworkApi {
 public:
  NetworkApi() = default;
  NetworkApi(const NetworkApi&) = delete;
  NetworkApi& operator=(const NetworkApi&) = delete;
  ~NetworkApi() { Release(); }

  // Loads the module at path and looks up NETUSERGETINFO, NETWKSTAGETINFO
  // and NETGETDCNAME in this order; the first missing one stops the
  // look-ups. Returns 1 when all three were found, else 0, with *code
  // 0, 162 (the module cannot be loaded) or 164 (a procedure is missing).
  int Bind(const std::string& path, uint32_t* code);
  // Frees the module.
  void Release();
  bool bound() const { return userGetInfo_ && wkstaGetInfo_ && getDCName_; }

  lanserver::NetUserGetInfoProc userGetInfo() const { return userGetInfo_; }
  lanserver::NetWkstaGetInfoProc wkstaGetInfo() const { return wkstaGetInfo_; }
  lanserver::NetGetDCNameProc getDCName() const { return getDCName_; }

 private:
  void* module_ = nullptr;
  lanserver::NetUserGetInfoProc userGetInfo_ = nullptr;
  lanserver::NetWkstaGetInfoProc wkstaGetInfo_ = nullptr;
  lanserver::NetGetDCNameProc getDCName_ = nullptr;
};

// The console's check: workstation names (computerName, userName, and
// domainName only when it is empty), the controller of domainName, user
// information level 11 with the administrator bit. On pass an empty
// serverName becomes dcName and 1 is returned; on any failure (also when
// the API is not bound, then nothing is called) readOnly = 1 and 0.
int CheckAdministratorAuthority(const NetworkApi& api, ConsoleState& state);

}  // namespace gravelock::console
