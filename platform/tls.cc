// TLS 1.3 streams over TCP with OpenSSL: non-blocking sockets, every wait
// in poll() with a deadline, so no peer can hold a caller longer than it
// allows.
#include "platform/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/pipe_internal.h"

namespace gravelock::platform {

using pipe_internal::Deadline;

// How long a server's session ticket can be resumed.
constexpr long kTicketSeconds = 300;

struct TlsContext::Impl {
  SSL_CTX* ctx = nullptr;
  bool server = false;
  // Client: the newest session ticket of each host:port, so the next
  // connection of this process there resumes (no certificate to sign and
  // check again). The server's tickets live only as long as its context:
  // a reload (SIGHUP) makes every older ticket useless.
  std::mutex sessionsLock;
  std::map<std::string, SSL_SESSION*> sessions;  // guarded by sessionsLock
  ~Impl() {
    for (auto& [key, session] : sessions) SSL_SESSION_free(session);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

struct TlsStream::Impl {
  SSL* ssl = nullptr;
  int fd = -1;
  std::string sessionKey;  // client: host:port, where its tickets are kept
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  // close_notify too: a client session whose connection ends without one
  // is one OpenSSL will not resume.
  ~Impl() { CloseNow(true); }
  void CloseNow(bool notify) {
    if (ssl != nullptr) {
      if (notify) (void)SSL_shutdown(ssl);  // non-blocking: one try
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
};

namespace {

// Account names as the domains take them: letters, digits, '_', '-', '.',
// '$'; the name in a certificate is used only when it is one of these.
bool IsAccountName(const std::string& name) {
  // One to 32 bytes, not starting with '-': "web-01$" passes, "-web" and "a b" do not. The
  // explicit ranges below do not depend on the locale, and they refuse non-ASCII bytes and an
  // embedded NUL.
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '$';
    if (!ok) return false;
  }
  return true;
}

// Exactly one common name, with nothing in it but an account name; empty
// otherwise.
std::string AccountOf(X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  std::string cn;
  // The second search starts after the first hit. If it finds another common name, cn stays empty,
  // so no choice is made between two names.
  if (at >= 0 && X509_NAME_get_index_by_NID(name, NID_commonName, at) < 0) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    // The length is taken from the conversion, not from a NUL, so a name with a NUL inside is
    // refused as a whole and not cut down to its first part. On failure n is negative and utf8
    // stays null, which OPENSSL_free accepts.
    if (n > 0) cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return IsAccountName(cn) ? cn : std::string();
}

// A private key that others can read is no secret any more: refused, as
// ssh refuses such a key.
uint32_t CheckKeyFile(const std::string& path, std::string* problem) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *problem = "the key file " + path + " cannot be read: " + std::strerror(errno);
    return ERROR_ACCESS_DENIED;
  }
  // Any permission bit for group or others refuses the file: 0600 and 0400 pass, while 0640 leaves
  // 040 and fails. stat follows links, so the mode is that of the key itself.
  if ((st.st_mode & 077) != 0) {
    *problem = "the key file " + path + " is readable by others (chmod 600 it)";
    return ERROR_ACCESS_DENIED;
  }
  return NO_ERROR;
}

// A ticket the server sent: kept as its host's, in place of the one before.
int KeepSession(SSL* ssl, SSL_SESSION* session) {
  auto* context = static_cast<TlsContext::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (context == nullptr || key == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  std::lock_guard<std::mutex> lock(context->sessionsLock);
  SSL_SESSION*& slot = context->sessions[*key];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = session;
  return 1;  // the reference is ours now
}

// Always continues the handshake: the result of the chain's check stays
// in the connection (SSL_get_verify_result) and decides what the client
// may do, so a client without a good certificate still gets its queries
// answered.
int KeepGoing(int, X509_STORE_CTX*) { return 1; }

uint32_t CommonSetUp(SSL_CTX* ctx, const TlsFiles& files, bool certRequired, std::string* problem) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    *problem = "TLS 1.3 is not available";
    return ERROR_GEN_FAILURE;
  }
  // The key exchange: X25519, else P-256 (the group every TLS 1.3 end
  // has). The certificates' P-256 keys hold a connection at that strength
  // whatever the exchange, and a system's settings that put P-384 first
  // made each handshake spend about 2.4 ms on four P-384 operations.
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) {
    *problem = "neither X25519 nor P-256 is available for the key exchange";
    return ERROR_GEN_FAILURE;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record's header and body in one read (HasBuffered counts what is
  // read ahead, so no record waits unseen behind a poll).
  SSL_CTX_set_read_ahead(ctx, 1);
  if (files.ca.empty() || SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr) != 1) {
    *problem = files.ca.empty() ? "no CA certificate is configured"
                                : "the CA certificate " + files.ca + " cannot be read";
    return ERROR_ACCESS_DENIED;
  }
  const bool haveCert = !files.certificate.empty();
  if (haveCert != !files.key.empty()) {
    *problem = "a certificate needs its key, and a key its certificate";
    return ERROR_ACCESS_DENIED;
  }
  if (!haveCert) {
    if (certRequired) {
      *problem = "no certificate is configured";
      return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1) {
    *problem = "the certificate " + files.certificate + " cannot be read";
    return ERROR_ACCESS_DENIED;
  }
  if (uint32_t rc = CheckKeyFile(files.key, problem); rc != NO_ERROR) return rc;
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *problem = "the key " + files.key + " cannot be read or does not match " + files.certificate;
    return ERROR_ACCESS_DENIED;
  }
  return NO_ERROR;
}

// Adds every CRL of a PEM file to the context's store and checks each
// client certificate against its issuer's list.
uint32_t LoadRevocationList(SSL_CTX* ctx, const std::string& path, std::string* problem) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    *problem = "the revocation list " + path + " cannot be read: " + std::strerror(errno);
    return ERROR_ACCESS_DENIED;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int lists = 0;
  while (X509_CRL* crl = PEM_read_X509_CRL(file, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_crl(store, crl) == 1) ++lists;
    X509_CRL_free(crl);
  }
  std::fclose(file);
  ERR_clear_error();  // the read past the last list
  if (lists == 0) {
    *problem = "the revocation list " + path + " holds no CRL in PEM form";
    return ERROR_ACCESS_DENIED;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  return NO_ERROR;
}

bool SetNonBlocking(int fd) {
  // The existing flags are read first, because F_SETFL replaces the whole set.
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits for what OpenSSL asked for. 0 to try again, 640 at the deadline.
uint32_t WaitFor(int fd, int sslError, const Deadline& deadline) {
  // The error picks the direction, not the operation under way: in TLS a read may have to wait
  // until the socket can be written, and the reverse.
  pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    // The remaining time is worked out again on each round, so signals cannot stretch the wait.
    const int n = poll(&p, 1, deadline.RemainingMs());
    // An error or a hang-up on the socket also counts as ready; the SSL call that is tried again
    // then reports it.
    if (n > 0) return NO_ERROR;
    if (n == 0) return ERROR_TIMEOUT;
    if (errno != EINTR) return FromErrno(errno, ErrnoContext::kSocket);
  }
}

// The code for a failed SSL call that is no wait.
uint32_t FailureCode(int sslError) {
  // The queued error and errno are both taken before the queue is cleared, since clearing loses
  // the first and may change the second.
  const unsigned long e = ERR_peek_last_error();
  const int savedErrno = errno;
  ERR_clear_error();
  if (sslError == SSL_ERROR_ZERO_RETURN) return ERROR_BROKEN_PIPE;
  if (sslError == SSL_ERROR_SYSCALL) {
    // The peer is gone. ReadSome turns this code into an ordinary end of data, while WriteAll
    // passes it on as a failure.
    if (savedErrno == 0 || savedErrno == EPIPE || savedErrno == ECONNRESET) {
      return ERROR_BROKEN_PIPE;
    }
    return FromErrno(savedErrno, ErrnoContext::kSocket);
  }
  if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
    // Either the check of the peer's certificate failed here, or the peer sent an alert refusing
    // ours. In TLS 1.3 a client can finish its handshake before the server's refusal arrives, so
    // this may first show in a later read or write.
    const int reason = ERR_GET_REASON(e);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED || reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA ||
        reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE ||
        reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN ||
        reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) {
      return ERROR_ACCESS_DENIED;
    }
  }
  return ERROR_UNEXP_NET_ERR;
}

