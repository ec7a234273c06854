// The pipe server on a real socket: every query's reply, unknown and
// malformed requests, CMD_AUTHORIZE's peer check, the order of the change
// checks, and CMD_TERMINATE.
#include "service/management_pipe_server.h"

#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rundir.h"
#include "protocol/message.h"
#include "service/testing/pipe_harness.h"
#include "service/testing/pipe_test_client.h"

namespace gravelock::service {
namespace {

using protocol::ManagementMessage;
using testing::PipeHarness;
using testing::TestClient;
using testing::WaitFor;

// Name of the account running the test. Start registers it as an administrator and the tests claim
// it in CMD_AUTHORIZE, so it must be the name the service finds for this process at the other end
// of the socket.
std::string Me() {
  std::string name;
  EXPECT_EQ(0u, platform::CurrentUserName(&name));
  return name;
}

// Changes only a to z, whatever the locale; digits, punctuation and bytes above 127 stay as they
// are.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

// Little-endian words, as the blocks hold them.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    // Shifting fixes the byte order independently of the host: 45000 is 0xAFC8 and goes out as C8
    // AF 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

// data as it must arrive: prefix, then zeros to the end.
void ExpectData(const ManagementMessage& m, const std::vector<uint8_t>& prefix) {
  // Looks at the whole data area, not just the prefix, so bytes left over from a request or an
  // earlier reply fail the check as well. A prefix longer than kDataSize would be compared only up
  // to that size.
  for (size_t i = 0; i < protocol::kDataSize; ++i) {
    uint8_t want = i < prefix.size() ? prefix[i] : 0;
    ASSERT_EQ(want, m.data[i]) << "data byte " << i;
  }
}

// Leaves out the terminating NUL; the zeros ExpectData demands after the prefix stand for it.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Fixture that holds one harness per test. h_ is null until Start (or the test itself) makes it,
// so nothing else here may be called earlier. Clients are locals of the test body and are
// therefore gone before h_ is destroyed.
class PipeServerTest : public ::testing::Test {
 protected:
  // The accounts are in place before the server starts, so the first client already finds them. A
  // failed ASSERT returns from this helper only; the test body goes on after it. adjust is handed
  // to the harness, for settings the service must have from the beginning.
  void Start(const std::function<void(ServiceSettings*)>& adjust = nullptr) {
    h_ = std::make_unique<PipeHarness>(adjust);
    ASSERT_TRUE(h_->ok());
    ASSERT_TRUE(h_->lan().AddUser(Me(), lanserver::USER_PRIV_ADMIN));
    ASSERT_TRUE(h_->lan().AddUser("OTHERADM", lanserver::USER_PRIV_ADMIN));
    // The account behind uid 65534 in the test that runs a client as another user.
    ASSERT_TRUE(h_->lan().AddUser("nobody", lanserver::USER_PRIV_ADMIN));
    ASSERT_TRUE(h_->lan().AddUser("plain", lanserver::USER_PRIV_USER));
    ASSERT_EQ(0u, h_->StartServer());
    ASSERT_TRUE(h_->server().running());
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The pipe has a
  // single instance, so a test must close its earlier client before it connects the next one.
  TestClient Connect() {
    TestClient c;
    EXPECT_EQ(0u, c.OpenWaiting(h_->pipePath()));
    return c;
  }
  // Authorisation belongs to the connection, not to the user: a test that connects again has to
  // call this again before it sends a change.
  void Authorise(TestClient& c) {
    ManagementMessage r = c.Request(protocol::CMD_AUTHORIZE, 0, Me().c_str());
    ASSERT_EQ(protocol::CMD_AUTHORIZE, r.code);
    ASSERT_EQ(protocol::RSP_AUTHORIZED, r.value);
  }

  std::unique_ptr<PipeHarness> h_;
};

TEST_F(PipeServerTest, StartLogsThePipeOpenedAndMakesTheSocket) {
  Start();
  EXPECT_NE(std::string::npos, h_->Log().find("Start: Management Pipe Opened\r\n"));
  struct stat st;
  ASSERT_EQ(0, stat(h_->pipePath().c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket needs write permission on its file, so any local user can connect
  // and query. Who may change something is decided by CMD_AUTHORIZE, not by the file mode.
  EXPECT_EQ(0666u, st.st_mode & 0777);
}

TEST_F(PipeServerTest, StartFailureIsLoggedAndTheServiceRunsOn) {
  // Makes the harness directly because the fixture's Start insists that the server is running
  // afterwards.
  h_ = std::make_unique<PipeHarness>();
  ASSERT_TRUE(h_->ok());
  // A plain file where the pipe's directory belongs.
  std::FILE* f = std::fopen(h_->dir().Join("PIPE").c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  // The result is 0 although no pipe could be made; running() and the log are what show the
  // failure.
  EXPECT_EQ(0u, h_->StartServer());
  EXPECT_FALSE(h_->server().running());
  const std::string log = h_->Log();
  // Searched in two halves because the error code stands between them and is not fixed here.
  EXPECT_NE(std::string::npos, log.find("Start: Error "));
  EXPECT_NE(std::string::npos, log.find(" Opening Management Pipe, No Remote Management\r\n"));
}

TEST_F(PipeServerTest, EveryQueryAnswersFromTheCurrentValues) {
  // The answer to query 16 is a local time as text, so the zone is pinned, and before the
  // service's threads exist. In UTC the start time 1700000000 reads Tue Nov 14 22:13:20 2023.
  platform::ScopedEnv tz("TZ", "UTC");
  tzset();
  std::string location;
  Start([&](ServiceSettings* s) {
    s->failureLimit = 7;
    s->watchPeriod = 45000;
    s->forgiveTime = 33;
    s->resetTime = 5430;  // 90.5 minutes
    s->logValidLogons = 1;
    s->noClearOnLogon = 1;
    s->noAlerts = 1;
    s->datedLogs = 1;
    location = std::string(s->logLocation);
    // Cuts the last component off the path, leaving its directory, which also becomes the expected
    // text for queries 5 and 28. The path must contain a slash: without one rfind gives npos and
    // resize throws.
    location.resize(location.rfind('/'));
    std::snprintf(s->logLocation, sizeof(s->logLocation), "%s", location.c_str());
  });
  h_->loop().Run([&] {
    ServiceData& d = h_->monitor().data();
    std::lock_guard<std::mutex> lock(d.tableLock);
    // The start time is followed by distinct numbers from 11 to 19, so a reply built from the
    // wrong counter shows up. The write is done under tableLock, which guards the counters against
    // the other thread.
    d.counters = ServiceCounters{1700000000, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    d.fastCheck = 1;
  });
  // Three entries with wide gaps between them: query 9 must answer 3, while a count that stopped
  // at the first free slot would answer 1.
  h_->SetEntry(0, "A", 1, 1, 0);
  h_->SetEntry(7, "B", 1, 1, 0);
  h_->SetEntry(499, "C", 1, 1, 0);

  struct Case {
    uint32_t code;
    uint32_t value;
    std::vector<uint8_t> data;
  };
  // Each row is a query code, the value of its reply and the start of its data; the rest must be
  // zero. Query 3 answers in whole minutes, so 5430 seconds give 90 and the half minute is
  // dropped. Query 27 lists its counters in another order than the structure: 15 comes after 17.
  const Case cases[] = {
      {1, 19, {}},
      {2, 7, {}},
      {3, 90, {}},
      {4, 33, {}},
      {5, 1, Bytes(location)},
      {6, 13, {}},
      {7, 18, {}},
      {8, 15, {}},
      {9, 3, {}},
      {10, 1, {}},
      {11, 1, {}},
      {12, 11, {}},
      {13, 17, {}},
      {14, 14, {}},
      {15, 1, {}},
      {16, 1, Bytes("Tue Nov 14 22:13:20 2023\n")},
      {17, 1, {2, 0}},
      {18, 12, {}},
      {19, 16, {}},
      {21, 45000, {}},
      {27, 60, Words({1700000000, 3, 11, 12, 13, 14, 16, 17, 15, 18, 19})},
      {28, 307,
       [&] {
         // Thirteen words take 52 bytes, so the log location begins at data byte 52.
         std::vector<uint8_t> d =
             Words({1700000000, 0x00020000, 7, 45000, 33, 90, 1, 1, 1, 1, 0, 0, 0});
         for (char ch : location) d.push_back(static_cast<uint8_t>(ch));
         return d;
       }()},
  };
  // One connection carries all the queries and never authorises, which also shows that reading
  // needs no authorisation.
  TestClient c = Connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    ManagementMessage r = c.Request(k.code);
    EXPECT_EQ(k.code, r.code);
    EXPECT_EQ(k.value, r.value);
    ExpectData(r, k.data);
  }
}

TEST_F(PipeServerTest, UnknownAndMalformedRequestsAnswerUnknownAndChangeNothing) {
  Start();
  TestClient c = Connect();
  // Taken before the bad requests and compared with the same query at the end, so a setting
  // changed by one of them would show.
  const ManagementMessage before = c.Request(protocol::CMD_GET_SETTINGS);
  ASSERT_EQ(protocol::CMD_GET_SETTINGS, before.code);

  // Several codes sit directly beside a real one: 159 and 161 around 160, 175 and 177 around 176,
  // and two around 0xF1F2F3F4. A range test or a compare of only part of the code would let them
  // through.
  for (uint32_t code : {0u, 20u, 22u, 23u, 24u, 25u, 31u, 159u, 161u, 175u, 177u, 239u, 241u, 255u,
                        260u, 268u, 0xF1F2F3F3u, 0xF1F2F3F5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    ManagementMessage m;
    m.code = code;
    // A non-zero value and non-zero data make a reply that merely echoes the request fail, since
    // value and data must come back as zero.
    m.value = 12345;
    m.data.fill('x');  // no NUL anywhere
    ASSERT_EQ(0u, c.Send(m));
    ManagementMessage r;
    size_t got = 0;
    ASSERT_EQ(0u, c.Receive(&r, &got));
    EXPECT_EQ(protocol::kMessageSize, got);
    EXPECT_EQ(protocol::RSP_UNKNOWN_COMMAND, r.code);
    EXPECT_EQ(0u, r.value);
    ExpectData(r, {});
  }

  // Code and value not whole, or longer than a message: not understood.
  const uint8_t longMessage[600] = {protocol::CMD_GET_FAILURE_LIMIT};
  // The buffer opens with a valid query code, so only the size can be the cause of the refusal.
  // The first three sizes are below the 8 bytes of code and value; 600 is above the 520 of a full
  // message.
  for (size_t size : {1u, 4u, 7u, 600u}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(0u, c.SendBytes(longMessage, size));
    ManagementMessage r;
    ASSERT_EQ(0u, c.Receive(&r));
    EXPECT_EQ(protocol::RSP_UNKNOWN_COMMAND, r.code);
  }
  // Code and value alone are a whole request.
  ASSERT_EQ(0u, c.SendBytes(longMessage, 8));
  ManagementMessage r;
  ASSERT_EQ(0u, c.Receive(&r));
  EXPECT_EQ(protocol::CMD_GET_FAILURE_LIMIT, r.code);
  EXPECT_EQ(5u, r.value);

  // CMD_ACK outside a list: no reply; the next request is read at once.
  ASSERT_EQ(0u, c.Send(protocol::CMD_ACK));
  // Had CMD_ACK been answered, that answer would be read here in place of this one and the code
  // would not match.
  r = c.Request(protocol::CMD_GET_FORGIVE_TIME);
  EXPECT_EQ(protocol::CMD_GET_FORGIVE_TIME, r.code);
  EXPECT_EQ(120u, r.value);

  const ManagementMessage after = c.Request(protocol::CMD_GET_SETTINGS);
  EXPECT_EQ(before.data, after.data);
}

// Raw bytes of a request: code and value little-endian, data filled with
// fill (and text at its start), cut or padded to size bytes.
std::vector<uint8_t> Raw(uint32_t code, size_t size, uint8_t fill = 0, const char* text = "") {
  std::vector<uint8_t> bytes = Words({code, 0});
  // Builds at least a full message first so that the text has room, and cuts only at the end. For
  // size 4, 520 bytes are built and the four code bytes remain. The text is copied without its
  // NUL, so with fill 'x' the name BOB runs straight on into x's.
  bytes.resize(std::max<size_t>(size, protocol::kMessageSize), fill);
  std::memcpy(bytes.data() + 8, text, std::strlen(text));
  bytes.resize(size);
  return bytes;
}

// Everything a client can see of the service's state: the watched list
// (whole records), the statistics and the settings.
std::string Snapshot(TestClient& c) {
  std::string out;
  // The list is a dialogue: the service sends one record, waits for CMD_ACK, then sends the next.
  // The end message gets no CMD_ACK, so the connection is ready for the two queries below.
  EXPECT_EQ(0u, c.Send(protocol::CMD_LIST_WATCHED));
  for (;;) {
    ManagementMessage m;
    size_t got = 0;
    // Gives up instead of looping on a dead connection. The marker makes the result differ from a
    // good baseline, and the baseline itself is checked not to contain it.
    if (c.Receive(&m, &got) != 0 || got != protocol::kMessageSize) return out + "|broken";
    out += std::to_string(m.code) + "/" + std::to_string(m.value) + ":";
    out.append(reinterpret_cast<const char*>(m.data.data()), protocol::kWatchRecordSize);
    if (m.code == protocol::RSP_LIST_WATCHED_END) break;
    EXPECT_EQ(0u, c.Send(protocol::CMD_ACK));
  }
  for (uint32_t query : {protocol::CMD_GET_STATISTICS, protocol::CMD_GET_SETTINGS}) {
    ManagementMessage m = c.Request(query);
    out += "|" + std::to_string(m.code) + "/" + std::to_string(m.value) + ":";
    out.append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
  }
  return out;
}

TEST_F(PipeServerTest, HostileMessagesGetTheirAnswerOrEndTheConnectionAndChangeNothing) {
  Start();
  for (const char* u : {"ALICE", "BOB", "CAROL"}) ASSERT_TRUE(h_->lan().AddUser(u));
  // BOB is both disabled and on the watched list, so a clear that took effect could show in the
  // list or in the account; both are compared after each case.
  ASSERT_TRUE(h_->lan().SetUserFlags("BOB", lanserver::UF_ACCOUNTDISABLE));
  h_->SetEntry(0, "ALICE", 2, 1700000000, 0);
  h_->SetEntry(3, "BOB", 5, 1700000000, 1699999000);
  h_->SetEntry(9, "CAROL", 1, 1700000000, INACTIVE);
  h_->loop().Run([&] {
    ServiceData& d = h_->monitor().data();
    std::lock_guard<std::mutex> lock(d.tableLock);
    d.counters = ServiceCounters{1700000000, 3, 4, 5, 6, 7, 8, 9, 10, 1};
  });
  std::string baseline;
  {
    // The inner scope closes this client, freeing the single instance for the cases below.
    TestClient c = Connect();
    baseline = Snapshot(c);
  }
  ASSERT_EQ(std::string::npos, baseline.find("broken"));

  // This mark and the next are used only inside the table and are tested before a reply is
  // compared, so neither is expected on the wire.
  constexpr uint32_t kEnded = 0xE0E0E0E0;    // the service ends the connection
  constexpr uint32_t kNoReply = 0xD0D0D0D0;  // nothing comes back
  const uint32_t kUnknown = protocol::RSP_UNKNOWN_COMMAND;
  const uint32_t kTerminate = protocol::CMD_TERMINATE;
  struct Case {
    const char* what;
    bool authorised;
    std::vector<uint8_t> bytes;
    uint32_t code;
    uint32_t value;
  };
  // Most rows are authorised, so that the form of the message alone has to stop the change; 521 is
  // one byte over a full message. The two clear-user rows answer RSP_EXECUTED though nothing
  // changes: one name runs on into x's and the other is empty, so neither fits a watched user.
  // RSP_EXECUTED therefore means accepted, not that an entry was found.
  const Case cases[] = {
      {"0 bytes", true, {}, kEnded, 0},
      {"1 byte", true, {protocol::CMD_CLEAR_ALL & 0xFF}, kUnknown, 0},
      {"code without value", true, Raw(protocol::CMD_CLEAR_ALL, 4), kUnknown, 0},
      {"7 bytes", true, Raw(protocol::CMD_CLEAR_ALL, 7), kUnknown, 0},
      {"clear all of 521 bytes", true, Raw(protocol::CMD_CLEAR_ALL, 521), kUnknown, 0},
      {"clear all of 600 bytes", true, Raw(protocol::CMD_CLEAR_ALL, 600), kUnknown, 0},
      {"terminate of 600 bytes", true, Raw(kTerminate, 600), kUnknown, 0},
      {"clear user without NUL", true, Raw(protocol::CMD_CLEAR_USER, 520, 'x', "BOB"),
       protocol::RSP_EXECUTED, 0},
      {"clear user of 8 bytes", true, Raw(protocol::CMD_CLEAR_USER, 8), protocol::RSP_EXECUTED, 0},
      {"unknown code, data without NUL", true, Raw(20, 520, 'x'), kUnknown, 0},
      {"ACK outside a list", true, Raw(protocol::CMD_ACK, 520, 'x'), kNoReply, 0},
      {"authorize without NUL", false, Raw(protocol::CMD_AUTHORIZE, 520, 'x', "root"),
       protocol::CMD_AUTHORIZE, protocol::RSP_NOT_AUTHORIZED},
      {"clear all unauthorised", false, Raw(protocol::CMD_CLEAR_ALL, 8), protocol::RSP_DENIED, 0},
      {"terminate unauthorised", false, Raw(kTerminate, 520, 'x'), protocol::RSP_DENIED, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestClient c = Connect();
    if (k.authorised) Authorise(c);
    ASSERT_EQ(0u, c.SendBytes(k.bytes.data(), k.bytes.size()));
    if (k.code == kEnded) {
      EXPECT_TRUE(c.EndedByServer());
      c.Close();
      // The snapshot below needs a live connection, and this one was ended by the service.
      c = Connect();
    } else if (k.code == kNoReply) {
      // Nothing is waiting: the next request's reply is the first message.
      EXPECT_EQ(protocol::CMD_GET_VERSION, c.Request(protocol::CMD_GET_VERSION).code);
    } else {
      ManagementMessage r;
      size_t got = 0;
      ASSERT_EQ(0u, c.Receive(&r, &got));
      EXPECT_EQ(protocol::kMessageSize, got);
      EXPECT_EQ(k.code, r.code);
      EXPECT_EQ(k.value, r.value);
      ExpectData(r, {});
    }
    // The change a hand-off may have started is done before looking.
    EXPECT_TRUE(WaitFor([&] { return h_->monitor().PendingCommand() <= 0; }));
    // Taken on the same connection where it survived, which also proves that requests and replies
    // are still in step after the bad message.
    EXPECT_EQ(baseline, Snapshot(c));
    EXPECT_TRUE(h_->lan().IsDisabled("BOB"));
    EXPECT_FALSE(h_->loop().shutDown());
  }

  // Hostile answers inside a list end it at once (or end the connection).
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ends;
  } answers[] = {
      {"0 bytes", {}, true},
      {"ACK without value", Raw(protocol::CMD_ACK, 4), false},
      {"ACK of 600 bytes", Raw(protocol::CMD_ACK, 600), false},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.what);
    TestClient c = Connect();
    ASSERT_EQ(0u, c.Send(protocol::CMD_LIST_WATCHED));
    ManagementMessage m;
    ASSERT_EQ(0u, c.Receive(&m));
    EXPECT_EQ(protocol::CMD_LIST_WATCHED, m.code);
    ASSERT_EQ(0u, c.SendBytes(a.bytes.data(), a.bytes.size()));
    if (a.ends) {
      EXPECT_TRUE(c.EndedByServer());
      c.Close();
      c = Connect();
    } else {
      ASSERT_EQ(0u, c.Receive(&m));
      // More than one entry is watched, so the list was cut short: the end message comes right
      // after the first record and carries the value 1.
      EXPECT_EQ(protocol::RSP_LIST_WATCHED_END, m.code);
      EXPECT_EQ(1u, m.value);
    }
    EXPECT_EQ(baseline, Snapshot(c));
  }
}

// A client written from the wire format alone: a bare SOCK_SEQPACKET
// socket, the one-byte greeting, hand-made little-endian requests.
class BareClient {
 public:
  explicit BareClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // A successful connect is not enough. The service first sends one byte, and only a zero byte
      // means that this client is being served, so connected_ depends on the greeting.
      greeting_ = Next(1);
      connected_ = greeting_ == std::string(1, '\0');
    }
  }
  ~BareClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  std::string greeting() const { return greeting_; }
  // Sends {code, value, zeros} and returns the next message whole (its
  // real length, however long).
  std::string Ask(uint32_t code, uint32_t value = 0) {
    uint8_t request[520] = {};
    // Bytes 0 to 3 hold the code and 4 to 7 the value, lowest byte first; the remaining 512 stay
    // zero.
    for (int i = 0; i < 4; ++i) {
      request[i] = static_cast<uint8_t>(code >> (8 * i));
      request[4 + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    // MSG_NOSIGNAL turns a connection closed by the service into a failed send; otherwise SIGPIPE
    // would kill the whole test program.
    if (send(fd_, request, sizeof request, MSG_NOSIGNAL) != 520) return "send failed";
    // The capacity is far above 520 so that a reply that is too long arrives with its real length
    // and fails the comparison.
    return Next(4096);
  }

 private:
  std::string Next(size_t capacity) {
    pollfd p{fd_, POLLIN, 0};
    // Bounds the wait at ten seconds so a missing reply fails the test instead of hanging it.
    // Failures come back as text, which then appears in the failed comparison.
    if (poll(&p, 1, 10000) != 1) return "timed out";
    std::string buf(capacity, '\0');
    // With MSG_TRUNC, recv returns the real length of the message even when the buffer is smaller,
    // so n above capacity reveals a cut message. An ended connection gives 0 and thus an empty
    // string.
    const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 || static_cast<size_t>(n) > capacity) return "recv failed";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string greeting_;
};

// The 520 bytes a reply must be: code, value, data prefix, zeros.
std::string Expected(uint32_t code, uint32_t value, const std::string& data = "") {
  std::vector<uint8_t> words = Words({code, value});
  std::string out(words.begin(), words.end());
  out += data;
  // Pads short data with zeros up to the full message; longer data would be cut here.
  out.resize(520, '\0');
  return out;
}

TEST_F(PipeServerTest, ABareClientGetsExactlyTheListedReplies) {
  platform::ScopedEnv tz("TZ", "UTC");
  tzset();
  Start([](ServiceSettings* s) { s->resetTime = 119; });
  h_->loop().Run([&] {
    ServiceData& d = h_->monitor().data();
    std::lock_guard<std::mutex> lock(d.tableLock);
    // In UTC this start time is 09:07:02 on 5 March 2025. The one-digit day checks that the text
    // pads it with a space, not a zero.
    d.counters.startTime = 1741165622;
  });
  BareClient c(h_->pipePath());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(std::string(1, '\0'), c.greeting());
  // c still holds the only instance, so the second client is greeted with E7 and not with zero.
  BareClient busy(h_->pipePath());
  EXPECT_EQ(std::string(1, '\xE7'), busy.greeting());

  // The length is passed explicitly because the bytes contain NULs, at which a plain C string
  // would end.
  EXPECT_EQ(Expected(17, 1, std::string("\x02\x00\x00", 3)), c.Ask(17));
  EXPECT_EQ(Expected(16, 1, "Wed Mar  5 09:07:02 2025\n"), c.Ask(16));
  EXPECT_EQ(Expected(3, 1), c.Ask(3));  // 119 seconds: one whole minute
  EXPECT_EQ(Expected(9, 0), c.Ask(9));
  EXPECT_EQ(Expected(162, 0), c.Ask(160));
  EXPECT_EQ(Expected(178, 0), c.Ask(176));
  EXPECT_EQ(Expected(0xFFFFFFFF, 0), c.Ask(20));
  // This connection is not authorised, so a well-formed change gets 0x1001 (denied), while 264
  // with 9999 gets 0x1002 (invalid) because the value is checked first.
  EXPECT_EQ(Expected(0x1001, 0), c.Ask(263));
  EXPECT_EQ(Expected(0x1002, 0), c.Ask(264, 9999));
  EXPECT_EQ(Expected(26, 0x1005), c.Ask(26));  // no name
  EXPECT_EQ(Expected(0x1001, 0), c.Ask(0xF1F2F3F4));
}

TEST_F(PipeServerTest, EmptyMessageOrCloseEndsTheConnectionAndTheNextClientIsServed) {
  Start();
  {
    TestClient c = Connect();
    // On this socket type an empty message reads as length 0, just as a closed peer does, so the
    // service treats both as the end of the connection.
    ASSERT_EQ(0u, c.SendBytes("", 0));
    EXPECT_TRUE(c.EndedByServer());
  }
  {
    TestClient c = Connect();
    c.Close();  // connects and closes at once
  }
  {
    // Asks and leaves without reading: the reply's write fails.
    TestClient c = Connect();
    ASSERT_EQ(0u, c.Send(protocol::CMD_GET_STATISTICS));
    c.Close();
  }
  TestClient c = Connect();
  EXPECT_EQ(protocol::CMD_GET_FAILURE_LIMIT, c.Request(protocol::CMD_GET_FAILURE_LIMIT).code);
}

TEST_F(PipeServerTest, AuthorizePassesOnlyForTheClientsOwnAdministratorAccount) {
  Start();
  const std::string me = Me();
  struct Case {
    std::string claim;
    uint32_t value;
  };
  const Case cases[] = {
      {me, protocol::RSP_AUTHORIZED},
      {Upper(me), protocol::RSP_AUTHORIZED},       // names compare ignoring case
      {"OTHERADM", protocol::RSP_NOT_AUTHORIZED},  // an administrator, but not this client
      {"", protocol::RSP_NOT_AUTHORIZED},
      {me + "x", protocol::RSP_NOT_AUTHORIZED},
      {std::string(600, 'r'), protocol::RSP_NOT_AUTHORIZED},  // no NUL in data
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.claim.substr(0, 20));
    TestClient c = Connect();
    ManagementMessage m;
    m.code = protocol::CMD_AUTHORIZE;
    // Copies no more than the data area holds: the claim of 600 letters fills it completely and
    // leaves no NUL.
    std::memcpy(m.data.data(), k.claim.data(), std::min(k.claim.size(), m.data.size()));
    ASSERT_EQ(0u, c.Send(m));
    ManagementMessage r;
    ASSERT_EQ(0u, c.Receive(&r));
    EXPECT_EQ(protocol::CMD_AUTHORIZE, r.code);
    EXPECT_EQ(k.value, r.value);
    // The answer decides whether a change is accepted on this connection.
    uint32_t want =
        k.value == protocol::RSP_AUTHORIZED ? protocol::RSP_EXECUTED : protocol::RSP_DENIED;
    // The value 1 is valid for this command, so the answer depends on the authorisation alone.
    EXPECT_EQ(want, c.Request(protocol::CMD_SET_NO_ALERTS, 1).code);
  }

  // A failed CMD_AUTHORIZE takes back an earlier success.
  TestClient c = Connect();
  Authorise(c);
  EXPECT_EQ(protocol::RSP_NOT_AUTHORIZED, c.Request(protocol::CMD_AUTHORIZE, 0, "OTHERADM").value);
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_SET_NO_ALERTS, 0).code);
  c.Close();

  // An account without administrator privilege.
  h_->lan().SetUserPriv(me, lanserver::USER_PRIV_USER);
  TestClient d = Connect();
  EXPECT_EQ(protocol::RSP_NOT_AUTHORIZED, d.Request(protocol::CMD_AUTHORIZE, 0, me.c_str()).value);
}

TEST_F(PipeServerTest, AuthorizeChecksTheKernelsWordOnAnotherUsersClient) {
  Start();
  const std::string client = std::string(GRAVELOCK_BINARY_DIR) + "/service/pipe_peer_client";
  struct Case {
    int uid;
    const char* claim;
    const char* output;
  };
  // The expected text is two decimal codes. 4101 is 0x1005 (not authorised) followed by 4097,
  // 0x1001 (denied); for its own account the client gets 4100 and 4096 instead.
  const Case cases[] = {
      // As nobody (an administrator in this domain).
      {65534, "root", "4101 4097\n"},  // claims an administrator it is not
      {65534, "OTHERADM", "4101 4097\n"},
      {65534, "NOBODY", "4100 4096\n"},  // its own account
      // A uid without a user name: its identity cannot be established.
      {54321, "nobody", "4101 4097\n"},
      {54321, "54321", "4101 4097\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.uid << " " << k.claim);
    // setpriv replaces itself with the client, so the process that connects really has this uid
    // and the kernel reports it. Switching uid needs root. Error output is merged in, so a failed
    // start shows in the compared text.
    std::string command = "setpriv --reuid=" + std::to_string(k.uid) +
                          " --regid=" + std::to_string(k.uid) + " --clear-groups " + client + " " +
                          k.claim + " 2>&1";
    std::FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[128] = {};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, p);
    EXPECT_EQ(0, pclose(p));
    EXPECT_EQ(k.output, std::string(buf, n));
  }
}

TEST_F(PipeServerTest, NoRemoteCommandsRefusesEveryAuthorisation) {
  Start([](ServiceSettings* s) { s->noRemoteCommands = 1; });
  TestClient c = Connect();
  // The account would pass otherwise, as the claim is the client's own and it is an administrator;
  // the setting alone causes the refusal.
  EXPECT_EQ(protocol::RSP_NOT_AUTHORIZED,
            c.Request(protocol::CMD_AUTHORIZE, 0, Me().c_str()).value);
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_CLEAR_ALL).code);
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_TERMINATE).code);
  // Queries still answer.
  EXPECT_EQ(5u, c.Request(protocol::CMD_GET_FAILURE_LIMIT).value);
}

