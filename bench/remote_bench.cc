// The management pipe over the network beside the local socket, in one
// run: the real gravemon on a real store with 500 watched accounts,
// listening with TLS 1.3 on loopback (certificates made here with the
// openssl command), and this process as the client through the client
// library, as grvkrpt and the console use it. Figures, medians of
// GRAVELOCK_BENCH_REPS repetitions (default 9):
//   - connection set-up (open to the greeting, TLS handshake included)
//     over the network, against the local open; goal under 5 ms; and
//     against a bare OpenSSL handshake (TCP connect, TLS 1.3 with the same
//     certificates and key type and the same key exchange groups, the
//     client's certificate verified, no resumption, an echo thread as
//     server) in the same run, goal within 2x;
//   - a CMD_GET_STATISTICS round trip on an open connection, both ways;
//   - a whole CMD_LIST_WATCHED of 500 records with their
//     acknowledgements, both ways; goal within 2x of the local one;
//   - for scale, 501 round trips of 520 bytes on a bare TCP connection on
//     loopback (an echo thread, no TLS, no service): what TCP itself costs
//     beside the local message socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_service.h"
#include "platform/pipe.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "protocol/client.h"
#include "protocol/message.h"

namespace {

using namespace gravelock;
using bench::NowNs;

constexpr int kWatched = 500;
constexpr int kOpens = 100;
constexpr int kQueries = 1000;
constexpr int kLists = 10;

bool Openssl(const std::vector<std::string>& args) {
  const platform::ProgramResult r = platform::RunProgram("/usr/bin/openssl", args, {});
  if (r.exitCode != 0) std::fprintf(stderr, "openssl: %s\n", r.err.c_str());
  return r.exitCode == 0;
}

// The small CA of the README: a CA, the service's certificate for
// localhost and a client certificate.
bool MakeCertificates(const platform::TempDir& dir) {
  auto p = [&](const std::string& n) { return dir.Join(n); };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"req"};
    all.insert(all.end(), args.begin(), args.begin() + 1);
    all.insert(all.end(), ec.begin(), ec.end());
    all.insert(all.end(), args.begin() + 1, args.end());
    return Openssl(all);
  };
  FILE* f = std::fopen(p("server.ext").c_str(), "w");
  if (f == nullptr) return false;
  std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n", f);
  std::fclose(f);
  f = std::fopen(p("client.ext").c_str(), "w");
  if (f == nullptr) return false;
  std::fputs("extendedKeyUsage=clientAuth\n", f);
  std::fclose(f);
  bool ok = req({"-x509", "-keyout", p("ca.key"), "-out", p("ca.crt"), "-subj", "/CN=Bench CA",
                 "-days", "2"});
  for (const char* who : {"server", "client"}) {
    const std::string w = who;
    ok = ok &&
         req({"-new", "-keyout", p(w + ".key"), "-out", p(w + ".csr"), "-subj",
              w == "server" ? "/CN=localhost" : "/CN=bench"}) &&
         Openssl({"x509", "-req", "-in", p(w + ".csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                  "-set_serial", w == "server" ? "1" : "2", "-days", "2", "-out", p(w + ".crt"),
                  "-extfile", p(w + ".ext")}) &&
         chmod(p(w + ".key").c_str(), 0600) == 0;
  }
  return ok;
}

bool Exact(int fd, char* buf, size_t n, bool send) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r =
        send ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL) : ::recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Microseconds for 501 round trips of 520 bytes over bare TCP on loopback.
double BareTcpList() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener);
    return 0;
  }
  const int one = 1;
  std::thread echo([listener, one] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[protocol::kMessageSize];
    while (Exact(fd, buf, sizeof buf, false) && Exact(fd, buf, sizeof buf, true)) {
    }
    close(fd);
  });
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  double us = 0;
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[protocol::kMessageSize] = {};
    const uint64_t t0 = NowNs();
    bool ok = true;
    for (int i = 0; i <= kWatched && ok; ++i) {
      ok = Exact(c, buf, sizeof buf, true) && Exact(c, buf, sizeof buf, false);
    }
    us = ok ? static_cast<double>(NowNs() - t0) / 1000 : 0;
  }
  close(c);
  echo.join();
  close(listener);
  return us;
}

