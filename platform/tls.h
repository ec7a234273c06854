// TLS 1.3 over TCP for the management pipe across the network (OpenSSL,
// kept inside tls.cc). A stream carries the same one-byte open greeting
// and fixed 520-byte frames as the local message socket; frames are
// assembled from the byte stream by FrameReader (frame_reader.h).
//
// Every call returns 0 or an OS/2 code:
//   53 host unknown or unreachable, 3 nobody listening, 5 a certificate or
//   key refused (or unreadable), 231 busy, 640 time-out, 109 peer gone,
//   59 any other network failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace gravelock::platform {

// The files of one end. Paths; certificate files are PEM.
struct TlsFiles {
  std::string certificate;  // this end's certificate (client: may be empty)
  std::string key;          // its private key (readable by its owner only)
  std::string ca;           // the CA whose certificates this end trusts
  std::string crl;          // server: the CA's revocation list (PEM); empty = none
};

// What a server knows of its client's certificate after the handshake.
enum class TlsPeer {
  kNone,       // no certificate sent
  kUntrusted,  // sent, but not issued by the trusted CA (or not usable)
  kTrusted,    // issued by the trusted CA for a client, with one account name
};

class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Server: certificate, key and client CA all required. A client
  // certificate is asked for but not required (without one only queries
  // pass). With a revocation list, a revoked client certificate is
  // kUntrusted, and so is every one while the list has expired or is not
  // the CA's own. Client: the CA is required (the service's certificate must be
  // issued by it and name the host dialled); certificate and key are
  // optional, both or neither. 0, or 5 with *problem saying which file.
  [[nodiscard]] static uint32_t MakeServer(const TlsFiles& files, std::unique_ptr<TlsContext>* out,
                                           std::string* problem);
  [[nodiscard]] static uint32_t MakeClient(const TlsFiles& files, std::unique_ptr<TlsContext>* out,
                                           std::string* problem);

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  TlsContext();
  std::unique_ptr<Impl> impl_;
};

// One TLS connection over a TCP socket. Move-only; closes on destruction
// as Close does.
class TlsStream {
 public:
  TlsStream();
  ~TlsStream();
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;

  // Server handshake on an accepted socket (taken over, made
  // non-blocking). Fails (640) when it is not done within timeoutMs, also
  // for a peer that sends nothing or sends garbage (59).
  [[nodiscard]] uint32_t Accept(TlsContext& context, int fd, int32_t timeoutMs);
  // Client: resolves host, connects to port and shakes hands, all within
  // timeoutMs; the service's certificate must name host.
  [[nodiscard]] uint32_t Dial(TlsContext& context, const std::string& host, uint16_t port,
                              int32_t timeoutMs);

  // Reads what is there, at least one byte, waiting up to timeoutMs
  // (-1 for ever). *got 0 with 0: the peer closed.
  [[nodiscard]] uint32_t ReadSome(void* buf, size_t size, size_t* got, int32_t timeoutMs);
  // Reads exactly size bytes unless the peer closes first (*got < size).
  [[nodiscard]] uint32_t ReadExact(void* buf, size_t size, size_t* got, int32_t timeoutMs);
  // Writes all of buf within timeoutMs.
  [[nodiscard]] uint32_t WriteAll(const void* buf, size_t size, int32_t timeoutMs);
  // Returns once the peer's end has taken in everything written (the
  // kernel's unacknowledged bytes read 0), at most timeoutMs.
  [[nodiscard]] uint32_t Drain(int32_t timeoutMs);
  // Whether the handshake resumed an earlier session of this process (a
  // client) or of this context (a server) instead of checking
  // certificates anew.
  bool Resumed() const;
  // Bytes read from the socket and waiting (decrypted or not yet), so a
  // poll on fd() would not show them.
  bool HasBuffered() const;

  // Server side, after Accept: the client's certificate and, for
  // kTrusted, its account name (the subject's one common name).
  TlsPeer Peer(std::string* account, std::string* subject) const;
  // The peer's address as text ("192.0.2.7 port 51000").
  std::string PeerAddress() const;
  // The peer's IP address alone, for counting connections per address.
  std::string PeerHost() const;

  int fd() const;
  bool open() const;
  // Sends close_notify when it can at once, then closes the socket.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether host has an address (getaddrinfo), so an unknown name is told
// apart before any certificate is looked at.
bool HostResolves(const std::string& host);

// The account name a certificate file (PEM) is issued for: its subject's
// one common name, when that is an account name. 0, 2 no such file, 13
// not a certificate or no usable name.
[[nodiscard]] uint32_t CertificateAccount(const std::string& path, std::string* account);

// The port a client dials when the server name gives none, and the one
// the service listens on when its settings give none.
constexpr uint16_t kDefaultRemotePort = 4652;

}  // namespace gravelock::platform
