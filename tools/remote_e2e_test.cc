// The management pipe over the network, with the real programs on
// loopback: gravemon listening with TLS (certificates made here with the
// openssl command), grvkrpt, clrgrvk and killgrvk dialling \\localhost:PORT.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/lanserver.h"
#include "platform/pipe.h"
#include "platform/rundir.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "platform/tls.h"
#include "protocol/client.h"
#include "protocol/message.h"
#include "tools/exit_code.h"
#include "tools/testing/service_probe.h"

namespace gravelock::tools {
namespace {

using platform::Environment;
using platform::ProgramResult;
using platform::RunProgram;
using platform::ScopedEnv;
using platform::TempDir;

const std::string kReportTitle = "\n\n                     Gravelock 2.0 -  Activity Report\n\n";
const std::string kResetTitle = "\n\n                      Gravelock 2.0 -  Reset Utility\n\n";
const std::string kTerminateTitle =
    "\n\n                   Gravelock 2.0 -  Termination Utility\n\n";
const std::string kBusy = "Gravelock Pipe Busy\n\n    Try Again\n";

bool Openssl(const std::vector<std::string>& args) {
  ProgramResult r = RunProgram("/usr/bin/openssl", args, {});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.exitCode == 0;
}

// A small CA and the certificates it issues, made with the openssl command
// as the README shows.
struct Pki {
  explicit Pki(std::string dir) : dir(std::move(dir)) {}
  std::string dir;
  std::string Path(const std::string& name) const { return dir + "/" + name; }

  bool MakeCa(const std::string& name) {
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", Path(name + ".key"), "-out", Path(name + ".crt"), "-subj",
                    "/CN=" + name, "-days", "2"}) &&
           chmod(Path(name + ".key").c_str(), 0600) == 0;
  }
  // A certificate for cn signed by ca; extensions as given.
  bool Issue(const std::string& ca, const std::string& name, const std::string& cn,
             const std::string& extensions) {
    std::ofstream(Path(name + ".ext")) << extensions << "\n";
    static int serial = 1;
    return Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", Path(name + ".key"), "-out", Path(name + ".csr"), "-subj",
                    "/CN=" + cn}) &&
           Openssl({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca + ".crt"), "-CAkey",
                    Path(ca + ".key"), "-set_serial", std::to_string(serial++), "-days", "2",
                    "-out", Path(name + ".crt"), "-extfile", Path(name + ".ext")}) &&
           chmod(Path(name + ".key").c_str(), 0600) == 0;
  }
  // Writes ca's revocation list to crl, revoking the certificates named.
  bool Revoke(const std::string& ca, const std::vector<std::string>& names,
              const std::string& crl) {
    const std::string db = Path(ca + ".index");
    const std::string config = Path(ca + ".cnf");
    std::ofstream(db, std::ios::trunc).flush();
    std::ofstream(Path(ca + ".crlnumber"), std::ios::trunc) << "01\n";
    std::ofstream(config, std::ios::trunc) << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << db
                                           << "\ncrlnumber = " << Path(ca + ".crlnumber")
                                           << "\ndefault_md = sha256\ndefault_crl_days = 2\n";
    const std::vector<std::string> signer = {"-config",         config,  "-keyfile",
                                             Path(ca + ".key"), "-cert", Path(ca + ".crt")};
    for (const std::string& name : names) {
      std::vector<std::string> args = {"ca"};
      args.insert(args.end(), signer.begin(), signer.end());
      args.insert(args.end(), {"-revoke", Path(name + ".crt")});
      if (!Openssl(args)) return false;
    }
    std::vector<std::string> args = {"ca"};
    args.insert(args.end(), signer.begin(), signer.end());
    args.insert(args.end(), {"-gencrl", "-out", crl});
    return Openssl(args);
  }
};

constexpr const char* kServerExt =
    "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth";
constexpr const char* kClientExt = "extendedKeyUsage=clientAuth";

