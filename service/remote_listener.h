// The management pipe over the network: a TLS 1.3 listener whose
// connections compete for the one served instance of the local pipe.
// Built into the module libgrvkremote.so (remote_endpoint.h).
//
// Each accepted connection gets a thread of its own (one that an earlier
// connection left waiting, else a new one): the TLS handshake (ended
// after a short deadline of its own, kHandshakeMs, or the idle time when
// that is shorter), one log line with the peer's address and
// certificate, then a local message-socket pair offered to the pipe
// (platform::PipeServer::Offer, through RemoteOffer), with the TLS
// stream as the pair's channel for frames (remote_channel.h). The pipe
// thread serves it like any local client, so the busy rule, the idle
// time-out and the handler are the same, and reads and writes the
// 520-byte frames on the stream itself; this thread passes on the
// pipe's greeting and waits for the pipe to close its end. The client's
// certificate, issued by the configured
// CA, names the account CMD_AUTHORIZE compares with; without a trusted one
// the connection gets its queries answered and no change.
//
// Who gets a slot is RemoteSlots' rule (remote_slots.h): at most
// kMaxConnections at once and kMaxPerAddress from one source (an IPv4
// address or an IPv6 /64), of which at most half may be half-open (two
// per source); a newcomer finding the half-open share full ends the
// oldest half-open connection. Connections that end before their
// handshake does (stalled, garbage, turned away) are counted and logged
// in one line at most once a minute, with the last address.
//
// SIGHUP (SignalReload) reads the certificate files and the revocation
// list again; a connection keeps the set it began with, and when a file
// cannot be read the old set stays.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "service/remote_endpoint.h"
#include "service/remote_slots.h"

namespace gravelock::platform {
class TlsContext;
class TlsStream;
}  // namespace gravelock::platform

namespace gravelock::service {

class RemoteListener final : public RemoteEndpoint {
 public:
  static constexpr int kMaxConnections = 32;
  static constexpr int kMaxPerAddress = 4;
  static constexpr int32_t kHandshakeMs = 5000;
  // How long a connection thread waits for the next connection before it
  // ends. A thread that is woken starts at once on a busy machine, where
  // a new one waits its turn (about 2 ms at a load of 15).
  static constexpr int32_t kWorkerIdleMs = 60000;

  // offer hands each connection to the local pipe; log receives one line
  // per connection (any thread).
  RemoteListener(RemoteOffer offer, RemoteLog log);
  ~RemoteListener() override;  // Stop()
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  // Reads the certificate files, binds and starts accepting. 0 or an OS/2
  // code with *problem saying what failed.
  [[nodiscard]] uint32_t Start(const RemoteConfig& config, std::string* problem) override;
  // Stops accepting, ends every connection and waits for their threads.
  void Stop() override;
  // The port listened on (after Start).
  uint16_t port() const override { return port_; }
  // Reads the certificate files and the revocation list again and uses
  // them for the connections that follow. 0, or the code with *problem;
  // the old set stays then.
  [[nodiscard]] uint32_t Reload(std::string* problem);
  // Async-signal-safe (the SIGHUP handler): the running listener reloads
  // on its acceptor thread and logs the outcome.
  static void SignalReload();

 private:
  void AcceptLoop();
  void Admit(int fd, const sockaddr_storage& peer);
  void ReloadAndLog();
  // A connection thread: handles the queued connections one after the
  // other, and ends once it has waited kWorkerIdleMs for the next.
  void Work();
  void Handle(int fd, std::string host);
  void Done(int fd, platform::TlsStream* tls);
  // Counts a connection that ended before its handshake; logs the count
  // when the last such line is a minute old.
  void Dropped(const std::string& host);

  RemoteOffer offer_;
  RemoteLog log_;
  RemoteConfig config_;
  int32_t handshakeMs_ = kHandshakeMs;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int reloadFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::shared_ptr<platform::TlsContext> context_;  // guarded by mutex_
  bool stopping_ = false;                          // guarded by mutex_
  // guarded by mutex_: the sockets being handled
  RemoteSlots slots_{RemoteSlots::Limits{kMaxConnections, kMaxPerAddress, kMaxConnections / 2, 2}};
  uint32_t dropped_ = 0;         // guarded by mutex_: not yet logged
  int64_t lastDropLineMs_ = -1;  // guarded by mutex_
  // Admitted connections no thread has taken yet (descriptor, address),
  // the connection threads alive and those of them waiting for one.
  std::deque<std::pair<int, std::string>> queued_;  // guarded by mutex_
  int workers_ = 0;                                 // guarded by mutex_
  int idleWorkers_ = 0;                             // guarded by mutex_
  std::condition_variable work_;
};

}  // namespace gravelock::service
