// The management pipe over the network, as gravemon sees it: the TLS
// listener (remote_listener.h) lives in a module of its own
// (libgrvkremote.so), loaded only when remote_listen is set, so a service
// without remote management never maps OpenSSL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/pipe.h"

namespace gravelock::service {

struct RemoteConfig {
  std::string address;      // numeric address to listen on ("0.0.0.0", "::", "192.0.2.5")
  uint16_t port = 0;        // 0: any free port (tests)
  std::string certificate;  // the service's certificate (PEM)
  std::string key;          // its key, readable by the service's user only
  std::string clientCa;     // the CA that issues client certificates
  std::string crl;          // that CA's revocation list (PEM); empty: none
  int32_t handshakeMs = 0;  // 0: the listener's own deadline (tests shorten it)
};

// Hands a relayed connection (one end of a message-socket pair) to the
// local pipe: platform::PipeServer::Offer.
using RemoteOffer = std::function<void(int fd, platform::RelayedClient client)>;
// One log line (any thread).
using RemoteLog = std::function<void(std::string)>;

class RemoteEndpoint {
 public:
  virtual ~RemoteEndpoint() = default;  // stops
  // Reads the certificate files, binds and starts accepting. 0 or an OS/2
  // code with *problem saying what failed.
  [[nodiscard]] virtual uint32_t Start(const RemoteConfig& config, std::string* problem) = 0;
  // Stops accepting, ends every connection and waits for their threads.
  virtual void Stop() = 0;
  // The port listened on (after Start).
  virtual uint16_t port() const = 0;
};

// What OpenRemoteEndpoint returns when the module cannot be loaded (or
// lacks its entries), with the loader's reason in *problem.
constexpr uint32_t kRemoteModuleMissing = 126;  // ERROR_MOD_NOT_FOUND

// Loads the module (once) and makes a listener that is not started yet.
[[nodiscard]] uint32_t OpenRemoteEndpoint(RemoteOffer offer, RemoteLog log,
                                          std::unique_ptr<RemoteEndpoint>* out,
                                          std::string* problem);

// Async-signal-safe (the SIGHUP handler): a running listener reads its
// certificates again on its own thread and logs the outcome. Nothing when
// the module is not loaded.
void SignalRemoteReload();

// The module's entries, by name.
constexpr const char kRemoteMakeEntry[] = "GrvkMakeRemoteListener";
constexpr const char kRemoteReloadEntry[] = "GrvkSignalRemoteReload";
using RemoteMakeProc = RemoteEndpoint* (*)(RemoteOffer offer, RemoteLog log);
using RemoteReloadProc = void (*)();

}  // namespace gravelock::service