// Connects a plain TCP socket from source (an address on loopback) to
// 127.0.0.1:port; -1 on failure.
int TcpFrom(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the service has closed fd (end of file or reset), within ms.
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

#ifdef GRAVEMON_PATH

class RemoteEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteDir_ = new TempDir();
    pki_ = new Pki(suiteDir_->path());
    std::string user;
    ASSERT_EQ(platform::CurrentUserName(&user), 0u);
    ASSERT_TRUE(pki_->MakeCa("ca"));
    ASSERT_TRUE(pki_->MakeCa("otherca"));
    ASSERT_TRUE(pki_->Issue("ca", "server", "localhost", kServerExt));
    ASSERT_TRUE(pki_->Issue("ca", "admin", user, kClientExt));
    ASSERT_TRUE(pki_->Issue("ca", "carol", "carol", kClientExt));
    ASSERT_TRUE(pki_->Issue("otherca", "forged", user, kClientExt));
    ASSERT_TRUE(pki_->Issue("ca", "revoked", user, kClientExt));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete suiteDir_;
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(platform::CurrentUserName(&user_), 0u);
    runDir_ = dir_.Join("run");
    domain_ = dir_.Join("domain.db");
    config_ = dir_.Join("gravelock.conf");
    noConfig_ = dir_.Join("xdg");
    std::ofstream(config_) << "remote_listen = 127.0.0.1\nremote_port = 0\n"
                           << "remote_certificate = " << pki_->Path("server.crt") << "\n"
                           << "remote_key = " << pki_->Path("server.key") << "\n"
                           << "remote_client_ca = " << pki_->Path("ca.crt") << "\n";
    env_ = {{"GRAVELOCK_RUNDIR", runDir_},  {"GRAVELOCK_DOMAIN", domain_},
            {"GRAVELOCK_CONFIG", config_},  {"TZ", "UTC"},
            {"XDG_CONFIG_HOME", noConfig_}, {"GRAVELOCK_CLIENT_CA", pki_->Path("ca.crt")},
            {"GRAVELOCK_CLIENT_CERT", ""},  {"GRAVELOCK_CLIENT_KEY", ""},
            {"GRAVELOCK_PIPE_IDLE", "3"}};
    scoped_.push_back(std::make_unique<ScopedEnv>("GRAVELOCK_RUNDIR", runDir_));
    scoped_.push_back(std::make_unique<ScopedEnv>("GRAVELOCK_DOMAIN", domain_));
    scoped_.push_back(std::make_unique<ScopedEnv>("TZ", "UTC"));
    scoped_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", noConfig_));
    scoped_.push_back(std::make_unique<ScopedEnv>("GRAVELOCK_CLIENT_CA", pki_->Path("ca.crt")));
    tzset();
    ASSERT_EQ(testing::CreateDomain(domain_, {{user_, lanserver::USER_PRIV_ADMIN},
                                              {"carol", lanserver::USER_PRIV_USER},
                                              {"ALICE", lanserver::USER_PRIV_USER},
                                              {"BOB", lanserver::USER_PRIV_USER}}),
              0u);
  }
  void TearDown() override { service_.Stop(); }

  // Replaces (or adds) one of the service's environment variables.
  void SetServiceEnv(const std::string& name, const std::string& value) {
    for (auto& entry : env_) {
      if (entry.first == name) {
        entry.second = value;
        return;
      }
    }
    env_.push_back({name, value});
  }

  void StartService() {
    serviceOut_ = dir_.Join("service.out");
    ASSERT_TRUE(service_.Start(GRAVEMON_PATH, {"/E=3", "/W=10", "/L=" + dir_.Join("GraveMON.LOG")},
                               env_, serviceOut_));
    const std::string marker = "Start: Remote Management On 127.0.0.1 Port ";
    ASSERT_TRUE(testing::WaitFor(
        [&] { return testing::ReadFile(serviceOut_).find(marker) != std::string::npos; },
        std::chrono::milliseconds(20000)))
        << testing::ReadFile(serviceOut_);
    const std::string out = testing::ReadFile(serviceOut_);
    port_ = static_cast<uint16_t>(std::stoi(out.substr(out.find(marker) + marker.size())));
    server_ = "\\\\localhost:" + std::to_string(port_);
  }

  // The service's output once it holds text (the connection lines are
  // written by its main thread a moment after the connection).
  std::string OutputWith(const std::string& text) {
    EXPECT_TRUE(testing::WaitFor(
        [&] { return testing::ReadFile(serviceOut_).find(text) != std::string::npos; },
        std::chrono::milliseconds(10000)))
        << text << "\n"
        << testing::ReadFile(serviceOut_);
    return testing::ReadFile(serviceOut_);
  }

  // The client's certificate: a name of the Pki, or empty for none.
  Environment ClientEnv(const std::string& cert) {
    Environment env = env_;
    if (!cert.empty()) {
      env.push_back({"GRAVELOCK_CLIENT_CERT", pki_->Path(cert + ".crt")});
      env.push_back({"GRAVELOCK_CLIENT_KEY", pki_->Path(cert + ".key")});
    }
    return env;
  }
  ProgramResult Run(const char* program, const std::vector<std::string>& args,
                    const std::string& cert = "admin") {
    WaitUntilFree();
    return RunProgram(program, args, ClientEnv(cert));
  }
  void WaitUntilFree() {
    const std::string pipe = runDir_ + "/PIPE/GMANAGE";
    EXPECT_TRUE(testing::WaitFor([&] { return platform::PipeWait(pipe, 500) != 231; },
                                 std::chrono::milliseconds(10000)));
  }

  // CMD_AUTHORIZE for claimed over the network with cert (empty: none), on
  // a connection of this process; the reply's value, or 0 on failure.
  uint32_t AuthorizeRemotely(const std::string& cert, const std::string& claimed,
                             uint32_t* failureLimit) {
    WaitUntilFree();
    ScopedEnv c("GRAVELOCK_CLIENT_CERT", cert.empty() ? "" : pki_->Path(cert + ".crt"));
    ScopedEnv k("GRAVELOCK_CLIENT_KEY", cert.empty() ? "" : pki_->Path(cert + ".key"));
    protocol::ManagementPipe pipe;
    std::string problem;
    const uint32_t rc = protocol::OpenManagementPipe(server_ + protocol::kPipeName,
                                                     protocol::OpenRetry::kNone, &pipe, &problem);
    EXPECT_EQ(rc, 0u) << problem;
    if (rc != 0) return 0;
    protocol::ManagementMessage m;
    m.code = protocol::CMD_GET_FAILURE_LIMIT;
    EXPECT_EQ(protocol::SendManagementMessage(&pipe, m, true), 0u);
    EXPECT_EQ(protocol::ReceiveManagementMessage(&pipe, &m), 0u);
    *failureLimit = m.value;
    m = {};
    m.code = protocol::CMD_AUTHORIZE;
    protocol::WriteText(&m, claimed.c_str());
    EXPECT_EQ(protocol::SendManagementMessage(&pipe, m, true), 0u);
    EXPECT_EQ(protocol::ReceiveManagementMessage(&pipe, &m), 0u);
    EXPECT_EQ(m.code, protocol::CMD_AUTHORIZE);
    const uint32_t answer = m.value;
    // A change on that connection.
    m = {};
    m.code = protocol::CMD_SET_FAILURE_LIMIT;
    m.value = 7;
    EXPECT_EQ(protocol::SendManagementMessage(&pipe, m, true), 0u);
    EXPECT_EQ(protocol::ReceiveManagementMessage(&pipe, &m), 0u);
    EXPECT_EQ(m.code,
              answer == protocol::RSP_AUTHORIZED ? protocol::RSP_EXECUTED : protocol::RSP_DENIED);
    return answer;
  }

  static TempDir* suiteDir_;
  static Pki* pki_;
  TempDir dir_;
  std::string user_, runDir_, domain_, config_, noConfig_, serviceOut_, server_;
  uint16_t port_ = 0;
  Environment env_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
  platform::BackgroundProgram service_;
};