TEST_F(PipeServerTest, ValueChecksComeBeforeTheAuthorisationCheck) {
  Start();
  struct Case {
    uint32_t code;
    uint32_t value;
    uint32_t unauthorised;
  };
  const uint32_t kInvalid = protocol::RSP_INVALID;
  const uint32_t kDenied = protocol::RSP_DENIED;
  // The rows stand on both sides of each limit: 264 takes 10000 to 60000, so 9999 and 60001 are
  // invalid; 256 to 258 refuse 0; 259, 261 and 265 refuse anything above 1. A valid value gets as
  // far as the authorisation check and is denied there.
  const Case cases[] = {
      {256, 0, kInvalid},          {257, 0, kInvalid},
      {258, 0, kInvalid},          {264, 9999, kInvalid},
      {264, 60001, kInvalid},      {259, 2, kInvalid},
      {261, 2, kInvalid},          {265, 2, kInvalid},
      {265, 0xFFFFFFFF, kInvalid}, {256, 1, kDenied},
      {257, 1, kDenied},           {258, 1, kDenied},
      {264, 10000, kDenied},       {264, 60000, kDenied},
      {259, 1, kDenied},           {261, 0, kDenied},
      {265, 1, kDenied},           {262, 77, kDenied},
      {263, 0xFFFFFFFF, kDenied},  {protocol::CMD_TERMINATE, 0, kDenied},
  };
  TestClient c = Connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.code << " " << k.value);
    ManagementMessage r = c.Request(k.code, k.value, "A");
    EXPECT_EQ(k.unauthorised, r.code);
    EXPECT_EQ(0u, r.value);
  }
  // Out of range stays invalid once authorised.
  Authorise(c);
  EXPECT_EQ(kInvalid, c.Request(264, 9999).code);
  EXPECT_EQ(kInvalid, c.Request(256, 0).code);
  EXPECT_EQ(5u, c.Request(protocol::CMD_GET_FAILURE_LIMIT).value);
}

