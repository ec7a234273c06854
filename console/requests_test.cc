// The request functions against a real gravemon on a temporary domain,
// and the item texts and pipe-name rule on their own.
#include "console/requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "console/testing/service_fixture.h"
#include "platform/errors.h"
#include "platform/pipe.h"
#include "platform/rundir.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::console {
namespace {

using protocol::ManagementMessage;

// Tests the console's requests at three depths: plain text functions, a scripted pipe whose thread
// plays the service, and a running service. The scripted tests point GRAVELOCK_RUNDIR at a
// temporary directory and create the pipe there before the client opens it; the request function
// then blocks on the test's thread while the other thread answers. Besides the returned code, they
// compare the requests the service saw and the items or rule calls that came out. Many also check
// that hPipe is null and the pipe mutex free afterwards, because the next request depends on both.
const std::string kSep = kColumnSeparator;

// The names are cut to their fields and always terminated. The last argument picks the status
// text: 0, 0x7FFFFFFF or another time.
protocol::WatchRecord Record(const char* user, const char* computer, uint32_t count,
                             uint32_t disabled) {
  protocol::WatchRecord r;
  std::snprintf(r.userName, sizeof r.userName, "%s", user);
  std::snprintf(r.computerName, sizeof r.computerName, "%s", computer);
  r.failureCount = count;
  r.disabledTime = disabled;
  return r;
}

TEST(RequestTexts, ItemsCarryTheirSeparators) {
  EXPECT_EQ("bob" + kSep + "WKS07" + kSep + "3" + kSep + "Disabled",
            WatchedItemText(Record("bob", "WKS07", 3, 1000)));
  EXPECT_EQ("amy" + kSep + "WKS01" + kSep + "1" + kSep + "No Action",
            WatchedItemText(Record("amy", "WKS01", 1, 0)));
  // An empty computer name keeps its column, so two separators stand side by side. 0x7FFFFFFF is
  // tested before the general nonzero case, and its text ends in a blank that belongs to the
  // expected item.
  EXPECT_EQ("cy" + kSep + "" + kSep + "12" + kSep + "Inactive ",
            WatchedItemText(Record("cy", "", 12, 0x7FFFFFFF)));
  platform::ScopedEnv tz("TZ", std::string("UTC"));
  // The times are shown in local time, so the C library must take up the new TZ first, or the
  // result would depend on the machine. From "Sat Mar  7 14:05:09 2026" the text keeps the 12
  // characters from offset 4 and the 4 from offset 20.
  tzset();
  // Sat Mar  7 14:05:09 2026 UTC: weekday and seconds are dropped.
  EXPECT_EQ("bob" + kSep + "WKS07" + kSep + "Mar  7 14:05 2026",
            DisabledItemText(Record("bob", "WKS07", 3, 1772892309)));
}

TEST(RequestTexts, ABlockedSourceIsItsGroupTimesAndAccounts) {
  platform::ScopedEnv tz("TZ", std::string("UTC"));
  tzset();
  protocol::BlockRecord r;
  // The group contains colons and a slash of its own and must still come through whole as the
  // first column.
  std::snprintf(r.group, sizeof r.group, "%s", "2001:db8:1:2::/64");
  r.since = 1772892309;  // Sat Mar  7 14:05:09 2026 UTC
  r.until = 1772899509;  // two hours later
  r.accounts = 10;
  EXPECT_EQ(
      "2001:db8:1:2::/64" + kSep + "Mar  7 14:05 2026" + kSep + "Mar  7 16:05 2026" + kSep + "10",
      BlockedItemText(r));
  EXPECT_EQ("Mar  7 14:05 2026", ListTimeText(r.since));
}

TEST(RequestTexts, AnUnfamiliarScopeItemHasItsScopeForAComputer) {
  platform::ScopedEnv tz("TZ", std::string("UTC"));
  tzset();
  protocol::UnfamiliarRecord r;
  std::snprintf(r.userName, sizeof r.userName, "%s", "amy");
  r.failureCount = 3;
  r.lockedAt = 1772892309;  // Sat Mar  7 14:05:09 2026 UTC
  const std::string scope = kUnfamiliarScopeText;
  EXPECT_EQ("amy" + kSep + scope + kSep + "3" + kSep + "Disabled", UnfamiliarWatchedItemText(r));
  EXPECT_EQ("amy" + kSep + scope + kSep + "Mar  7 14:05 2026", UnfamiliarDisabledItemText(r));
  // The failure count stays at 3 while the status changes, so the status follows the lock time and
  // not the count.
  r.lockedAt = 0;
  EXPECT_EQ("amy" + kSep + scope + kSep + "3" + kSep + "No Action", UnfamiliarWatchedItemText(r));
}

TEST(RequestTexts, ItemsAreKeptSorted) {
  SortedItems list;
  // Letters are compared in upper case first, which puts both spellings of bob between alice and
  // Carol. Their tie is settled by bytes: B is 0x42 and b is 0x62, so "Bob" comes first.
  for (const char* text : {"zed", "Bob", "alice", "bob", "Carol"}) list.InsertSorted(text);
  EXPECT_EQ((std::vector<std::string>{"alice", "Bob", "bob", "Carol", "zed"}), list.items());
}

TEST(RequestTexts, PipeNameFollowsTheServerAndThisComputer) {
  EXPECT_EQ("\\PIPE\\GMANAGE", ConsolePipeName("\\\\HOST", "HOST"));
  EXPECT_EQ("\\\\OTHER\\PIPE\\GMANAGE", ConsolePipeName("\\\\OTHER", "HOST"));
  EXPECT_EQ("\\\\host\\PIPE\\GMANAGE", ConsolePipeName("\\\\host", "HOST"));  // exact compare
  // A server name of two characters or fewer counts as empty and here equals the empty computer
  // name, which gives the local pipe. The scripted tests below depend on this, as they set neither
  // name.
  EXPECT_EQ("\\PIPE\\GMANAGE", ConsolePipeName("", ""));
}

// Keeps each call as text in the order it came, so one vector comparison checks both the order and
// the totals. A lone "clear" means that no totals were handed over.
class RecordingRule final : public GraphRule {
 public:
  std::vector<std::string> calls;
  void Clear() override { calls.push_back("clear"); }
  void Baseline(uint32_t v, uint32_t f) override {
    calls.push_back("baseline " + std::to_string(v) + " " + std::to_string(f));
  }
  void Sample(uint32_t v, uint32_t f) override {
    calls.push_back("sample " + std::to_string(v) + " " + std::to_string(f));
  }
};

// A service that answers the first request of a connection, reads the
// second and closes without an answer.
TEST(RequestFrame, ASecondExchangeThatFailsLeavesEverythingFree) {
  platform::TempDir dir;
  platform::ScopedEnv rundir("GRAVELOCK_RUNDIR", dir.path());
  // The pipe's directory must exist before the pipe is created in it, and the pipe before the
  // client looks for it.
  ASSERT_EQ(0u, platform::EnsureDirectory(dir.Join("PIPE"), 0755));
  platform::PipeServer server;
  ASSERT_EQ(0u, server.Create(dir.Join("PIPE/GMANAGE")));
  std::thread service([&] {
    // One connection is for the baseline that fails and one for the request that follows it. The
    // join at the end waits for both.
    for (int connection = 0; connection < 2; ++connection) {
      platform::PipeEnd end;
      if (server.Connect(&end) != 0) return;
      uint8_t bytes[protocol::kMessageSize];
      size_t got = 0;
      if (end.Read(bytes, sizeof bytes, &got) == 0 && got > 0) {
        ManagementMessage reply;
        protocol::Decode(bytes, got, &reply);
        // The reply keeps the request's code and carries 41, so the first total is read
        // successfully before the second exchange fails.
        reply.value = 41;
        protocol::WireMessage wire;
        protocol::Encode(reply, &wire);
        (void)end.Write(wire.data(), wire.size());
        // The client's send waits until its message has been read. Taking the second request lets
        // that send finish, so the failure comes while the client waits for the reply.
        if (connection == 0) (void)end.Read(bytes, sizeof bytes, &got);
      }
      server.Disconnect(&end);
    }
  });
  ConsoleState state;
  RecordingRule rule;
  // 109 is the broken pipe code, which Receive also returns for a reply of no bytes.
  EXPECT_EQ(109u, ReadGraphBaseline(state, rule));
  // The rule is cleared before the pipe is opened and gets totals only when both were read, so the
  // 41 already received is dropped.
  EXPECT_EQ(std::vector<std::string>{"clear"}, rule.calls);
  EXPECT_EQ(nullptr, state.hPipe.load());
  ASSERT_TRUE(state.hmtxPipe.lock.try_lock());
  // The lock taken by the check must be given back, or the request below would wait for it forever
  // on this same thread.
  state.hmtxPipe.lock.unlock();
  // The next request of any kind connects.
  ManagementMessage message;
  message.code = protocol::CMD_GET_FAILURE_LIMIT;
  EXPECT_EQ(0u, TransactRequest(state, &message));
  EXPECT_EQ(41u, message.value);
  // The thread still uses the server until it ends, so the join comes before the close.
  service.join();
  server.Close();
}

// A service on the pipe that answers each message of a connection with
// answer(request, &reply); false closes the connection without an answer.
class ScriptedPipe {
 public:
  using Answer = std::function<bool(const ManagementMessage&, ManagementMessage*)>;
  // The thread starts in the body, when the members it uses are constructed, and only if the pipe
  // could be created. A test must check ok() before it sends a request.
  ScriptedPipe(const platform::TempDir& dir, int connections, Answer answer)
      : answer_(std::move(answer)) {
    ok_ = platform::EnsureDirectory(dir.Join("PIPE"), 0755) == 0 &&
          server_.Create(dir.Join("PIPE/GMANAGE")) == 0;
    if (ok_) thread_ = std::thread([this, connections] { Serve(connections); });
  }
  // The join returns once Serve has handled its number of connections or a connect has failed, so
  // a test has to open as many as it announced. The server is closed afterwards because Serve uses
  // it to the end.
  ~ScriptedPipe() {
    if (thread_.joinable()) thread_.join();
    server_.Close();
  }
  bool ok() const { return ok_; }