TempDir* RemoteEndToEnd::suiteDir_ = nullptr;
Pki* RemoteEndToEnd::pki_ = nullptr;

// The report's lines that name the server, which differ by design.
std::string WithoutServerLines(const std::string& report) {
  std::istringstream in(report);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pipe Opened To Gravelock At", 0) == 0 ||
        line.rfind("Gravelock Version", 0) == 0 || line.rfind("Log Being Written To", 0) == 0) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

TEST_F(RemoteEndToEnd, ReportOverTheNetworkIsTheLocalOne) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(testing::AppendAudit(domain_, now, lanserver::AE_BADPW, "ALICE", "WKS01"), 0u);
  }
  ASSERT_EQ(testing::AppendAudit(domain_, now, lanserver::AE_BADPW, "BOB", "WKS02"), 0u);
  std::vector<protocol::WatchRecord> watched;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        WaitUntilFree();
        return testing::List(protocol::CMD_LIST_WATCHED, &watched) == 0 && watched.size() == 2 &&
               watched[0].disabledTime != 0;
      },
      std::chrono::milliseconds(40000)));

  const ProgramResult local = Run(GRVKRPT_PATH, {});
  const ProgramResult remote = Run(GRVKRPT_PATH, {server_}, "");
  EXPECT_EQ(remote.exitCode, 0);
  ASSERT_NE(local.out.find("ALICE"), std::string::npos) << local.out;
  EXPECT_EQ(WithoutServerLines(remote.out), WithoutServerLines(local.out));
  EXPECT_NE(remote.out.find("Pipe Opened To Gravelock At " + server_ + "\n"), std::string::npos)
      << remote.out;
  EXPECT_NE(remote.out.find("Gravelock Version 2.0 Running on " + server_ + "\n"),
            std::string::npos);
  EXPECT_NE(
      remote.out.find("Log Being Written To " + server_ + "\\" + dir_.Join("GraveMON.LOG") + "\n"),
      std::string::npos);
  // The connection was logged once, with its address and no certificate.
  const std::string log = OutputWith(", No Certificate");
  EXPECT_NE(log.find("Remote Connection From 127.0.0.1 port "), std::string::npos) << log;
}