TEST_F(PipeServerTest, AcceptedChangesReachTheSettings) {
  Start();
  TestClient c = Connect();
  Authorise(c);
  struct Case {
    uint32_t code, value;
    uint32_t query, answer;
  };
  // Each row sends a change, then a query that must show it. The last one is held at 71582788
  // minutes, because 71582788 * 60 = 4294967280 still fits 32 bits while one minute more is 44
  // past 2^32.
  const Case cases[] = {
      {256, 6, 2, 6},
      {257, 90, 3, 90},
      {258, 45, 4, 45},
      {259, 1, 15, 1},
      {261, 1, 11, 1},
      {264, 10000, 21, 10000},
      {264, 60000, 21, 60000},
      // Minutes whose seconds do not fit 32 bits are held at the longest
      // time, never wrapped round to 44 seconds.
      {257, 71582789, 3, 71582788},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.code << " " << k.value);
    EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(k.code, k.value).code);
    // Asked straight after the change with no wait, so the main thread must have applied a change
    // before the pipe thread answers the next query.
    EXPECT_EQ(k.answer, c.Request(k.query).value);
  }
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_SET_NO_ALERTS, 1).code);
  ManagementMessage s = c.Request(protocol::CMD_GET_SETTINGS);
  // Byte 36 is the lowest byte of word 9 in the settings block, counting from 0.
  EXPECT_EQ(1u, s.data[36]);  // noAlerts
  const std::string log = h_->Log();
  for (const char* line :
       {"Remote: Errors  = 6 Password Failures\r\n", "Remote: Reset   = 90 Minutes\r\n",
        "Remote: Forgive = 45 Minutes\r\n", "Remote: Watch   = 60 Seconds\r\n",
        "Remote: Admin Alerts Disabled\r\n"}) {
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  }
}

