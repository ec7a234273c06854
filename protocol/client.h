// The client end of the management pipe: pipe-name rules, open (with the
// console's wait-and-retry), send, receive and close of one
// ManagementMessage at a time. Every call returns 0 or an OS/2 code.
//
// Name rules: "\PIPE\..." is a pipe on this computer (found under
// platform::ClientPipeDir()); "\\NAME\PIPE\..." is the local pipe too when
// NAME is this computer's name ignoring case; any other "\\HOST\..." goes
// to the network transport, which answers 53 (ERROR_BAD_NETPATH) until one
// exists; a name that begins with neither "\PIPE\" nor "\\" is 3.
//
// A ManagementPipe has one owner; it is not safe to use from two threads
// at once (the console serialises its requests with a named mutex).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/message.h"

namespace gravelock::protocol {

// Where a pipe name leads.
struct PipeTarget {
  enum class Kind { kLocal, kRemote };
  Kind kind = Kind::kLocal;
  std::string path;      // kLocal: the socket's file system path
  std::string host;      // kRemote: the computer name after "\\"
  std::string pipeName;  // kRemote: the rest of the name, "\PIPE\..."
};

// The network transport's files for this user (see README, "Managing a
// service from another machine"): the client certificate and key
// ($GRAVELOCK_CLIENT_CERT, $GRAVELOCK_CLIENT_KEY, else client.crt and
// client.key in $XDG_CONFIG_HOME/gravelock, default ~/.config/gravelock;
// none when those do not exist) and the CA that must have issued the
// service's certificate ($GRAVELOCK_CLIENT_CA, else ca.crt there, else
// /etc/gravelock/ca.crt).
struct RemoteClientFiles {
  std::string certificate;
  std::string key;
  std::string ca;
};
RemoteClientFiles FindRemoteClientFiles();

// The host part of "\\HOST\PIPE\...": "NAME", "NAME:PORT", "[IPV6]:PORT"
// or a bare IPv6 address. false for an empty name or a bad port.
bool SplitRemoteHost(const std::string& text, std::string* host, uint16_t* port);

// Applies the name rules. 0, or 3 for a name of neither form; 5 when the
// local pipe would be looked for in a per-user directory that is not the
// user's own private one (platform::TrustedClientPipeDir), with *problem
// (when given) saying why.
[[nodiscard]] uint32_t ResolvePipeName(const std::string& name, PipeTarget* target,
                                       std::string* problem = nullptr);

// One open connection of some transport. Implementations: the local
// message socket; a network transport plugs in here.
class Connection {
 public:
  virtual ~Connection() = default;
  // One message in one write.
  [[nodiscard]] virtual uint32_t Write(const void* buf, size_t size) = 0;
  // One message of up to size bytes; *bytesRead 0 with result 0 = closed.
  [[nodiscard]] virtual uint32_t Read(void* buf, size_t size, size_t* bytesRead) = 0;
  // DosResetBuffer: returns once the peer has read everything written.
  [[nodiscard]] virtual uint32_t ResetBuffer() = 0;
};

// The transport selection point: opens (or waits for, DosWaitNPipe) the
// pipe a target names. A remote target is TLS to HOST's port (default
// 4652): 53 unknown or unreachable host, 3 nobody listening (or a pipe
// name other than \PIPE\GMANAGE), 5 a certificate refused (the service's,
// or this user's own files, with *problem saying which), 231 busy. A
// remote wait that finds the instance free keeps that connection for the
// open that follows it. A local pipe is
// kept only when the process serving it runs as root, as this user or as
// the system account gravelock, which the package makes for the service
// (SO_PEERCRED): anything else is somebody posing as the service, and the
// open answers 5 with *problem (when given) saying so.
[[nodiscard]] uint32_t OpenTransport(const PipeTarget& target, std::unique_ptr<Connection>* out,
                                     std::string* problem = nullptr);
[[nodiscard]] uint32_t WaitTransport(const PipeTarget& target, uint32_t timeoutMs);

// A client's pipe handle. Closes on destruction.
class ManagementPipe {
 public:
  ManagementPipe() = default;
  ManagementPipe(ManagementPipe&&) noexcept = default;
  ManagementPipe& operator=(ManagementPipe&&) noexcept = default;
  ~ManagementPipe() = default;

  bool open() const { return connection_ != nullptr; }
  Connection* connection() { return connection_.get(); }
  void Attach(std::unique_ptr<Connection> connection) { connection_ = std::move(connection); }
  void Close() {
    connection_.reset();
    unconfirmed_ = false;
  }
  // A message sent with waitUntilRead that the service may not yet have read.
  bool unconfirmed() const { return unconfirmed_; }
  void set_unconfirmed(bool unconfirmed) { unconfirmed_ = unconfirmed; }

 private:
  std::unique_ptr<Connection> connection_;
  bool unconfirmed_ = false;
};

enum class OpenRetry {
  kNone,     // the console tools: one attempt
  kConsole,  // Gravedesk: after a failed open, up to 20 waits of 500 ms
};
constexpr int kConsoleOpenWaits = 20;
constexpr uint32_t kConsoleWaitMs = 500;

// Opens the pipe by its name into *pipe. 0; 3 (no such pipe, nobody
// listening, or a malformed name); 5; 53 (another computer); 231 (busy);
// or another OS/2 code. kConsole: when the first open fails, waits for the
// pipe up to 20 times; after the first successful wait it opens once more
// and returns that open's result; when every wait fails, the last wait's
// code. When stop is given and becomes true, no further wait is begun and
// the open answers 95 (interrupted), so a console that is closing never
// sits out the remaining waits.
// problem (when given): for a 5 of the checks above, one line saying what
// was not trusted; empty otherwise.
[[nodiscard]] uint32_t OpenManagementPipe(const std::string& name, OpenRetry retry,
                                          ManagementPipe* pipe, std::string* problem = nullptr,
                                          const std::atomic<bool>* stop = nullptr);

// DosSetNPHState to message mode. The local socket keeps message
// boundaries already, so this only checks that the handle is open (6).
[[nodiscard]] uint32_t SetMessageMode(ManagementPipe* pipe);

// Writes the 520 bytes of message in one write. With waitUntilRead the
// client goes on only once the service has read it (GRVKRPT, Gravedesk):
// a message the service answers proves that, so the wait is left to what
// comes next: ReceiveManagementMessage's answer settles it, and another
// send first waits (DosResetBuffer) for a message still unconfirmed.
[[nodiscard]] uint32_t SendManagementMessage(ManagementPipe* pipe, const ManagementMessage& message,
                                             bool waitUntilRead);

// Reads one message of up to 520 bytes into *message (bytes not sent read
// as 0). *bytesRead (when given) is the number of bytes read; 0 means the
// service closed its end.
[[nodiscard]] uint32_t ReceiveManagementMessage(ManagementPipe* pipe, ManagementMessage* message,
                                                size_t* bytesRead = nullptr);

void CloseManagementPipe(ManagementPipe* pipe);

}  // namespace gravelock::protocol