// The listener is a module beside the program's packages; a copy of the
// program outside the build tree finds none, says so in the start line
// and serves the local pipe alone.
TEST_F(RemoteEndToEnd, WithoutItsModuleTheServiceSaysSoAndServesTheLocalPipe) {
  const std::string copy = dir_.Join("gravemon");
  {
    std::ifstream from(GRAVEMON_PATH, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  serviceOut_ = dir_.Join("service.out");
  ASSERT_TRUE(service_.Start(copy, {"/E=3", "/W=10", "/L=" + dir_.Join("GraveMON.LOG")}, env_,
                             serviceOut_));
  const std::string marker =
      "Start: Error 126 Opening Remote Management: the remote management module cannot be "
      "loaded: " +
      dir_.path() + "/../";
  ASSERT_TRUE(testing::WaitFor(
      [&] { return testing::ReadFile(serviceOut_).find(marker) != std::string::npos; },
      std::chrono::milliseconds(20000)))
      << testing::ReadFile(serviceOut_);
  const ProgramResult local = Run(GRVKRPT_PATH, {});
  EXPECT_EQ(local.exitCode, 0) << local.out;
  EXPECT_NE(local.out.find("Gravelock Started At: "), std::string::npos) << local.out;
  EXPECT_FALSE(service_.WaitForExit(0));
}

TEST_F(RemoteEndToEnd, AdministratorCertificateChangesAndStopsTheService) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ProgramResult r = Run(CLRGRVK_PATH, {server_});
  EXPECT_EQ(r.out, kResetTitle + "Pipe Opened To Gravelock\n\n" +
                       "Gravelock Reset Transmited\nGravelock Executed Command\n");
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kDone));
  uint32_t limit = 0;
  EXPECT_EQ(AuthorizeRemotely("admin", user_, &limit), protocol::RSP_AUTHORIZED);
  EXPECT_EQ(limit, 3u);
  const std::string log = OutputWith("Remote: Errors  = 7 Password Failures");
  EXPECT_NE(log.find("Remote Cleared All Failures"), std::string::npos) << log;
  EXPECT_NE(log.find(", Certificate " + user_ + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Remote: Errors  = 7 Password Failures"), std::string::npos) << log;
  // Each change is followed by who asked: the certificate's subject and
  // the client's address.
  const std::string requested = " Requested by /CN=" + user_ + " (127.0.0.1), network\n";
  for (const std::string change :
       {"Remote Cleared All Failures\n", "Remote: Errors  = 7 Password Failures\n"}) {
    const size_t at = log.find(change);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.compare(at + change.size() + 19, requested.size(), requested), 0) << log;
  }
  // The key's text never reaches the log.
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);

  r = Run(KILLGRVK_PATH, {server_});
  EXPECT_EQ(r.out,
            kTerminateTitle + "Pipe Opened To Gravelock\n\n" +
                "Gravelock Termination Command Transmited\n\nTermination Command Accepted\n");
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(10000, &exitCode));
  EXPECT_EQ(exitCode, 0);
  const std::string end = OutputWith("Termination Command Received\n");
  const size_t at = end.find("Termination Command Received\n");
  EXPECT_EQ(end.compare(at + 29 + 19, requested.size(), requested), 0) << end;
}

TEST_F(RemoteEndToEnd, OtherUsersNoAndForeignCertificatesChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  struct Case {
    const char* cert;
    std::string claimed;
  };
  // carol's certificate claiming the administrator; carol claiming
  // herself (no administrator); no certificate; the administrator's name
  // in a certificate of another CA.
  for (const Case& c :
       std::vector<Case>{{"carol", user_}, {"carol", "carol"}, {"", user_}, {"forged", user_}}) {
    SCOPED_TRACE(std::string(c.cert) + " as " + c.claimed);
    uint32_t limit = 0;
    EXPECT_EQ(AuthorizeRemotely(c.cert, c.claimed, &limit), protocol::RSP_NOT_AUTHORIZED);
    EXPECT_EQ(limit, 3u);  // the query was answered, the change was not made
  }
  // The tools: carol's and the foreign certificate are refused by the
  // service; without a certificate the tool has no account to name.
  const std::string refused =
      kResetTitle + "Pipe Opened To Gravelock\n\n" + "Error Tranmitting Command\n\n";
  for (const char* cert : {"carol", "forged"}) {
    SCOPED_TRACE(cert);
    const ProgramResult r = Run(CLRGRVK_PATH, {server_}, cert);
    EXPECT_EQ(r.out, refused);
    EXPECT_EQ(r.exitCode, ToInt(ExitCode::kRefused));
  }
  const ProgramResult none = Run(KILLGRVK_PATH, {server_}, "");
  EXPECT_EQ(none.out, kTerminateTitle + "Admin Authority Required");
  EXPECT_EQ(none.exitCode, ToInt(ExitCode::kNotAdministrator));
  EXPECT_FALSE(service_.WaitForExit(0));
  const std::string log = OutputWith(", Certificate Not Trusted /CN=" + user_);
  EXPECT_EQ(log.find("Remote Cleared All Failures"), std::string::npos) << log;
}