TEST_F(PipeServerTest, TerminateIsRefusedUnderNoRemoteTermination) {
  Start([](ServiceSettings* s) { s->noRemoteTermination = 1; });
  TestClient c = Connect();
  Authorise(c);
  // The connection is authorised, so the setting alone refuses this. The next query shows that a
  // refusal, unlike an accepted terminate, keeps the connection open.
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_TERMINATE).code);
  EXPECT_EQ(protocol::CMD_GET_VERSION, c.Request(protocol::CMD_GET_VERSION).code);
  EXPECT_TRUE(h_->server().running());
  EXPECT_FALSE(h_->loop().shutDown());
}

TEST_F(PipeServerTest, AcceptedTerminateClosesThePipeAndEndsTheService) {
  Start();
  TestClient c = Connect();
  Authorise(c);
  ManagementMessage r = c.Request(protocol::CMD_TERMINATE);
  // The reply has to reach the client before the service closes the connection.
  EXPECT_EQ(protocol::RSP_EXECUTED, r.code);
  EXPECT_EQ(0u, r.value);
  EXPECT_TRUE(c.EndedByServer());
  // The shut-down happens on other threads after the reply, so the test waits for it instead of
  // looking once.
  EXPECT_TRUE(WaitFor([&] { return h_->loop().shutDown(); }));
  EXPECT_TRUE(WaitFor([&] { return !h_->server().running(); }));
  EXPECT_NE(std::string::npos, h_->Log().find("Termination Command Received\r\n"));
  struct stat st;
  EXPECT_NE(0, stat(h_->pipePath().c_str(), &st));  // socket file removed
  TestClient d;
  EXPECT_EQ(3u, d.Open(h_->pipePath()));
}

