// The management pipe over the network: a TLS 1.3 listener whose
// connections compete for the one served instance of the local pipe.
//
// Each accepted connection gets its own thread: the TLS handshake (ended
// after the idle time, so a client that stalls or sends garbage never
// holds more than its own slot), one log line with the peer's address and
// certificate, then a local message-socket pair offered to the pipe
// (platform::PipeServer::Offer). The pipe thread serves it like any local
// client, so the busy rule, the idle time-out and the handler are the
// same; this thread only relays 520-byte frames and the greeting between
// TLS and the pair. The client's certificate, issued by the configured
// CA, names the account CMD_AUTHORIZE compares with; without a trusted one
// the connection gets its queries answered and no change.
//
// At most kMaxConnections are handled at once and at most
// kMaxPerAddress from one address; more are closed at once, so a flood
// from one address cannot keep the others out. Connections that end
// before their handshake does (stalled, garbage, turned away) are counted
// and logged in one line at most once a minute, with the last address.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace gravelock::platform {
class PipeServer;
class TlsContext;
class TlsStream;
}  // namespace gravelock::platform

namespace gravelock::service {

struct RemoteConfig {
  std::string address;      // numeric address to listen on ("0.0.0.0", "::", "192.0.2.5")
  uint16_t port = 0;        // 0: any free port (tests)
  std::string certificate;  // the service's certificate (PEM)
  std::string key;          // its key, readable by the service's user only
  std::string clientCa;     // the CA that issues client certificates
};

class RemoteListener {
 public:
  static constexpr int kMaxConnections = 32;
  static constexpr int kMaxPerAddress = 4;

  // log receives one line per connection (any thread).
  RemoteListener(platform::PipeServer& pipe, std::function<void(std::string)> log);
  ~RemoteListener();  // Stop()
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  // Reads the certificate files, binds and starts accepting. 0 or an OS/2
  // code with *problem saying what failed.
  [[nodiscard]] uint32_t Start(const RemoteConfig& config, std::string* problem);
  // Stops accepting, ends every connection and waits for their threads.
  void Stop();
  // The port listened on (after Start).
  uint16_t port() const { return port_; }

 private:
  void AcceptLoop();
  void Handle(int fd, std::string host);
  void Done(int fd, const std::string& host, platform::TlsStream* tls);
  // Counts a connection that ended before its handshake; logs the count
  // when the last such line is a minute old.
  void Dropped(const std::string& host);

  platform::PipeServer& pipe_;
  std::function<void(std::string)> log_;
  std::unique_ptr<platform::TlsContext> context_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = false;               // guarded by mutex_
  std::set<int> active_;                // guarded by mutex_: sockets being handled
  std::map<std::string, int> perHost_;  // guarded by mutex_
  uint32_t dropped_ = 0;                // guarded by mutex_: not yet logged
  int64_t lastDropLineMs_ = -1;         // guarded by mutex_
};

}  // namespace gravelock::service
