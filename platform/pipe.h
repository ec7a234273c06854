// The message-mode named pipe: an AF_UNIX SOCK_SEQPACKET socket with a
// one-byte open greeting (0x00 connected, 0xE7 busy) and one served
// instance at a time. Paths are file system paths; OS/2 names are mapped
// by the caller (Os2NameToPath, protocol's pipe-name rules).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/pipe_instance.h"

namespace gravelock::platform {

constexpr uint8_t kGreetingConnected = 0x00;
constexpr uint8_t kGreetingBusy = 0xE7;

// Idle time of a served connection: GRAVELOCK_PIPE_IDLE seconds, default 60.
int32_t PipeIdleTimeoutMs();

// A relayed client's own transport for its frames (the network one's
// TLS stream), which the served end reads and writes in place of its
// socket pair, so a request and its reply cross no relaying thread. The
// pair stays for the greeting and the instance's bookkeeping; a shutdown
// of the pair's end (endFd) ends a wait here as it ends one on the pair.
class FrameChannel {
 public:
  virtual ~FrameChannel() = default;
  // One whole frame into buf, cut to size (*truncated then). *bytesRead 0
  // with 0: the client or the pair's end closed. 640 after timeoutMs (-1:
  // none).
  [[nodiscard]] virtual uint32_t Read(void* buf, size_t size, size_t* bytesRead, bool* truncated,
                                      int32_t timeoutMs, int endFd) = 0;
  // One frame out, whole, within timeoutMs.
  [[nodiscard]] virtual uint32_t Write(const void* buf, size_t size, int32_t timeoutMs) = 0;
  // Returns once the client has taken in everything written, at most
  // timeoutMs.
  [[nodiscard]] virtual uint32_t ResetBuffer(int32_t timeoutMs) = 0;
};

// Who another transport (the network one) says a relayed client is.
struct RelayedClient {
  std::string account;  // the account it vouches for; empty when none
  std::string subject;  // the client certificate's subject as read; empty when none
  std::string address;  // the client's network address (numeric)
  // Its frames' own transport; none: they come and go on the pair.
  std::shared_ptr<FrameChannel> channel;
};

// One end of a connection, client or server side. Move-only; closes on
// destruction.
class PipeEnd {
 public:
  PipeEnd() = default;
  // Takes fd; sets its send buffer to the smallest the kernel allows, so
  // that a message the peer has not yet read keeps this end unwritable and
  // ResetBuffer can wait for the kernel's wake-up when the peer reads it.
  explicit PipeEnd(int fd);
  PipeEnd(PipeEnd&& other) noexcept;
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  // Reads one message into buf. *bytesRead = 0 with result 0 means the
  // peer closed its end (a message of 0 bytes reads the same way). A longer
  // message is cut to size, the rest of it dropped, and *truncated set (when
  // given). 640 after the idle time-out, 109 when the peer is gone.
  [[nodiscard]] uint32_t Read(void* buf, size_t size, size_t* bytesRead, bool* truncated = nullptr);
  // Writes one message (MSG_NOSIGNAL). 109 when the peer is gone, 640
  // when it stops reading for the idle time.
  [[nodiscard]] uint32_t Write(const void* buf, size_t size);
  // DosResetBuffer: returns once the peer has read everything written
  // (SIOCOUTQ reads 0). Looks at once; otherwise sleeps in poll() until
  // the kernel reports the end writable again, which it does when the peer
  // takes the message in: no spinning, no timed sleeps. Messages too small
  // to fill the send buffer (under about 256 bytes) give no such wake-up
  // and are looked at every 1 ms. 640 after the idle time-out, 109 when
  // the peer is gone while something is still unread.
  [[nodiscard]] uint32_t ResetBuffer();
  // The user id of the peer process (SO_PEERCRED); 0 or an OS/2 code.
  // 5 for a relayed end: its peer is the relay, not the client.
  [[nodiscard]] uint32_t PeerUid(uint32_t* uid) const;

  // An end handed in by another transport (PipeServer::Offer): its client
  // is known only by what that transport established.
  bool relayed() const { return relayed_; }
  // The account the transport vouches for; empty when it vouches for none.
  const std::string& relayedAccount() const { return relayedClient_.account; }
  // Everything the transport says of its client.
  const RelayedClient& relayedClient() const { return relayedClient_; }
  void MarkRelayed(RelayedClient client) {
    relayed_ = true;
    relayedClient_ = std::move(client);
  }