TEST_F(PipeServerTest, StopEndsAServedConnectionPromptly) {
  Start();
  TestClient c = Connect();
  // A completed exchange proves that the pipe thread is serving this client, so Stop meets a
  // connection in use and not the wait for a client.
  EXPECT_EQ(protocol::CMD_GET_VERSION, c.Request(protocol::CMD_GET_VERSION).code);
  // The client now sits silent; shut-down must not wait for its idle time.
  const auto started = std::chrono::steady_clock::now();
  StopPipeServer(&h_->server());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(h_->server().running());
  EXPECT_TRUE(c.EndedByServer());
  StopPipeServer(&h_->server());  // a second stop is harmless
}

TEST_F(PipeServerTest, StopDoesNotWaitForAClientThatLeavesItsReplyUnread) {
  Start();
  TestClient c = Connect();
  ASSERT_EQ(0u, c.Send(protocol::CMD_GET_STATISTICS));
  // Once the reply is there, the server waits for it to be read.
  pollfd p{c.end().fd(), POLLIN, 0};
  // Waits for the reply without reading it, which leaves it unread when Stop is called.
  ASSERT_EQ(1, poll(&p, 1, 10000));
  const auto started = std::chrono::steady_clock::now();
  StopPipeServer(&h_->server());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(h_->server().running());
}