 private:
  // Handles one connection at a time. A failed read, a read of no bytes, a false answer or a
  // failed write ends the inner loop and leads to the disconnect; only a failed connect ends the
  // thread early.
  void Serve(int connections) {
    for (int c = 0; c < connections; ++c) {
      platform::PipeEnd end;
      if (server_.Connect(&end) != 0) return;
      for (;;) {
        uint8_t bytes[protocol::kMessageSize];
        size_t got = 0;
        if (end.Read(bytes, sizeof bytes, &got) != 0 || got == 0) break;
        ManagementMessage request;
        protocol::Decode(bytes, got, &request);
        // A new reply for each request keeps the fields of an earlier record out of the next
        // answer.
        ManagementMessage reply;
        if (!answer_(request, &reply)) break;
        protocol::WireMessage wire;
        protocol::Encode(reply, &wire);
        if (end.Write(wire.data(), wire.size()) != 0) break;
      }
      server_.Disconnect(&end);
    }
  }
  Answer answer_;
  platform::PipeServer server_;
  std::thread thread_;
  bool ok_ = false;
};

// A clear the service refused or could not carry out yet is no success:
// its reply code comes back (the Details dialog shows it in its box).
TEST(RequestFrame, ARefusedOrDelayedClearReturnsItsReplyCode) {
  const struct {
    uint32_t reply;
    uint32_t expected;
  } cases[] = {
      {protocol::RSP_EXECUTED, 0},
      {protocol::RSP_DENIED, protocol::RSP_DENIED},
      {protocol::RSP_INVALID, protocol::RSP_INVALID},
      {protocol::RSP_DELAYED, protocol::RSP_DELAYED},
  };
  // The account's clear and the source's: each its own code, the same
  // answers.
  const struct {
    uint32_t code;
    uint32_t (*clear)(ConsoleState&, const std::string&);
    const char* name;
  } clears[] = {
      {protocol::CMD_CLEAR_USER, &ClearAccount, "bob"},
      {protocol::CMD_CLEAR_SOURCE, &ClearSource, "2001:db8:1:2::/64"},
  };
  // Two clears with four replies each give eight runs, each with its own directory, pipe and
  // state.
  for (const auto& which : clears) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(which.code) + " " + std::to_string(c.reply));
      platform::TempDir dir;
      platform::ScopedEnv rundir("GRAVELOCK_RUNDIR", dir.path());
      std::string cleared;
      std::vector<uint32_t> codes;
      // The answer runs on the pipe's thread and writes to locals of the test. They are declared
      // before the pipe, so its destructor joins the thread while they still exist. One connection
      // is enough because the authorisation and the clear share it.
      ScriptedPipe pipe(dir, 1, [&](const ManagementMessage& in, ManagementMessage* out) {
        codes.push_back(in.code);
        // The code must be echoed for the authorisation to pass: Authorise treats a reply with
        // another code as a refusal.
        out->code = in.code;
        if (in.code == protocol::CMD_AUTHORIZE) out->value = protocol::RSP_AUTHORIZED;
        if (in.code == which.code) {
          cleared = reinterpret_cast<const char*>(in.data.data());
          out->code = c.reply;
        }
        return true;
      });
      ASSERT_TRUE(pipe.ok());
      ConsoleState state;
      state.userName = "admin";
      // Only RSP_EXECUTED turns into 0; the other three replies come back as their own codes.
      EXPECT_EQ(c.expected, which.clear(state, which.name));
      EXPECT_EQ(which.name, cleared);
      // Exactly two requests arrive, the authorisation first. A refused or delayed clear is not
      // sent again.
      EXPECT_EQ((std::vector<uint32_t>{protocol::CMD_AUTHORIZE, which.code}), codes);
      EXPECT_EQ(nullptr, state.hPipe.load());
    }
  }
}