// A bare OpenSSL context of one end with the bench's certificates.
SSL_CTX* BareContext(const platform::TempDir& certs, bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  const std::string who = server ? "server" : "client";
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1 ||
      SSL_CTX_load_verify_locations(ctx, certs.Join("ca.crt").c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, certs.Join(who + ".crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.Join(who + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (server) {
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  return ctx;
}

// Microseconds per bare handshake: connect, TLS 1.3 with a client
// certificate, one byte back (the greeting's place), close; kOpens times.
double BareHandshake(const platform::TempDir& certs) {
  SSL_CTX* serverCtx = BareContext(certs, true);
  SSL_CTX* clientCtx = BareContext(certs, false);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  double us = 0;
  if (serverCtx != nullptr && clientCtx != nullptr &&
      bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 8) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    std::thread server([&] {
      for (int i = 0; i < kOpens; ++i) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(serverCtx);
        SSL_set_fd(ssl, fd);
        const char greeting = 1;
        if (SSL_accept(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK) {
          SSL_write(ssl, &greeting, 1);
        }
        SSL_free(ssl);
        close(fd);
      }
    });
    const uint64_t t0 = NowNs();
    int done = 0;
    for (int i = 0; i < kOpens; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(clientCtx);
      char greeting = 0;
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 &&
          SSL_set1_host(ssl, "localhost") == 1 && SSL_connect(ssl) == 1 &&
          SSL_read(ssl, &greeting, 1) == 1) {
        ++done;
      }
      SSL_free(ssl);
      close(fd);
    }
    us = static_cast<double>(NowNs() - t0) / kOpens / 1000;
    server.join();
    if (done != kOpens) us = 0;
  }
  close(listener);
  if (serverCtx != nullptr) SSL_CTX_free(serverCtx);
  if (clientCtx != nullptr) SSL_CTX_free(clientCtx);
  ERR_clear_error();
  return us;
}

struct Figures {
  double openUs = 0, queryUs = 0, listUs = 0;
};

// One repetition against one pipe name.
bool MeasureOne(const std::string& name, const std::string& localPath, Figures* out) {
  double openNs = 0;
  for (int i = 0; i < kOpens; ++i) {
    // The instance is free again once the service has seen the last close.
    if (platform::PipeWait(localPath, 2000) != 0) return false;
    protocol::ManagementPipe pipe;
    const uint64_t t0 = NowNs();
    if (protocol::OpenManagementPipe(name, protocol::OpenRetry::kNone, &pipe) != 0) return false;
    openNs += static_cast<double>(NowNs() - t0);
  }
  if (platform::PipeWait(localPath, 2000) != 0) return false;
  protocol::ManagementPipe pipe;
  if (protocol::OpenManagementPipe(name, protocol::OpenRetry::kNone, &pipe) != 0) return false;
  uint64_t t0 = NowNs();
  for (int i = 0; i < kQueries; ++i) {
    if (!bench::LibraryQuery(&pipe)) return false;
  }
  const uint64_t t1 = NowNs();
  for (int i = 0; i < kLists; ++i) {
    if (!bench::LibraryList(&pipe, kWatched)) return false;
  }
  const uint64_t t2 = NowNs();
  out->openUs = openNs / kOpens / 1000;
  out->queryUs = static_cast<double>(t1 - t0) / kQueries / 1000;
  out->listUs = static_cast<double>(t2 - t1) / kLists / 1000;
  return true;
}

}  // namespace