std::string AddressText(const sockaddr_storage& ss, bool withPort) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    // An IPv4 peer on an IPv6 socket has its address in the last 4 of the 16 bytes. It is printed
    // in IPv4 form, so the same host gives the same text on either kind of socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    }
    port = ntohs(in6->sin6_port);
  }
  std::string text = host;
  if (withPort) text += " port " + std::to_string(port);
  return text;
}

// Connects a non-blocking socket to one address within the deadline.
uint32_t ConnectOne(const addrinfo* ai, const Deadline& deadline, int* out) {
  const int fd =
      socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return FromErrno(errno, ErrnoContext::kSocket);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      close(fd);
      return err == ECONNREFUSED                           ? ERROR_PATH_NOT_FOUND
             : (err == ENETUNREACH || err == EHOSTUNREACH) ? ERROR_BAD_NETPATH
                                                           : FromErrno(err, ErrnoContext::kSocket);
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, deadline.RemainingMs());
    } while (n < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    if (n <= 0) {
      close(fd);
      return ERROR_BAD_NETPATH;  // nobody answers at that address
    }
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      close(fd);
      return err == ECONNREFUSED ? ERROR_PATH_NOT_FOUND
             : (err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT)
                 ? ERROR_BAD_NETPATH
                 : FromErrno(err, ErrnoContext::kSocket);
    }
  }
  *out = fd;
  return NO_ERROR;
}