TEST_F(RemoteEndToEnd, OneInstanceAcrossBothTransports) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  {
    // This user holds the instance locally: the same user over the network
    // is busy at once, as a second local client of his is.
    platform::PipeEnd holder;
    WaitUntilFree();
    ASSERT_EQ(platform::PipeOpen(runDir_ + "/PIPE/GMANAGE", &holder), 0u);
    EXPECT_EQ(RunProgram(GRVKRPT_PATH, {server_}, ClientEnv("admin")).out, kReportTitle + kBusy);
  }
  {
    // And the other way round.
    WaitUntilFree();
    ScopedEnv c("GRAVELOCK_CLIENT_CERT", pki_->Path("admin.crt"));
    ScopedEnv k("GRAVELOCK_CLIENT_KEY", pki_->Path("admin.key"));
    protocol::ManagementPipe holder;
    ASSERT_EQ(protocol::OpenManagementPipe(server_ + protocol::kPipeName,
                                           protocol::OpenRetry::kNone, &holder),
              0u);
    EXPECT_EQ(RunProgram(GRVKRPT_PATH, {}, env_).out, kReportTitle + kBusy);
    EXPECT_EQ(RunProgram(GRVKRPT_PATH, {server_}, ClientEnv("admin")).out, kReportTitle + kBusy);
  }
  {
    // Another peer (a client without a certificate) waits its turn and the
    // local holder yields: the local rule holds across transports.
    platform::PipeEnd holder;
    WaitUntilFree();
    ASSERT_EQ(platform::PipeOpen(runDir_ + "/PIPE/GMANAGE", &holder), 0u);
    const ProgramResult r = RunProgram(GRVKRPT_PATH, {server_}, ClientEnv(""));
    EXPECT_NE(r.out.find("Disable Accounts After 3 Failures"), std::string::npos) << r.out;
    uint8_t buf[protocol::kMessageSize];
    size_t got = 1;
    EXPECT_EQ(holder.Read(buf, sizeof buf, &got), 0u);
    EXPECT_EQ(got, 0u);  // the holder's connection was ended
  }
  // The console's open waits for a busy remote instance and gets it.
  protocol::ManagementPipe first;
  WaitUntilFree();
  ASSERT_EQ(protocol::OpenManagementPipe(server_ + protocol::kPipeName, protocol::OpenRetry::kNone,
                                         &first),
            0u);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    first.Close();
  });
  protocol::ManagementPipe second;
  EXPECT_EQ(protocol::OpenManagementPipe(server_ + protocol::kPipeName,
                                         protocol::OpenRetry::kConsole, &second),
            0u);
  release.join();
}

TEST_F(RemoteEndToEnd, StalledGarbageAndFloodingPeersHoldNothing) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // One peer says nothing, one sends no TLS at all, and a flood comes from
  // another loopback address.
  const int stalled = TcpFrom("127.0.0.1", port_);
  const int garbage = TcpFrom("127.0.0.1", port_);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(garbage, 0);
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(garbage, junk, sizeof junk - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof junk - 1));
  std::vector<int> flood;
  for (int i = 0; i < 12; ++i) {
    const int fd = TcpFrom("127.0.0.2", port_);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  EXPECT_TRUE(ClosedWithin(garbage, 2000));
  // Beyond its share the flood is turned away at once...
  EXPECT_TRUE(ClosedWithin(flood.back(), 2000));
  // ...and the others are served meanwhile, over the network and locally.
  EXPECT_NE(Run(GRVKRPT_PATH, {server_}, "").out.find("Disable Accounts After 3 Failures"),
            std::string::npos);
  EXPECT_NE(Run(GRVKRPT_PATH, {}).out.find("Disable Accounts After 3 Failures"), std::string::npos);
  // The stalled handshake ends after the idle time (3 s here).
  EXPECT_TRUE(ClosedWithin(stalled, 6000));
  EXPECT_TRUE(ClosedWithin(flood.front(), 6000));
  // The first of those connections is logged at once, the rest counted
  // for the next line (at most one a minute).
  const std::string log =
      OutputWith("Remote: 1 Connections Ended Before Their Handshake, Last From ");
  EXPECT_EQ(log.find("Remote Connection From 127.0.0.2"), std::string::npos) << log;
  for (int fd : flood) close(fd);
  close(stalled);
  close(garbage);
}