// The service reads a client's next request only after the client read
// the reply before it: a client that sends two requests and reads nothing
// has one reply waiting, and the second comes once it reads the first.
TEST_F(PipeServerTest, ASecondRequestIsAnsweredOnlyOnceTheFirstReplyWasRead) {
  Start();
  TestClient c = Connect();
  ASSERT_EQ(0u, c.Send(protocol::CMD_GET_STATISTICS));
  // Both requests are queued by the socket, so sending the second does not wait for an answer to
  // the first.
  ASSERT_EQ(0u, c.Send(protocol::CMD_GET_SETTINGS));
  pollfd p{c.end().fd(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
  auto queued = [&] {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    EXPECT_EQ(0, getsockopt(c.end().fd(), SOL_SOCKET, SO_MEMINFO, info, &len));
    return info[SK_MEMINFO_RMEM_ALLOC];
  };
  const uint32_t oneReply = queued();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(queued(), oneReply) << "a second reply came before the first was read";
  ManagementMessage m;
  // Reading this reply lets the service go on to the second request; the replies come in the order
  // of the requests.
  ASSERT_EQ(0u, c.Receive(&m));
  EXPECT_EQ(m.code, protocol::CMD_GET_STATISTICS);
  ASSERT_EQ(0u, c.Receive(&m));
  EXPECT_EQ(m.code, protocol::CMD_GET_SETTINGS);
}

}  // namespace
}  // namespace gravelock::service