// A listing whose exchange fails returns the failing code (and what it
// listed so far stays); the end record and the empty list are no failure.
TEST(RequestFrame, AListingThatFailsReturnsItsCode) {
  const struct {
    const char* name;
    int answered;  // records answered before the pipe closes; -1: the whole list
    uint32_t expected;
    size_t items;
  } cases[] = {
      {"closed before the first reply", 0, platform::ERROR_BROKEN_PIPE, 0},
      {"closed after two records", 2, platform::ERROR_BROKEN_PIPE, 2},
      {"whole list", -1, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir;
    platform::ScopedEnv rundir("GRAVELOCK_RUNDIR", dir.path());
    int sent = 0;
    // The incoming code is ignored; sent counts the records handed out, and each message, request
    // or acknowledgement, gets the next one.
    ScriptedPipe pipe(dir, 1, [&](const ManagementMessage&, ManagementMessage* out) {
      // With 2, the list request and the first acknowledgement are answered, and the second
      // acknowledgement meets a closed pipe, so two items stay. With -1 this line never applies.
      if (c.answered >= 0 && sent >= c.answered) return false;
      // In the whole run this reply is sent twice, since the client goes on to ask for the
      // unfamiliar accounts. There the end code matches no expected record, so nothing is added
      // and the result stays 0 with three items.
      if (sent == 3) {
        out->code = protocol::RSP_LIST_WATCHED_END;
        return true;
      }
      const protocol::WatchRecord r = Record(("user" + std::to_string(sent)).c_str(), "WKS", 1, 0);
      protocol::EncodeWatchRecord(r, out);
      // The first record must carry the request's own code and the later ones the next code,
      // because the reader stops at any other.
      out->code = sent == 0 ? protocol::CMD_LIST_WATCHED : protocol::RSP_LIST_WATCHED_NEXT;
      ++sent;
      return true;
    });
    ASSERT_TRUE(pipe.ok());
    ConsoleState state;
    SortedItems list;
    EXPECT_EQ(c.expected, FillWatchedList(state, list));
    EXPECT_EQ(c.items, list.items().size());
  }
}

// The blocked sources' listing: each record an item, the end record with
// none the "No Sources Blocked" item, and a service that does not know
// the request (its first answer RSP_UNKNOWN_COMMAND) a failure with that
// code and no item.
TEST(RequestFrame, BlockedSourcesAreListedAndAnUnknownRequestFails) {
  protocol::BlockRecord a;
  std::snprintf(a.group, sizeof a.group, "%s", "203.0.113.9");
  a.accounts = 12;
  protocol::BlockRecord b;
  std::snprintf(b.group, sizeof b.group, "%s", "198.51.100.20");
  b.accounts = 11;
  const struct {
    const char* name;
    std::vector<protocol::BlockRecord> records;
    bool known;
    uint32_t expected;
    // The service sends a before b, but the items are expected the other way round: "198..." sorts
    // before "203...".
    std::vector<std::string> items;
  } cases[] = {
      {"two blocks", {a, b}, true, 0, {BlockedItemText(b), BlockedItemText(a)}},
      {"none", {}, true, 0, {kNoBlockedText}},
      {"unknown request", {}, false, protocol::RSP_UNKNOWN_COMMAND, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir;
    platform::ScopedEnv rundir("GRAVELOCK_RUNDIR", dir.path());
    // The beep leaves its frequency and length in this log, where the test can look for them.
    platform::ScopedEnv beeps("GRAVELOCK_BEEP_LOG", dir.Join("beeps.log"));
    size_t sent = 0;
    std::vector<uint32_t> codes;
    ScriptedPipe pipe(dir, 1, [&](const ManagementMessage& in, ManagementMessage* out) {
      codes.push_back(in.code);
      if (!c.known) {
        out->code = protocol::RSP_UNKNOWN_COMMAND;
      } else if (sent == c.records.size()) {
        out->code = protocol::RSP_LIST_BLOCKED_SOURCES_END;
        // The listing looks only at the code of its end record and does not read this count.
        out->value = static_cast<uint32_t>(sent);
      } else {
        protocol::EncodeBlockRecord(c.records[sent], out);
        out->code = sent == 0 ? protocol::CMD_LIST_BLOCKED_SOURCES
                              : protocol::RSP_LIST_BLOCKED_SOURCES_NEXT;
        ++sent;
      }
      return true;
    });
    ASSERT_TRUE(pipe.ok());
    ConsoleState state;
    SortedItems list;
    EXPECT_EQ(c.expected, FillBlockedList(state, list));
    EXPECT_EQ(c.items, list.items());
    EXPECT_EQ(protocol::CMD_LIST_BLOCKED_SOURCES, codes.at(0));
    // Two blocks make three messages, the request and two acknowledgements; the other cases make
    // one. No unfamiliar request follows, as this list does not ask for those accounts.
    EXPECT_EQ(c.records.size() + 1, codes.size());  // each record acknowledged
    // The beep is tied to the unknown request alone, so an empty list must stay silent.
    EXPECT_EQ(!c.known,
              platform::ReadAll(dir.Join("beeps.log")).find("880 200") != std::string::npos);
  }
}

// The account lists add the unfamiliar scope's accounts in the same
// connection (the disabled list only the locked ones); "No User Accounts
// ..." only when neither list has one; a service that does not know the
// unfamiliar listing gives the account list alone.
TEST(RequestFrame, AccountListsAddTheUnfamiliarScopesAccounts) {
  protocol::UnfamiliarRecord amy;  // locked
  std::snprintf(amy.userName, sizeof amy.userName, "%s", "amy");
  amy.failureCount = 3;
  amy.lockedAt = 1772892309;
  protocol::UnfamiliarRecord zoe;  // counting only
  std::snprintf(zoe.userName, sizeof zoe.userName, "%s", "zoe");
  // No lock time is set for zoe, so the disabled list has to leave her out.
  zoe.failureCount = 1;
  // The time is neither 0 nor 0x7FFFFFFF, so bob reads as disabled in the watched list and has a
  // date to show in the disabled one.
  const protocol::WatchRecord bob = Record("bob", "WKS07", 3, 1772892000);
  const struct {
    const char* name;
    bool disabled;
    std::vector<protocol::WatchRecord> watched;
    std::vector<protocol::UnfamiliarRecord> unfamiliar;
    bool known;  // whether the service knows CMD_LIST_UNFAMILIAR
    std::vector<std::string> items;
  } cases[] = {
      {"watched, both",
       false,
       {bob},
       {amy, zoe},
       true,
       {UnfamiliarWatchedItemText(amy), WatchedItemText(bob), UnfamiliarWatchedItemText(zoe)}},
      {"disabled, the locked only",
       true,
       {bob},
       {amy, zoe},
       true,
       {UnfamiliarDisabledItemText(amy), DisabledItemText(bob)}},
      {"unfamiliar only", false, {}, {zoe}, true, {UnfamiliarWatchedItemText(zoe)}},
      {"disabled, none locked", true, {}, {zoe}, true, {kNoDisabledText}},
      {"neither", false, {}, {}, true, {kNoWatchedText}},
      {"an older service", false, {bob}, {}, false, {WatchedItemText(bob)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir;
    platform::ScopedEnv rundir("GRAVELOCK_RUNDIR", dir.path());
    const uint32_t list = c.disabled ? protocol::CMD_LIST_DISABLED : protocol::CMD_LIST_WATCHED;
    uint32_t listing = 0;
    size_t sent = 0;
    std::vector<uint32_t> codes;
    ScriptedPipe pipe(dir, 1, [&](const ManagementMessage& in, ManagementMessage* out) {
      codes.push_back(in.code);
      // An acknowledgement does not say which listing it belongs to, so the script remembers the
      // last real request and starts counting its records again.
      if (in.code != protocol::CMD_ACK) {
        listing = in.code;
        sent = 0;
      }
      if (listing == list && sent < c.watched.size()) {
        protocol::EncodeWatchRecord(c.watched[sent], out);
        // The script counts on the next code being one above the request's code and the end code
        // two above it, for both account lists. The increment comes after the comparison, so the
        // first record still sees 0.
        out->code = sent++ == 0 ? list : list + 1;
      } else if (listing == list) {
        out->code = list + 2;
      } else if (!c.known) {
        // The account list was already read by now, so this answer only means that no unfamiliar
        // item is added; the listing still returns 0.
        out->code = protocol::RSP_UNKNOWN_COMMAND;
      } else if (sent < c.unfamiliar.size()) {
        protocol::EncodeUnfamiliarRecord(c.unfamiliar[sent], out);
        out->code =
            sent++ == 0 ? protocol::CMD_LIST_UNFAMILIAR : protocol::RSP_LIST_UNFAMILIAR_NEXT;
      } else {
        out->code = protocol::RSP_LIST_UNFAMILIAR_END;
      }
      return true;
    });
    ASSERT_TRUE(pipe.ok());
    ConsoleState state;
    SortedItems items;
    EXPECT_EQ(0u, c.disabled ? FillDisabledList(state, items) : FillWatchedList(state, items));
    EXPECT_EQ(c.items, items.items());
    // Both listings, each record acknowledged.
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(list, codes[0]);
    // The second request follows the first one and one acknowledgement for each watched record:
    // index 2 with bob listed, index 1 with nobody.
    EXPECT_EQ(protocol::CMD_LIST_UNFAMILIAR, codes.at(c.watched.size() + 1));
    // Two requests and one acknowledgement for each record: the first case gives 1 + 2 + 2 = 5. A
    // record the disabled list skips is acknowledged too, so zoe alone gives 3.
    EXPECT_EQ(c.watched.size() + c.unfamiliar.size() + 2, codes.size());
  }
}

// Runs each test against its own domain and service. The state names the current user, whom the
// service authorises, and this computer, which selects the local pipe.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(domain_.Create({"alice", "bob", "zed", "amy"}));
    // The failure limit of 3 given here is what later tests read back, and what three failures by
    // bob reach.
    ASSERT_TRUE(service_.Start(domain_.dir().path(), {"/E=3", "/W=10"}));
    ASSERT_EQ(0u, platform::CurrentUserName(&state_.userName));
    state_.computerName = platform::ComputerName();
    state_.SetServerName("\\\\" + state_.computerName);
  }
  // An ASSERT needs a void function and leaves only this helper when it fails, so the calling test
  // goes on. The mutex is unlocked again for the next request.
  void ExpectIdle() {
    EXPECT_EQ(nullptr, state_.hPipe.load());
    ASSERT_TRUE(state_.hmtxPipe.lock.try_lock());
    state_.hmtxPipe.lock.unlock();
  }
  // A function that returns a value cannot use ASSERT, so a failed listing is recorded and the
  // items received so far are returned.
  SortedItems Watched() {
    SortedItems list;
    EXPECT_EQ(0u, FillWatchedList(state_, list));
    return list;
  }

  // The service works in the domain's directory, so the domain is declared first and destroyed
  // last.
  testing::TestDomain domain_;
  testing::TestService service_;
  ConsoleState state_;
};

TEST_F(RequestsTest, StatisticsSettingsAndAnAuthorisedChange) {
  ManagementMessage message;
  message.code = protocol::CMD_GET_STATISTICS;
  ASSERT_EQ(0u, TransactRequest(state_, &message));
  EXPECT_EQ(protocol::CMD_GET_STATISTICS, message.code);
  EXPECT_EQ(protocol::STATISTICS_MARKER, message.value);
  protocol::StatisticsBlock stats;
  protocol::DecodeStatistics(message, &stats);
  EXPECT_NE(0u, stats.startTime);
  ExpectIdle();

  // The reply was written into the same message, so it is reset; otherwise the old value and data
  // would go out with the next request.
  message = ManagementMessage();
  message.code = protocol::CMD_GET_SETTINGS;
  ASSERT_EQ(0u, TransactRequest(state_, &message));
  EXPECT_EQ(protocol::SETTINGS_MARKER, message.value);
  protocol::SettingsBlock settings;
  protocol::DecodeSettings(message, &settings);
  EXPECT_EQ(3u, settings.failureLimit);

  message = ManagementMessage();
  message.code = protocol::CMD_SET_FAILURE_LIMIT;
  message.value = 7;
  ASSERT_EQ(0u, TransactAuthorised(state_, &message));
  // The returned 0 says only that the exchange worked. Whether the service made the change is in
  // the reply's code, so both are checked.
  EXPECT_EQ(protocol::RSP_EXECUTED, message.code);
  ExpectIdle();
  message = ManagementMessage();
  message.code = protocol::CMD_GET_SETTINGS;
  ASSERT_EQ(0u, TransactRequest(state_, &message));
  protocol::DecodeSettings(message, &settings);
  EXPECT_EQ(7u, settings.failureLimit);
}

TEST_F(RequestsTest, ARefusedAuthorisationIs4101AndChangesNothing) {
  state_.userName = "mallory";
  ManagementMessage message;
  message.code = protocol::CMD_SET_FAILURE_LIMIT;
  message.value = 9;
  EXPECT_EQ(4101u, TransactAuthorised(state_, &message));
  // The authorisation uses a message of its own, so a refusal leaves the caller's request as it
  // was.
  EXPECT_EQ(protocol::CMD_SET_FAILURE_LIMIT, message.code);  // nothing was sent
  EXPECT_EQ(4101u, ClearAccount(state_, "bob"));
  ExpectIdle();
  message = ManagementMessage();
  message.code = protocol::CMD_GET_FAILURE_LIMIT;
  // Reading needs no authorisation, so it works for this user too, and it still finds 3 and not 9.
  ASSERT_EQ(0u, TransactRequest(state_, &message));
  EXPECT_EQ(3u, message.value);
}

TEST_F(RequestsTest, ListingsAreSortedAndAClearReachesTheService) {
  EXPECT_EQ(std::vector<std::string>{kNoWatchedText}, Watched().items());
  SortedItems disabled;
  EXPECT_EQ(0u, FillDisabledList(state_, disabled));
  EXPECT_EQ(std::vector<std::string>{kNoDisabledText}, disabled.items());

  RecordingRule rule;
  ASSERT_EQ(0u, ReadGraphBaseline(state_, rule));
  EXPECT_EQ((std::vector<std::string>{"clear", "baseline 0 0"}), rule.calls);

  // The service keeps its records in the order of their first failure:
  // zed before amy; the list shows them sorted.
  ASSERT_TRUE(domain_.Fail("zed", "WKS09"));
  ASSERT_TRUE(domain_.Fail("amy", "WKS01"));
  // Three failures reach the limit of 3 and disable bob. With one each for zed and amy the service
  // has counted five, the total expected of the graph sample below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(domain_.Fail("bob", "WKS07"));
  // Ready once all three are listed and bob's third failure disabled him.
  auto ready = [](const std::vector<std::string>& items) {
    // Sorted order puts bob between amy and zed, at index 1. The size is tested first so that the
    // index exists.
    return items.size() == 3 && items[1].find("Disabled") != std::string::npos;
  };
  std::vector<std::string> items;
  // The service takes in the failures in its own time, so the list is polled up to 150 times with
  // 100 ms between, about 15 s of waiting.
  for (int i = 0; i < 150 && !ready(items); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    items = Watched().items();
  }
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ("amy" + kSep + "WKS01" + kSep + "1" + kSep + "No Action", items[0]);
  EXPECT_EQ("bob" + kSep + "WKS07" + kSep + "3" + kSep + "Disabled", items[1]);
  EXPECT_EQ("zed" + kSep + "WKS09" + kSep + "1" + kSep + "No Action", items[2]);
  ExpectIdle();

  // Filling a list adds to what it holds, so the earlier "No User Accounts Disabled" item has to
  // go first.
  disabled = SortedItems();
  EXPECT_EQ(0u, FillDisabledList(state_, disabled));
  ASSERT_EQ(1u, disabled.items().size());
  EXPECT_EQ(0u, disabled.items()[0].rfind("bob" + kSep + "WKS07" + kSep, 0));
  // The time of the lock is not known beforehand, so only its length is checked: 12 characters of
  // date and time, a blank and 4 of the year make 17.
  EXPECT_EQ(("bob" + kSep + "WKS07" + kSep).size() + 17, disabled.items()[0].size());

  rule.calls.clear();
  // A sample does not clear the rule, so a single call is expected.
  ASSERT_EQ(0u, ReadGraphSample(state_, rule));
  EXPECT_EQ((std::vector<std::string>{"sample 0 5"}), rule.calls);

  ASSERT_EQ(0u, ClearAccount(state_, "bob"));
  // The list still has three items here, so it is read at least once; the loop ends as soon as
  // bob's item is gone, or after 50 tries.
  for (int i = 0; i < 50 && items.size() == 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    items = Watched().items();
  }
  EXPECT_EQ(2u, items.size());
  ExpectIdle();
}

TEST_F(RequestsTest, AStoppedServiceAnswersTheLastWaitsCodeAndAddsNothing) {
  service_.Stop();
  ManagementMessage message;
  message.code = protocol::CMD_GET_STATISTICS;
  // Each request to the missing pipe can use up the whole wait of 20 times 500 ms, or 10 s, before
  // it returns 3, so this test can take long.
  EXPECT_EQ(3u, TransactRequest(state_, &message));
  EXPECT_EQ(3u, TransactAuthorised(state_, &message));
  EXPECT_EQ(3u, ClearAccount(state_, "bob"));
  SortedItems list;
  // An item put in beforehand shows that a failed open neither empties the list nor adds the "No
  // User Accounts" text.
  list.InsertSorted("kept");
  EXPECT_EQ(3u, FillWatchedList(state_, list));
  EXPECT_EQ(3u, FillDisabledList(state_, list));
  EXPECT_EQ(std::vector<std::string>{"kept"}, list.items());
  RecordingRule rule;
  EXPECT_EQ(3u, ReadGraphBaseline(state_, rule));
  // The failed baseline has still cleared the rule, because that happens before the pipe is tried.
  EXPECT_EQ(std::vector<std::string>{"clear"}, rule.calls);
  EXPECT_EQ(3u, ReadGraphSample(state_, rule));
  ExpectIdle();
}

TEST_F(RequestsTest, AnotherServerNameGoesToTheNetworkAnd53) {
  // The name differs from this computer's, so the request goes to \\ELSEWHERE\PIPE\GMANAGE. The
  // open fails with 53, the code for a network path that was not found, and the mutex must still
  // come free.
  state_.SetServerName("\\\\ELSEWHERE");
  ManagementMessage message;
  message.code = protocol::CMD_GET_STATISTICS;
  EXPECT_EQ(53u, TransactRequest(state_, &message));
  ExpectIdle();
}

}  // namespace
}  // namespace gravelock::console