// The bytes on the wire, seen by a bare TLS client: the greeting, then a
// request that arrives in three TLS records is answered with one whole
// 520-byte frame; a list is a record at a time, each acknowledged; and a
// client that closes in the middle of a frame frees the instance at once.
TEST_F(RemoteEndToEnd, FramesInPiecesAndACloseMidFrame) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<platform::TlsContext> context;
  std::string problem;
  ASSERT_EQ(
      platform::TlsContext::MakeClient({"", "", pki_->Path("ca.crt"), ""}, &context, &problem), 0u)
      << problem;
  auto dial = [&](platform::TlsStream* tls) {
    WaitUntilFree();
    ASSERT_EQ(tls->Dial(*context, "localhost", port_, 5000), 0u);
    uint8_t greeting = 0xFF;
    size_t got = 0;
    ASSERT_EQ(tls->ReadExact(&greeting, 1, &got, 5000), 0u);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(greeting, platform::kGreetingConnected);
  };
  auto exchange = [&](platform::TlsStream& tls, uint32_t code, std::vector<size_t> pieces) {
    protocol::ManagementMessage m;
    m.code = code;
    protocol::WireMessage wire{};
    protocol::Encode(m, &wire);
    size_t at = 0;
    for (size_t piece : pieces) {
      EXPECT_EQ(tls.WriteAll(wire.data() + at, piece, 5000), 0u);
      at += piece;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    protocol::WireMessage reply{};
    size_t got = 0;
    EXPECT_EQ(tls.ReadExact(reply.data(), reply.size(), &got, 5000), 0u);
    EXPECT_EQ(got, reply.size());
    protocol::ManagementMessage answer;
    protocol::Decode(reply.data(), got, &answer);
    return answer;
  };
  {
    platform::TlsStream tls;
    ASSERT_NO_FATAL_FAILURE(dial(&tls));
    const protocol::ManagementMessage limit =
        exchange(tls, protocol::CMD_GET_FAILURE_LIMIT, {1, 300, protocol::kMessageSize - 301});
    EXPECT_EQ(limit.code, protocol::CMD_GET_FAILURE_LIMIT);
    EXPECT_EQ(limit.value, 3u);
    tls.Close();
  }
  // Two watched accounts: two records, each acknowledged, and the end.
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  for (const char* user : {"ALICE", "BOB"}) {
    ASSERT_EQ(testing::AppendAudit(domain_, now, lanserver::AE_BADPW, user, "WKS1"), 0u);
  }
  std::vector<protocol::WatchRecord> watched;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        WaitUntilFree();
        return testing::List(protocol::CMD_LIST_WATCHED, &watched) == 0 && watched.size() == 2;
      },
      std::chrono::milliseconds(40000)));
  {
    platform::TlsStream tls;
    ASSERT_NO_FATAL_FAILURE(dial(&tls));
    protocol::ManagementMessage reply =
        exchange(tls, protocol::CMD_LIST_WATCHED, {protocol::kMessageSize});
    std::vector<uint32_t> codes;
    while (reply.code == protocol::CMD_LIST_WATCHED ||
           reply.code == protocol::RSP_LIST_WATCHED_NEXT) {
      codes.push_back(reply.code);
      reply = exchange(tls, protocol::CMD_ACK, {protocol::kMessageSize});
    }
    EXPECT_EQ(codes,
              (std::vector<uint32_t>{protocol::CMD_LIST_WATCHED, protocol::RSP_LIST_WATCHED_NEXT}));
    EXPECT_EQ(reply.code, protocol::RSP_LIST_WATCHED_END);
    EXPECT_EQ(reply.value, 2u);
    // Half a frame, then the close: nothing more is read, and the next
    // client (a local one) is served.
    protocol::WireMessage half{};
    EXPECT_EQ(tls.WriteAll(half.data(), half.size() / 2, 5000), 0u);
    tls.Close();
  }
  const std::string pipe = runDir_ + "/PIPE/GMANAGE";
  EXPECT_EQ(platform::PipeWait(pipe, 2000), 0u);
  EXPECT_NE(Run(GRVKRPT_PATH, {}).out.find("Disable Accounts After 3 Failures"), std::string::npos);
  EXPECT_FALSE(service_.WaitForExit(0));
}

// grvkctl over the network: any client lists, only an administrator's
// certificate clears.
TEST_F(RemoteEndToEnd, OneAccountToolOverTheNetwork) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  ASSERT_EQ(testing::AppendAudit(domain_, now, lanserver::AE_BADPW, "BOB", "WKS02"), 0u);
  ProgramResult r;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        r = Run(GRVKCTL_PATH, {"list", server_}, "");
        return r.out.find(R"("user":"BOB")") != std::string::npos;
      },
      std::chrono::milliseconds(40000)))
      << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(
      r.out.rfind(
          R"({"watched":[{"user":"BOB","scope":"account","computer":"WKS02","address":null,"failures":1,)",
          0),
      0u)
      << r.out;
  r = Run(GRVKCTL_PATH, {"clear", "BOB", server_}, "carol");
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kRefused)) << r.err;
  r = Run(GRVKCTL_PATH, {"clear", "BOB", server_}, "");
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kNotAdministrator)) << r.err;
  r = Run(GRVKCTL_PATH, {"clear", "BOB", server_});
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kDone)) << r.err;
  EXPECT_EQ(r.out, "cleared BOB\n");
  r = Run(GRVKCTL_PATH, {"list", server_}, "");
  EXPECT_EQ(r.out, "{\"watched\":[],\"disabled\":[],\"unfamiliar\":[]}\n");
}