// Runs the handshake to its end or the deadline.
uint32_t Handshake(SSL* ssl, int fd, const Deadline& deadline) {
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // could make a plain wait look like a failure. The reads and writes below clear it for the
    // same reason.
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    if (r == 1) return NO_ERROR;
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // All rounds share one deadline, so a peer that sends its handshake in small pieces gains no
      // time.
      if (uint32_t rc = WaitFor(fd, err, deadline); rc != NO_ERROR) return rc;
      continue;
    }
    return FailureCode(err);
  }
}

}  // namespace

TlsContext::TlsContext() : impl_(std::make_unique<Impl>()) {}
// Defined here and not in the header because destroying impl_ needs the complete Impl.
TlsContext::~TlsContext() = default;

uint32_t TlsContext::MakeServer(const TlsFiles& files, std::unique_ptr<TlsContext>* out,
                                std::string* problem) {
  std::unique_ptr<TlsContext> c(new TlsContext());
  c->impl_->server = true;
  c->impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (c->impl_->ctx == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  SSL_CTX* ctx = c->impl_->ctx;
  if (uint32_t rc = CommonSetUp(ctx, files, true, problem); rc != NO_ERROR) return rc;
  // Clients are told which CA to present a certificate of.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ca.c_str());
  if (names == nullptr) {
    *problem = "the client CA certificate " + files.ca + " cannot be read";
    return ERROR_ACCESS_DENIED;
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  if (!files.crl.empty()) {
    if (uint32_t rc = LoadRevocationList(ctx, files.crl, problem); rc != NO_ERROR) return rc;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, KeepGoing);
  X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(ctx), X509_PURPOSE_SSL_CLIENT);
  // One ticket per connection, good for five minutes, so a client that
  // connects again (the console, request after request) resumes. Tickets
  // are sealed with this context's keys: a reload ends them all, so a
  // certificate revoked since is checked again in full.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(ctx, kTicketSeconds);
  static const unsigned char kIdContext[] = "gravelock";
  SSL_CTX_set_session_id_context(ctx, kIdContext, sizeof kIdContext - 1);
  *out = std::move(c);
  return NO_ERROR;
}

uint32_t TlsContext::MakeClient(const TlsFiles& files, std::unique_ptr<TlsContext>* out,
                                std::string* problem) {
  std::unique_ptr<TlsContext> c(new TlsContext());
  c->impl_->ctx = SSL_CTX_new(TLS_client_method());
  if (c->impl_->ctx == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  SSL_CTX* ctx = c->impl_->ctx;
  if (uint32_t rc = CommonSetUp(ctx, files, false, problem); rc != NO_ERROR) return rc;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(ctx), X509_PURPOSE_SSL_SERVER);
  SSL_CTX_set_app_data(ctx, c->impl_.get());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, KeepSession);
  *out = std::move(c);
  return NO_ERROR;
}

TlsStream::TlsStream() : impl_(std::make_unique<Impl>()) {}
TlsStream::~TlsStream() = default;
TlsStream::TlsStream(TlsStream&&) noexcept = default;
// Moving leaves the source without an Impl, which is why the accessors test impl_ first. Assigning
// over an open stream closes it without a close_notify.
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;

int TlsStream::fd() const { return impl_ ? impl_->fd : -1; }
bool TlsStream::open() const { return impl_ && impl_->ssl != nullptr; }

void TlsStream::Close() {
  if (impl_) impl_->CloseNow(true);
}

