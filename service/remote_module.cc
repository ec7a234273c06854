// The entries of libgrvkremote.so (remote_endpoint.h): the TLS listener
// and OpenSSL behind them, for a service with remote_listen set.
#include <utility>

#include "service/remote_endpoint.h"
#include "service/remote_listener.h"

extern "C" __attribute__((visibility("default"))) gravelock::service::RemoteEndpoint*
GrvkMakeRemoteListener(gravelock::service::RemoteOffer offer, gravelock::service::RemoteLog log) {
  return new gravelock::service::RemoteListener(std::move(offer), std::move(log));
}

extern "C" __attribute__((visibility("default"))) void GrvkSignalRemoteReload() {
  gravelock::service::RemoteListener::SignalReload();
}