// A second connection of one process resumes its session (no certificate
// signed and checked again) and keeps the certificate's account; a reload
// (SIGHUP) ends every ticket, so the next one is checked in full.
TEST_F(RemoteEndToEnd, ASecondConnectionResumesAndAReloadEndsTheTickets) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<platform::TlsContext> context;
  std::string why;
  ASSERT_EQ(platform::TlsContext::MakeClient(
                {pki_->Path("admin.crt"), pki_->Path("admin.key"), pki_->Path("ca.crt"), {}},
                &context, &why),
            0u)
      << why;
  // Connects, takes the greeting, closes (or lets the stream go, as the
  // client library's connection does); whether the session was resumed.
  auto connect = [&](bool close = true) {
    WaitUntilFree();
    platform::TlsStream stream;
    EXPECT_EQ(stream.Dial(*context, "localhost", port_, 10000), 0u);
    uint8_t greeting = 0;
    size_t got = 0;
    EXPECT_EQ(stream.ReadExact(&greeting, 1, &got, 10000), 0u);
    EXPECT_EQ(greeting, platform::kGreetingConnected);
    const bool resumed = stream.Resumed();
    if (close) stream.Close();
    return resumed;
  };
  EXPECT_FALSE(connect());
  EXPECT_TRUE(connect());
  // A stream destroyed without Close leaves its ticket good for the next.
  EXPECT_TRUE(connect(false));
  EXPECT_TRUE(connect(false));
  // Both connections are the administrator's.
  const std::string line = ", Certificate " + user_ + "\n";
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        const std::string log = testing::ReadFile(serviceOut_);
        const size_t first = log.find(line);
        return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
      },
      std::chrono::milliseconds(10000)))
      << testing::ReadFile(serviceOut_);
  ASSERT_EQ(kill(service_.pid(), SIGHUP), 0);
  OutputWith("Remote: Certificates Reloaded");
  EXPECT_FALSE(connect());
  EXPECT_TRUE(connect());
}

// The threads of the service's process.
size_t ThreadCount(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A connection's thread waits for the next one when it is done, so
// connections one after the other are served by one thread, not a new one
// each; and a stop ends the waiting thread too (the service exits).
TEST_F(RemoteEndToEnd, ConnectionsOneAfterTheOtherShareAThread) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string report = "Disable Accounts After 3 Failures";
  // The local pipe first, so every thread the service keeps is there.
  ASSERT_NE(Run(GRVKRPT_PATH, {}).out.find(report), std::string::npos);
  WaitUntilFree();
  const size_t before = ThreadCount(service_.pid());
  ASSERT_NE(Run(GRVKRPT_PATH, {server_}, "").out.find(report), std::string::npos);
  WaitUntilFree();
  // The first connection's thread stays, waiting for the next.
  const size_t threads = ThreadCount(service_.pid());
  EXPECT_EQ(threads, before + 1);
  for (int i = 0; i < 10; ++i) {
    ASSERT_NE(Run(GRVKRPT_PATH, {server_}, "").out.find(report), std::string::npos) << i;
  }
  WaitUntilFree();
  EXPECT_EQ(ThreadCount(service_.pid()), threads);
  const ProgramResult r = Run(KILLGRVK_PATH, {server_});
  EXPECT_NE(r.out.find("Termination Command Accepted"), std::string::npos) << r.out;
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(10000, &exitCode));
  EXPECT_EQ(exitCode, 0);
}