// The stream owns fd from here on, whatever the result, so the caller must not close it. After a
// failure it stays in the stream until Close or destruction. The stream must not have been moved
// from.
uint32_t TlsStream::Accept(TlsContext& context, int fd, int32_t timeoutMs) {
  Close();
  impl_->fd = fd;
  impl_->peerLen = sizeof impl_->peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&impl_->peer), &impl_->peerLen) != 0) {
    // A length of 0 marks the address as unknown, and PeerAddress and PeerHost then give "?".
    impl_->peerLen = 0;
  }
  if (!SetNonBlocking(fd)) return FromErrno(errno, ErrnoContext::kSocket);
  // Without Nagle's delay a short record goes out at once and does not wait for an earlier one to
  // be acknowledged.
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  impl_->ssl = SSL_new(context.impl()->ctx);
  if (impl_->ssl == nullptr || SSL_set_fd(impl_->ssl, fd) != 1) return ERROR_NOT_ENOUGH_MEMORY;
  SSL_set_accept_state(impl_->ssl);
  return Handshake(impl_->ssl, fd, Deadline(timeoutMs));
}

uint32_t TlsStream::Dial(TlsContext& context, const std::string& host, uint16_t port,
                         int32_t timeoutMs) {
  Close();
  const Deadline deadline(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (host.empty() || getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
    return ERROR_BAD_NETPATH;
  }
  uint32_t rc = ERROR_BAD_NETPATH;
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    rc = ConnectOne(ai, deadline, &fd);
    if (rc == NO_ERROR) {
      std::memcpy(&impl_->peer, ai->ai_addr, ai->ai_addrlen);
      impl_->peerLen = ai->ai_addrlen;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return rc;
  impl_->fd = fd;
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  impl_->ssl = SSL_new(context.impl()->ctx);
  if (impl_->ssl == nullptr || SSL_set_fd(impl_->ssl, fd) != 1) return ERROR_NOT_ENOUGH_MEMORY;
  impl_->sessionKey = host + ":" + service;
  SSL_set_app_data(impl_->ssl, &impl_->sessionKey);
  {
    TlsContext::Impl* c = context.impl();
    std::lock_guard<std::mutex> lock(c->sessionsLock);
    auto found = c->sessions.find(impl_->sessionKey);
    if (found != c->sessions.end()) (void)SSL_set_session(impl_->ssl, found->second);
  }
  // The service's certificate must name the host dialled (a name or an
  // address), and the name goes out for servers that keep several.
  in6_addr scratch;
  const bool literal = inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                       inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl_->ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(impl_->ssl, host.c_str());
    SSL_set1_host(impl_->ssl, host.c_str());
  }
  SSL_set_connect_state(impl_->ssl);
  rc = Handshake(impl_->ssl, fd, deadline);
  if (rc == ERROR_UNEXP_NET_ERR && SSL_get_verify_result(impl_->ssl) != X509_V_OK) {
    rc = ERROR_ACCESS_DENIED;
  }
  if (rc != NO_ERROR) Close();
  return rc;
}

// Success with *got at 0 means that the peer has closed, so callers must check the count and not
// only the code.
uint32_t TlsStream::ReadSome(void* buf, size_t size, size_t* got, int32_t timeoutMs) {
  *got = 0;
  if (!open()) return ERROR_INVALID_HANDLE;
  const Deadline deadline(timeoutMs);
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_read_ex(impl_->ssl, buf, size, &n);
    if (r == 1) {
      *got = n;
      return NO_ERROR;
    }
    const int err = SSL_get_error(impl_->ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The deadline was fixed at the start, so records that carry no data for the caller do not
      // extend the wait.
      if (uint32_t rc = WaitFor(impl_->fd, err, deadline); rc != NO_ERROR) return rc;
      continue;
    }
    // The peer's close (with or without close_notify) reads as the end.
    if (err == SSL_ERROR_ZERO_RETURN) return NO_ERROR;
    const uint32_t rc = FailureCode(err);
    return rc == ERROR_BROKEN_PIPE ? NO_ERROR : rc;
  }
}

uint32_t TlsStream::ReadExact(void* buf, size_t size, size_t* got, int32_t timeoutMs) {
  *got = 0;
  if (!open()) return ERROR_INVALID_HANDLE;
  const Deadline deadline(timeoutMs);
  auto* bytes = static_cast<uint8_t*>(buf);
  while (*got < size) {
    size_t n = 0;
    int remaining = deadline.RemainingMs();
    if (remaining == 0) return ERROR_TIMEOUT;
    // Nothing read ahead: the wait comes first, which spares the read that
    // would only have found the socket empty.
    if (!HasBuffered()) {
      if (uint32_t rc = WaitFor(impl_->fd, SSL_ERROR_WANT_READ, deadline); rc != NO_ERROR) {
        return rc;
      }
      remaining = deadline.RemainingMs();
    }
    if (uint32_t rc = ReadSome(bytes + *got, size - *got, &n, remaining); rc != NO_ERROR) {
      return rc;
    }
    if (n == 0) return NO_ERROR;  // closed
    *got += n;
  }
  return NO_ERROR;
}