  // Time-out for Read, Write and ResetBuffer; kWaitForever (-1) = none.
  // These three carry on across signals (EINTR): a signal for the process
  // never cuts an exchange short; the idle time-out or the peer ends them.
  void SetIdleTimeout(int32_t ms) { idleMs_ = ms; }
  // Ends both directions without closing: a Read or Write blocked on
  // another thread returns (the peer reads its end closed). The descriptor
  // stays open, and its number taken, until Close. Nothing for a closed end.
  void Shutdown();
  void Close();
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int32_t idleMs_ = -1;
  int32_t receiveTimeoutMs_ = -2;  // SO_RCVTIMEO as last set; -2 = not yet
  bool relayed_ = false;
  RelayedClient relayedClient_;
};

// The server side. An accepting helper thread takes every connect and asks
// the instance's arbiter (pipe_instance.h) what to do with it: hand it to
// Connect() when the instance is free; keep it waiting, without a
// greeting, for its turn (at most 2.5 s) when another user holds the
// instance, which then yields after 1 s; answer the busy greeting at once
// when its own user holds the instance or already waits.
// While a connection is served, <path>.busy is held with an exclusive flock
// so that waiting clients can see the instance is taken.
class PipeServer {
 public:
  PipeServer() = default;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer();

  // Removes a leftover socket file at path, binds (mode 0666), listens and
  // starts the helper; creates the directory (0755) when missing. 0 or an
  // OS/2 code (87 when the path is too long for a socket address).
  [[nodiscard]] uint32_t Create(const std::string& path);
  // DosConnectNPipe: blocks for the next client, sends it 0x00 and gives
  // it to *end with the idle time-out set. A client that gave up before its
  // turn is passed over. 95 once Close() was called (or before Create).
  [[nodiscard]] uint32_t Connect(PipeEnd* end);
  // A connection that another transport (the network one) accepted and
  // relays: one end of a local message socket pair. It competes for the
  // one instance exactly as a local connect does: served when the
  // instance is free, else answered with the busy greeting and closed.
  // client.account: who the transport vouches for (empty: nobody); the end
  // Connect hands out for it is relayed() with that client. For the
  // arbiter an account that is a user of this computer is that user (so
  // a user's local and remote clients share one turn); any other is a
  // peer of its own, and without an account the client's address is.
  // Takes fd.
  void Offer(int fd, RelayedClient client);
  // DosDisConnectNPipe: closes *end and frees the instance. Every end that
  // Connect handed out must come back here; until then the instance is busy.
  void Disconnect(PipeEnd* end);
  // Stops the helper, wakes a blocked Connect (95), removes the socket and
  // busy files. A connection still being served is shut down (its reads see
  // end of file, its writes 109); the end itself stays with its owner. May
  // be called from any thread.
  void Close();

 private:
  void AcceptLoop();
  // The one admission rule for every newcomer, local or relayed: the
  // arbiter's.
  void Admit(int fd, uint64_t peer);

  std::string path_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int wakeFd_ = -1;  // Offer wakes the helper to look at the arbiter's deadlines
  int busyFd_ = -1;  // guarded by mutex_ once the helper runs
  std::thread helper_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Under mutex_: makes the oldest waiter the next client, if any.
  void HandNextLocked();

  int pendingFd_ = -1;       // guarded by mutex_: the next client, not yet greeted
  int servedFd_ = -1;        // guarded by mutex_: the connection being served
  InstanceArbiter arbiter_;  // guarded by mutex_: ids are the connections' fds
  // guarded by mutex_: connections handed in by Offer, by fd, with what
  // their transport says of them (waiting, next or served).
  std::map<int, RelayedClient> relayed_;
  bool closed_ = true;  // guarded by mutex_: no instance (not created, or closed)
};

// Client open: connect plus the greeting. 0; 231 when busy (also when no
// greeting arrives within 3000 ms, the server's longest hold of a waiter
// being 2500 ms, the server closes first, or its backlog
// is full); 3 when the pipe does not exist or nobody listens; 5 when access
// is denied. The client end has no idle time-out.
[[nodiscard]] uint32_t PipeOpen(const std::string& path, PipeEnd* end);

// DosWaitNPipe: 0 once the instance is free, 231 while it stays busy for
// timeoutMs, 3 when the pipe does not exist (or vanishes while waiting).
// Never sleeps before the first check; then looks every 2 ms.
[[nodiscard]] uint32_t PipeWait(const std::string& path, uint32_t timeoutMs);

}  // namespace gravelock::platform