// Sockets that send nothing, four from each of eight addresses, once held
// every slot for the idle time. Now half of the slots at most are
// half-open, two per source, a newcomer makes the oldest give way, and a
// handshake has a deadline of its own well short of the idle time.
TEST_F(RemoteEndToEnd, IdleSocketsDoNotKeepAClientOut) {
  SetServiceEnv("GRAVELOCK_PIPE_IDLE", "60");
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::vector<int> idle;
  for (int source = 2; source <= 9; ++source) {
    const std::string from = "127.0.0." + std::to_string(source);
    for (int i = 0; i < 4; ++i) {
      const int fd = TcpFrom(from.c_str(), port_);
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult report = Run(GRVKRPT_PATH, {server_}, "");
  EXPECT_EQ(report.exitCode, 0) << report.out;
  EXPECT_NE(report.out.find("Disable Accounts After 3 Failures"), std::string::npos) << report.out;
  const ProgramResult clear = Run(CLRGRVK_PATH, {server_});
  EXPECT_EQ(clear.exitCode, 0) << clear.out;
  // Every idle socket is closed within the handshake's deadline (5 s),
  // not the idle time.
  for (int fd : idle) {
    const int left = 8000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
    EXPECT_TRUE(ClosedWithin(fd, std::max(left, 0)));
    close(fd);
  }
}

// A revoked client certificate is not trusted; SIGHUP reads a new list,
// and a list that cannot be read leaves the last good one in force.
TEST_F(RemoteEndToEnd, RevokedCertificatesChangeNothingAndSighupReloadsTheList) {
  const std::string crl = dir_.Join("ca.crl");
  ASSERT_TRUE(pki_->Revoke("ca", {"revoked"}, crl));
  std::ofstream(config_, std::ios::app) << "remote_crl = " << crl << "\n";
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string refused =
      kResetTitle + "Pipe Opened To Gravelock\n\n" + "Error Tranmitting Command\n\n";
  ProgramResult r = Run(CLRGRVK_PATH, {server_}, "revoked");
  EXPECT_EQ(r.out, refused);
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kRefused));
  // The connection is logged with the certificate it was refused for.
  OutputWith(", Certificate Not Trusted /CN=" + user_);
  r = Run(CLRGRVK_PATH, {server_}, "admin");
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kDone)) << r.out;

  // The administrator's own certificate is revoked too, and the list
  // read again.
  ASSERT_TRUE(pki_->Revoke("ca", {"revoked", "admin"}, crl));
  ASSERT_EQ(kill(service_.pid(), SIGHUP), 0);
  OutputWith("Remote: Certificates Reloaded");
  r = Run(CLRGRVK_PATH, {server_}, "admin");
  EXPECT_EQ(r.out, refused);
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kRefused));

  // A damaged list is refused with its reason; the last good one stays.
  std::ofstream(crl, std::ios::trunc) << "not a list\n";
  ASSERT_EQ(kill(service_.pid(), SIGHUP), 0);
  const std::string log = OutputWith("Reloading Certificates: ");
  EXPECT_NE(log.find("Remote: Error 5 Reloading Certificates: the revocation list " + crl +
                     " holds no CRL in PEM form, The Old Ones Stay"),
            std::string::npos)
      << log;
  r = Run(CLRGRVK_PATH, {server_}, "admin");
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kRefused)) << r.out;
  // Queries are still answered for a revoked certificate.
  uint32_t limit = 0;
  EXPECT_EQ(AuthorizeRemotely("admin", user_, &limit), protocol::RSP_NOT_AUTHORIZED);
  EXPECT_EQ(limit, 3u);
  EXPECT_FALSE(service_.WaitForExit(0));
}

#endif  // GRAVEMON_PATH

TEST(RemoteClient, ErrorsMapToTheExplainedCodes) {
  TempDir dir;
  ScopedEnv ca("GRAVELOCK_CLIENT_CA", dir.Join("missing-ca.crt"));
  protocol::ManagementPipe pipe;
  // Unknown host: 53.
  EXPECT_EQ(protocol::OpenManagementPipe("\\\\no-such-host.invalid\\PIPE\\GMANAGE",
                                         protocol::OpenRetry::kNone, &pipe),
            53u);
  // Nobody listening: 3 (a port just freed).
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string name = "\\\\127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\\PIPE\\GMANAGE";
  close(fd);
  // No CA to check the service with: 5, with the reason.
  std::string problem;
  EXPECT_EQ(protocol::OpenManagementPipe(name, protocol::OpenRetry::kNone, &pipe, &problem), 5u);
  EXPECT_NE(problem.find("missing-ca.crt"), std::string::npos) << problem;
  {
    Pki pki(dir.path());
    ASSERT_TRUE(pki.MakeCa("ca"));
    ScopedEnv realCa("GRAVELOCK_CLIENT_CA", pki.Path("ca.crt"));
    EXPECT_EQ(protocol::OpenManagementPipe(name, protocol::OpenRetry::kNone, &pipe), 3u);
  }
  // Host names with ports.
  std::string host;
  uint16_t port = 0;
  EXPECT_TRUE(protocol::SplitRemoteHost("srv", &host, &port));
  EXPECT_EQ(host, "srv");
  EXPECT_EQ(port, 4652);
  EXPECT_TRUE(protocol::SplitRemoteHost("[::1]:99", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 99);
  EXPECT_TRUE(protocol::SplitRemoteHost("fe80::1", &host, &port));
  EXPECT_EQ(port, 4652);
  EXPECT_FALSE(protocol::SplitRemoteHost("srv:0", &host, &port));
  EXPECT_FALSE(protocol::SplitRemoteHost("srv:70000", &host, &port));
  EXPECT_FALSE(protocol::SplitRemoteHost(":5", &host, &port));
}

}  // namespace
}  // namespace gravelock::tools