// Success means that the kernel has taken the bytes, not that the peer has them; Drain waits for
// that. A size of 0 returns without calling OpenSSL.
uint32_t TlsStream::WriteAll(const void* buf, size_t size, int32_t timeoutMs) {
  if (!open()) return ERROR_INVALID_HANDLE;
  const Deadline deadline(timeoutMs);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < size) {
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_write_ex(impl_->ssl, bytes + done, size - done, &n);
    if (r == 1) {
      // After a partial write the next round goes on behind the bytes already taken.
      done += n;
      continue;
    }
    const int err = SSL_get_error(impl_->ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (uint32_t rc = WaitFor(impl_->fd, err, deadline); rc != NO_ERROR) return rc;
      continue;
    }
    return FailureCode(err);
  }
  return NO_ERROR;
}

uint32_t TlsStream::Drain(int32_t timeoutMs) {
  if (!open()) return ERROR_INVALID_HANDLE;
  const Deadline deadline(timeoutMs);
  for (int i = 0;; ++i) {
    int queued = 0;
    // For TCP this counts the bytes sent or waiting that the peer has not acknowledged. Zero means
    // that its system has them, not that its program has read them.
    if (ioctl(impl_->fd, SIOCOUTQ, &queued) != 0) return FromErrno(errno, ErrnoContext::kSocket);
    if (queued <= 0) return NO_ERROR;
    if (deadline.Passed()) return ERROR_TIMEOUT;
    // A sleep without descriptors: the first four rounds do not wait, as an acknowledgement may
    // come almost at once, and later ones pause for 1 ms.
    poll(nullptr, 0, i < 4 ? 0 : 1);
  }
}

bool TlsStream::Resumed() const { return open() && SSL_session_reused(impl_->ssl) == 1; }

// Ask this before polling the socket: bytes that OpenSSL has already read no longer make it
// readable. True may also mean part of a record, so a read can still have to wait.
bool TlsStream::HasBuffered() const { return open() && SSL_has_pending(impl_->ssl) == 1; }

// kNone leaves both texts empty, kUntrusted gives at most the subject, and kTrusted also sets the
// account. The subject of an untrusted peer is its own claim, and so is fit for a log but not for
// a decision.
TlsPeer TlsStream::Peer(std::string* account, std::string* subject) const {
  account->clear();
  subject->clear();
  if (!open()) return TlsPeer::kNone;
  X509* cert = SSL_get1_peer_certificate(impl_->ssl);
  // This must come before the verify result is used, because OpenSSL reports X509_V_OK when the
  // peer sent no certificate at all.
  if (cert == nullptr) return TlsPeer::kNone;
  TlsPeer result = TlsPeer::kUntrusted;
  // The name belongs to cert, so it is used only until the X509_free below.
  X509_NAME* name = X509_get_subject_name(cert);
  // The subject for the log (escaped by the caller), one line.
  if (char* text = X509_NAME_oneline(name, nullptr, 0); text != nullptr) {
    *subject = text;
    OPENSSL_free(text);
  }
  const std::string cn = AccountOf(name);
  // Both are needed: a valid chain whose subject gives no single account name remains untrusted.
  if (SSL_get_verify_result(impl_->ssl) == X509_V_OK && !cn.empty()) {
    result = TlsPeer::kTrusted;
    *account = cn;
  }
  X509_free(cert);
  return result;
}

std::string TlsStream::PeerAddress() const {
  if (!impl_ || impl_->peerLen == 0) return "?";
  return AddressText(impl_->peer, true);
}

std::string TlsStream::PeerHost() const {
  if (!impl_ || impl_->peerLen == 0) return "?";
  return AddressText(impl_->peer, false);
}

// Uses the same hints as Dial, so both ask the resolver for the same kinds of address. Nothing is
// connected, so true does not mean that the host answers.
bool HostResolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  freeaddrinfo(list);
  return true;
}

uint32_t CertificateAccount(const std::string& path, std::string* account) {
  account->clear();
  // The "e" closes the file on exec, so a child process does not inherit it.
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  // Reads the first certificate in the file and checks no chain: the account is what the file
  // says, not proof that a service would accept it.
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // Clears what a failed parse leaves in this thread's error queue, where a later TLS call could
  // take it for its own.
  ERR_clear_error();
  if (cert == nullptr) return 13;
  *account = AccountOf(X509_get_subject_name(cert));
  X509_free(cert);
  // A file that holds no readable certificate and a certificate without exactly one valid account
  // name give the same code.
  return account->empty() ? 13 : NO_ERROR;
}

}  // namespace gravelock::platform