int main() {
  const int reps = bench::Repetitions(9);
  const std::string gravemon = bench::ProgramPath("GRAVELOCK_BENCH_GRAVEMON", GRAVEMON_PATH);
  platform::TempDir certs;
  if (!certs.ok() || !MakeCertificates(certs)) {
    std::fprintf(stderr, "remote_bench: could not make the certificates\n");
    return 1;
  }
  const std::string settings =
      "remote_listen = 127.0.0.1\nremote_port = 0\n"
      "remote_certificate = " +
      certs.Join("server.crt") + "\n" + "remote_key = " + certs.Join("server.key") + "\n" +
      "remote_client_ca = " + certs.Join("ca.crt") + "\n";
  bench::BenchService service;
  if (!service.Start(gravemon, kWatched, settings)) {
    std::fprintf(stderr, "remote_bench: could not bring %s to %d watched accounts\n",
                 gravemon.c_str(), kWatched);
    return 1;
  }
  const std::string out = service.Output();
  const std::string marker = "Start: Remote Management On 127.0.0.1 Port ";
  const size_t at = out.find(marker);
  if (at == std::string::npos) {
    std::fprintf(stderr, "remote_bench: the service does not listen:\n%s", out.c_str());
    return 1;
  }
  const std::string port = std::to_string(std::atoi(out.c_str() + at + marker.size()));
  for (const auto& [name, value] : service.env()) setenv(name.c_str(), value.c_str(), 1);
  setenv("GRAVELOCK_CLIENT_CA", certs.Join("ca.crt").c_str(), 1);
  setenv("GRAVELOCK_CLIENT_CERT", certs.Join("client.crt").c_str(), 1);
  setenv("GRAVELOCK_CLIENT_KEY", certs.Join("client.key").c_str(), 1);
  const std::string remoteName = "\\\\localhost:" + port + "\\PIPE\\GMANAGE";

  std::vector<double> localOpen, remoteOpen, localQuery, remoteQuery, localList, remoteList,
      bareTcp, bareHandshake;
  for (int r = 0; r < reps; ++r) {
    Figures local, remote;
    if (!MeasureOne("\\PIPE\\GMANAGE", service.pipePath(), &local) ||
        !MeasureOne(remoteName, service.pipePath(), &remote)) {
      std::fprintf(stderr, "remote_bench: an exchange failed\n");
      return 1;
    }
    localOpen.push_back(local.openUs);
    remoteOpen.push_back(remote.openUs);
    localQuery.push_back(local.queryUs);
    remoteQuery.push_back(remote.queryUs);
    localList.push_back(local.listUs);
    remoteList.push_back(remote.listUs);
    bareTcp.push_back(BareTcpList());
    bareHandshake.push_back(BareHandshake(certs));
    if (bareHandshake.back() == 0) {
      std::fprintf(stderr, "remote_bench: the bare handshake failed\n");
      return 1;
    }
  }
  std::printf("remote_bench: %s, TLS 1.3 on loopback, %d watched, medians of %d repetitions\n",
              gravemon.c_str(), kWatched, reps);
  const double setUpUs = bench::Median(remoteOpen);
  bench::PrintFigure("connection set-up over TLS", "us", setUpUs, "local open",
                     bench::Median(localOpen), 0);
  std::printf("%-44s %10.2f ms   goal < 5 ms%s\n", "connection set-up over TLS", setUpUs / 1000,
              setUpUs < 5000 ? "" : "  MISSED");
  bench::PrintFigure("connection set-up over TLS", "us", setUpUs, "bare OpenSSL",
                     bench::Median(bareHandshake), 2.0);
  bench::PrintFigure("CMD_GET_STATISTICS round trip over TLS", "us", bench::Median(remoteQuery),
                     "local socket", bench::Median(localQuery), 0);
  bench::PrintFigure("CMD_LIST_WATCHED, 500 records, over TLS", "us", bench::Median(remoteList),
                     "local socket", bench::Median(localList), 2.0);
  bench::PrintFigure("501 bare TCP round trips on loopback", "us", bench::Median(bareTcp),
                     "local socket list", bench::Median(localList), 0);
  bench::PrintFigure("CMD_LIST_WATCHED, 500 records, over TLS", "us", bench::Median(remoteList),
                     "501 bare TCP trips", bench::Median(bareTcp), 0);
  return 0;
}
