// grvkctl over a scripted service and the in-memory LAN Server: the JSON
// of the lists (hostile names included), the clear of one account and
// every way either can fail, with its exit code.
#include "tools/account_tool.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lanserver/testing/fake_lanserver.h"
#include "tools/exit_code.h"
#include "tools/testing/scripted_service.h"

namespace gravelock::tools {
namespace {

using lanserver::FakeLanServer;
using testing::MakeRecord;
using testing::ScriptedPipe;
using testing::ScriptedService;
using testing::ServiceScript;
using testing::SomeAccounts;

constexpr uint32_t kDec18 = testing::kDec18;
constexpr uint32_t kMar5 = testing::kMar5;

// What one run left behind: the exit code and both streams from the tool, the rest from the
// scripted service. exit starts at -1 so that a run that never happened is not taken for a
// success. List leaves the last two fields empty.
struct Result {
  int exit = -1;
  std::string out;
  std::string err;
  std::vector<uint32_t> requests;
  std::string cleared;
  std::string authorised;
};

// adjust runs once the pipe exists and before the tool uses it, which lets a case plant a failure.
// It is a plain function pointer, so the lambdas passed to it cannot capture anything.
Result List(ServiceScript script, void (*adjust)(ScriptedPipe*) = nullptr) {
  ScriptedService service(std::move(script));
  ScriptedPipe pipe(&service);
  if (adjust != nullptr) adjust(&pipe);
  StringOutput out, err;
  Result r;
  r.exit = RunListAccounts(pipe, out, err);
  r.out = out.text();
  r.err = err.text();
  // The codes in the order the service got them, acknowledgements included.
  r.requests = service.requests();
  return r;
}

// Runs the clear as the user logged on at the workstation, with priv as that user's privilege in
// the in-memory LAN Server. The logon name is spelled "Alice" and the account "ALICE"; the tests
// expect the first spelling to reach the service.
Result Clear(const std::string& account, ServiceScript script,
             uint16_t priv = lanserver::USER_PRIV_ADMIN, void (*adjust)(ScriptedPipe*) = nullptr) {
  FakeLanServer lan;
  lan.SetWorkstation("WKS07", "Alice", "DOMAIN");
  EXPECT_TRUE(lan.AddUser("ALICE", priv));
  ScriptedService service(std::move(script));
  ScriptedPipe pipe(&service);
  if (adjust != nullptr) adjust(&pipe);
  StringOutput out, err;
  Result r;
  r.exit = RunClearAccount(account, &lan, pipe, out, err);
  r.out = out.text();
  r.err = err.text();
  r.requests = service.requests();
  r.cleared = service.clearedName();
  r.authorised = service.authorisedName();
  return r;
}

// The same set-up as Clear, but for a source and with no way to adjust the pipe.
Result Unblock(const std::string& source, ServiceScript script,
               uint16_t priv = lanserver::USER_PRIV_ADMIN) {
  FakeLanServer lan;
  lan.SetWorkstation("WKS07", "Alice", "DOMAIN");
  EXPECT_TRUE(lan.AddUser("ALICE", priv));
  ScriptedService service(std::move(script));
  ScriptedPipe pipe(&service);
  StringOutput out, err;
  Result r;
  r.exit = RunUnblockSource(source, &lan, pipe, out, err);
  r.out = out.text();
  r.err = err.text();
  r.requests = service.requests();
  r.cleared = service.clearedName();
  r.authorised = service.authorisedName();
  return r;
}

// Compares the whole document byte for byte, so the order of keys and the absence of spaces are
// part of what is fixed. The request codes are nine: the watched list and its four
// acknowledgements, the disabled list and its two, and the unfamiliar list, which is empty and
// needs none.
TEST(AccountTool, ListsBothTablesAsOneJsonDocument) {
  ServiceScript s = SomeAccounts();
  // Adds the one status the stock accounts lack. CAROL is expected in both lists, each time with a
  // null "disabledAt", while GHOST, inactive, is expected only in the watched one.
  s.records.push_back(MakeRecord("CAROL", "WKS03", 4, kDec18, protocol::RELEASE_PENDING));
  const Result r = List(s);
  EXPECT_EQ(r.exit, ToInt(ExitCode::kDone)) << r.err;
  EXPECT_EQ(r.err, "");
  // Used for the watched list only: the disabled list's entry for the same account has no
  // "failures" and no "lastFailure", so it is written out separately below.
  const std::string alice =
      R"({"user":"ALICE","scope":"account","computer":"WKS01","address":null,"failures":5,"lastFailure":)" +
      std::to_string(kDec18) + R"(,"status":"disabled","disabledAt":)" + std::to_string(kDec18) +
      "}";
  const std::string expected =
      R"({"watched":[)" + alice +
      R"(,{"user":"BOB","scope":"account","computer":"LAB-PC-0017","address":null,"failures":2,"lastFailure":)" +
      std::to_string(kDec18) + R"(,"status":"no action","disabledAt":null})" +
      R"(,{"user":"GHOST","scope":"account","computer":"WKS02","address":null,"failures":1,"lastFailure":)" +
      std::to_string(kMar5) + R"(,"status":"inactive","disabledAt":null})" +
      R"(,{"user":"CAROL","scope":"account","computer":"WKS03","address":null,"failures":4,"lastFailure":)" +
      std::to_string(kDec18) + R"(,"status":"release pending","disabledAt":null}],)" +
      R"("disabled":[{"user":"ALICE","scope":"account","computer":"WKS01","address":null,"status":"disabled","disabledAt":)" +
      std::to_string(kDec18) +
      R"(},{"user":"CAROL","scope":"account","computer":"WKS03","address":null,"status":"release pending","disabledAt":null}],"unfamiliar":[]})" +
      "\n";
  EXPECT_EQ(r.out, expected);
  // One acknowledgement per record, as the report sends them.
  EXPECT_EQ(r.requests, (std::vector<uint32_t>{160, 240, 240, 240, 240, 176, 240, 240, 208}));
}

// The unfamiliar scope's accounts, locked or only counted, with their
// scope; a service older than that list has none.
TEST(AccountTool, ListsTheUnfamiliarScopeWithItsScope) {
  // Needs both kinds of record in one script: alice locked, carol only counted.
  const Result r = List(testing::ScopeLocks());
  EXPECT_EQ(r.exit, ToInt(ExitCode::kDone)) << r.err;
  json_error_t error;
  json_t* doc = json_loads(r.out.c_str(), 0, &error);
  ASSERT_NE(doc, nullptr) << r.out;
  // json_object_get lends its reference, so only doc is released at the end; the dumped text is
  // allocated and freed on its own. The flags are those of the tool, which keeps the keys in the
  // order it printed them.
  char* text = json_dumps(json_object_get(doc, "unfamiliar"), JSON_COMPACT | JSON_PRESERVE_ORDER);
  // alice's last failure is 60 seconds after her lock began, which shows that "lastFailure" and
  // "lockedAt" come from different fields. Her lock ends 7200 seconds, two hours, after it began.
  // carol has no lock, so both of its times are null.
  EXPECT_EQ(std::string(text),
            R"([{"user":"alice","scope":"unfamiliar sources","failures":3,"lastFailure":)" +
                std::to_string(kDec18 + 60) + R"(,"status":"locked","lockedAt":)" +
                std::to_string(kDec18) + R"(,"until":)" + std::to_string(kDec18 + 7200) +
                R"(},{"user":"carol","scope":"unfamiliar sources","failures":1,"lastFailure":)" +
                std::to_string(kDec18) + R"(,"status":"no action","lockedAt":null,"until":null}])");
  std::free(text);
  json_decref(doc);

  // Overrides the reply to this one request; the other two lists are answered as before, so the
  // run must succeed and still print them.
  ServiceScript old = testing::ScopeLocks();
  old.replyOverrides[protocol::CMD_LIST_UNFAMILIAR].code = protocol::RSP_UNKNOWN_COMMAND;
  const Result older = List(old);
  EXPECT_EQ(older.exit, ToInt(ExitCode::kDone)) << older.err;
  // The closing brace is part of the searched text, so the empty array must also be the last
  // member of the document.
  EXPECT_NE(older.out.find(R"("unfamiliar":[]})"), std::string::npos) << older.out;
  EXPECT_NE(older.out.find(R"("user":"ALICE","scope":"account")"), std::string::npos);
}

// An empty script makes each list answer with its end code at once. That is a success with three
// empty arrays, unlike a list that could not be read, which prints nothing.
TEST(AccountTool, EmptyTablesAreEmptyArrays) {
  const Result r = List(ServiceScript{});
  EXPECT_EQ(r.exit, ToInt(ExitCode::kDone));
  EXPECT_EQ(r.out, "{\"watched\":[],\"disabled\":[],\"unfamiliar\":[]}\n");
}

// Names an attacker chose stay inside their strings, and the document is
// always valid JSON and UTF-8.
TEST(AccountTool, HostileNamesStayInsideTheirStrings) {
  ServiceScript s;
  // Put into JSON unescaped, the first name would close its string and add a member "x". The
  // computer name holds an escape character and a newline, and the second user name two bytes that
  // are never valid in UTF-8.
  s.records = {MakeRecord("EVIL\",\"x\":\"1", "\x1b[2J\n", 3, kDec18, 0),
               MakeRecord("bad\xff\xfe", "WKS\\01", 1, kDec18, 0)};
  // The whole source address the 15-character computer name cuts.
  std::snprintf(s.records[1].sourceAddress, sizeof s.records[1].sourceAddress, "%s",
                "2001:db8:1:2:3:4:5:6");
  const Result r = List(s);
  ASSERT_EQ(r.exit, ToInt(ExitCode::kDone));
  json_error_t error;
  // Parsing is a check in itself: json_loads rejects broken syntax and invalid UTF-8, so each of
  // those names alone could make it return null.
  json_t* doc = json_loads(r.out.c_str(), 0, &error);
  ASSERT_NE(doc, nullptr) << error.text << "\n" << r.out;
  json_t* watched = json_object_get(doc, "watched");
  ASSERT_EQ(json_array_size(watched), 2u);
  // Only for members that are strings: json_string_value gives null for anything else, and
  // std::string cannot be built from that. The null address of the first record is therefore
  // checked with json_is_null.
  auto field = [&](size_t i, const char* name) {
    return std::string(json_string_value(json_object_get(json_array_get(watched, i), name)));
  };
  // Quotes are printable, so the name escaping leaves them alone; JSON's own escaping protects
  // them, and parsing gives back the exact name.
  EXPECT_EQ(field(0, "user"), "EVIL\",\"x\":\"1");
  // Unprintable bytes come back as visible text even after parsing: the escape character is now
  // the four characters \x1B and the newline \x0A, so neither can act on a terminal.
  EXPECT_EQ(field(0, "computer"), "\\x1B[2J\\x0A");
  EXPECT_EQ(field(1, "user"), "bad\\xFF\\xFE");
  EXPECT_EQ(field(1, "computer"), "WKS\\01");
  EXPECT_EQ(field(1, "address"), "2001:db8:1:2:3:4:5:6");
  EXPECT_TRUE(json_is_null(json_object_get(json_array_get(watched, 0), "address")));
  // The name did not break out of its string to become a member of its own.
  EXPECT_EQ(json_object_get(json_array_get(watched, 0), "x"), nullptr);
  json_decref(doc);
}

TEST(AccountTool, AListThatCannotBeReadWholePrintsNothing) {
  struct Case {
    const char* name;
    void (*adjust)(ScriptedPipe*);
    ExitCode exit;
  };
  // The counters start at 0. The stock script has three watched records, so sends 0 to 3 are the
  // request and its acknowledgements, and send 4 is the request for the second list. That case
  // shows that a first list read whole is still not printed when the next one fails.
  const Case cases[] = {
      {"no service", [](ScriptedPipe* p) { p->openCode = 3; }, ExitCode::kNoService},
      {"busy", [](ScriptedPipe* p) { p->openCode = 231; }, ExitCode::kBusy},
      {"denied", [](ScriptedPipe* p) { p->openCode = 5; }, ExitCode::kAccessDenied},
      {"message mode", [](ScriptedPipe* p) { p->messageModeCode = 6; }, ExitCode::kBroken},
      {"first read", [](ScriptedPipe* p) { p->failReceiveAt = 0; }, ExitCode::kBroken},
      // The reply to the first acknowledgement: the service went away.
      {"inside the list", [](ScriptedPipe* p) { p->emptyReceiveAt = 1; }, ExitCode::kBroken},
      {"second list", [](ScriptedPipe* p) { p->failSendAt = 4; }, ExitCode::kBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = List(SomeAccounts(), c.adjust);
    EXPECT_EQ(r.exit, ToInt(c.exit));
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this tests the prefix and not just its
    // presence.
    EXPECT_EQ(r.err.rfind("grvkctl: ", 0), 0u) << r.err;
  }
  // A service that does not know the list refuses it.
  ServiceScript s;
  // The reply that the unfamiliar list takes as empty is a refusal here, since this list is read
  // without that allowance.
  s.replyOverrides[protocol::CMD_LIST_WATCHED].code = protocol::RSP_UNKNOWN_COMMAND;
  const Result r = List(s);
  EXPECT_EQ(r.exit, ToInt(ExitCode::kRefused));
  EXPECT_EQ(r.out, "");
}

// Exactly two requests are expected, the authorisation and then the change; the service must get
// the account's name as it was typed.
TEST(AccountTool, ClearsOneAccountByItsName) {
  const Result r = Clear("BOB", SomeAccounts());
  EXPECT_EQ(r.exit, ToInt(ExitCode::kDone)) << r.err;
  EXPECT_EQ(r.out, "cleared BOB\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.requests, (std::vector<uint32_t>{protocol::CMD_AUTHORIZE, protocol::CMD_CLEAR_USER}));
  EXPECT_EQ(r.cleared, "BOB");
  EXPECT_EQ(r.authorised, "Alice");
}

TEST(AccountTool, AClearThatDidNotHappenSaysWhy) {
  // changeReply is the service's answer to the change and authorizeValue its answer to the
  // authorisation. requests tells how far the command got: 2 when the change was sent, 1 when the
  // authorisation was turned down, 0 when the tool stopped before connecting.
  struct Case {
    const char* name;
    uint32_t reply;
    uint32_t authorizeValue;
    uint16_t priv;
    ExitCode exit;
    size_t requests;
  };
  // The last two cases keep RSP_EXECUTED as the reply to the change, so a tool that skipped the
  // authority check would succeed and fail the test.
  const Case cases[] = {
      {"delayed", protocol::RSP_DELAYED, protocol::RSP_AUTHORIZED, lanserver::USER_PRIV_ADMIN,
       ExitCode::kPending, 2},
      {"denied", protocol::RSP_DENIED, protocol::RSP_AUTHORIZED, lanserver::USER_PRIV_ADMIN,
       ExitCode::kRefused, 2},
      {"not authorised", protocol::RSP_EXECUTED, protocol::RSP_NOT_AUTHORIZED,
       lanserver::USER_PRIV_ADMIN, ExitCode::kRefused, 1},
      {"not an administrator", protocol::RSP_EXECUTED, protocol::RSP_AUTHORIZED,
       lanserver::USER_PRIV_USER, ExitCode::kNotAdministrator, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceScript s;
    s.changeReply = c.reply;
    s.authorizeValue = c.authorizeValue;
    const Result r = Clear("BOB", s, c.priv);
    EXPECT_EQ(r.exit, ToInt(c.exit));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("grvkctl: ", 0), 0u) << r.err;
    EXPECT_EQ(r.requests.size(), c.requests);
  }
  // A name no record could hold is never sent (a cut of it could name
  // another account), nor is an empty one.
  for (const std::string& name : {std::string(), std::string(600, 'A')}) {
    // The 600 characters have to be at least kDataSize for this to test the limit. Empty requests
    // show that the name was refused before the authorisation too.
    const Result r = Clear(name, SomeAccounts());
    EXPECT_EQ(r.exit, ToInt(ExitCode::kBadArgument));
    EXPECT_TRUE(r.requests.empty());
  }
  // A write that fails part way.
  const Result broken = Clear("BOB", SomeAccounts(), lanserver::USER_PRIV_ADMIN,
                              [](ScriptedPipe* p) { p->failSendAt = 1; });
  // Send 0 is the authorisation and send 1 the change, so the connection breaks between the two.
  EXPECT_EQ(broken.exit, ToInt(ExitCode::kBroken));
  // The text after the second colon is the first line SendAuthorised wrote, here carried over to
  // the error stream without the lines that may follow it.
  EXPECT_EQ(broken.err, "grvkctl: the connection to the service failed: DosWrite Error 109\n");
}

// The blocked sources, each acknowledged, as one document; none is an
// empty array; a hostile group stays inside its string.
TEST(AccountTool, ListsTheBlockedSourcesAsJson) {
  ServiceScript s;
  protocol::BlockRecord a;
  std::strcpy(a.group, "192.0.2.7");
  a.since = kMar5;
  a.until = kMar5 + 7200;
  a.accounts = 10;
  protocol::BlockRecord b;
  // Holds a quote and a control byte, which are escaped in different ways; the expected text below
  // shows both.
  std::strcpy(b.group, "local:\"x\x01");
  b.since = kDec18;
  b.until = kDec18 + 60;
  b.accounts = 12;
  s.blocks = {a, b};
  // Declared outside the block so that the text can be compared after the service and the pipe are
  // gone.
  StringOutput out, err;
  {
    ScriptedService service(s);
    ScriptedPipe pipe(&service);
    EXPECT_EQ(RunListBlocks(pipe, out, err), ToInt(ExitCode::kDone)) << err.text();
    EXPECT_EQ(service.requests(), (std::vector<uint32_t>{protocol::CMD_LIST_BLOCKED_SOURCES,
                                                         protocol::CMD_ACK, protocol::CMD_ACK}));
  }
  // The quote gets one backslash from JSON. The byte 1 first becomes the text \x01 through the
  // name escaping, and JSON then doubles that backslash, which gives \\x01 in the document.
  EXPECT_EQ(out.text(), R"({"blocked":[{"source":"192.0.2.7","since":)" + std::to_string(kMar5) +
                            R"(,"until":)" + std::to_string(kMar5 + 7200) +
                            R"(,"accounts":10},{"source":"local:\"x\\x01","since":)" +
                            std::to_string(kDec18) + R"(,"until":)" + std::to_string(kDec18 + 60) +
                            R"(,"accounts":12}]})" + "\n");
  // Fresh outputs, so that the document printed above cannot mix with this one.
  StringOutput none, noneErr;
  ScriptedService empty{ServiceScript{}};
  ScriptedPipe emptyPipe(&empty);
  EXPECT_EQ(RunListBlocks(emptyPipe, none, noneErr), ToInt(ExitCode::kDone));
  EXPECT_EQ(none.text(), "{\"blocked\":[]}\n");
  // A service that does not know the list refuses it, and nothing is printed.
  ServiceScript old;
  // Unlike the unfamiliar accounts, the blocked sources are not taken as empty when the service
  // does not know the request.
  old.replyOverrides[protocol::CMD_LIST_BLOCKED_SOURCES].code = protocol::RSP_UNKNOWN_COMMAND;
  ScriptedService oldService(old);
  ScriptedPipe oldPipe(&oldService);
  StringOutput oldOut, oldErr;
  EXPECT_EQ(RunListBlocks(oldPipe, oldOut, oldErr), ToInt(ExitCode::kRefused));
  EXPECT_EQ(oldOut.text(), "");
}

// Every block at once: the same authorisation, its own request, no name.
TEST(AccountTool, UnblocksEverySourceAsAnAdministrator) {
  // Holds the full list of requests and not just their number, because it must be
  // CMD_CLEAR_ALL_SOURCES that is sent and not the request for one source.
  struct Case {
    const char* name;
    uint16_t priv;
    uint32_t reply;
    ExitCode exit;
    std::vector<uint32_t> requests;
    const char* out;
  };
  const Case cases[] = {
      {"executed",
       lanserver::USER_PRIV_ADMIN,
       protocol::RSP_EXECUTED,
       ExitCode::kDone,
       {protocol::CMD_AUTHORIZE, protocol::CMD_CLEAR_ALL_SOURCES},
       "unblocked all sources\n"},
      {"delayed",
       lanserver::USER_PRIV_ADMIN,
       protocol::RSP_DELAYED,
       ExitCode::kPending,
       {protocol::CMD_AUTHORIZE, protocol::CMD_CLEAR_ALL_SOURCES},
       ""},
      {"not an administrator",
       lanserver::USER_PRIV_USER,
       protocol::RSP_EXECUTED,
       ExitCode::kNotAdministrator,
       {},
       ""},
  };
  // Each case gets its own LAN Server, service and pipe, so requests from one case cannot show up
  // in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLanServer lan;
    lan.SetWorkstation("WKS07", "Alice", "DOMAIN");
    ASSERT_TRUE(lan.AddUser("ALICE", c.priv));
    ServiceScript s;
    s.changeReply = c.reply;
    ScriptedService service(s);
    ScriptedPipe pipe(&service);
    StringOutput out, err;
    EXPECT_EQ(RunUnblockAll(&lan, pipe, out, err), ToInt(c.exit));
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(service.requests(), c.requests);
    // Every case but the successful one must also say why on the error stream; for the successful
    // one only the output is compared.
    if (c.exit != ExitCode::kDone) {
      EXPECT_EQ(err.text().rfind("grvkctl: ", 0), 0u) << err.text();
    }
  }
}

TEST(AccountTool, UnblocksOneSourceAsAnAdministrator) {
  // A listed IPv6 group can be given back as it was printed: the /64 must reach the service and
  // the success line unchanged.
  const Result r = Unblock("2001:db8:1:2::/64", ServiceScript{});
  EXPECT_EQ(r.exit, ToInt(ExitCode::kDone)) << r.err;
  EXPECT_EQ(r.out, "unblocked 2001:db8:1:2::/64\n");
  EXPECT_EQ(r.requests,
            (std::vector<uint32_t>{protocol::CMD_AUTHORIZE, protocol::CMD_CLEAR_SOURCE}));
  EXPECT_EQ(r.cleared, "2001:db8:1:2::/64");
  EXPECT_EQ(r.authorised, "Alice");

  struct Case {
    const char* name;
    std::string source;
    uint32_t reply;
    uint16_t priv;
    ExitCode exit;
    size_t requests;
  };
  // The cases with 0 requests stop at two places: the empty and the overlong source at the length
  // check, the user without administrator privilege at the authority check that follows it. Both
  // come before the pipe is opened.
  const Case cases[] = {
      {"delayed", "192.0.2.7", protocol::RSP_DELAYED, lanserver::USER_PRIV_ADMIN,
       ExitCode::kPending, 2},
      {"denied", "192.0.2.7", protocol::RSP_DENIED, lanserver::USER_PRIV_ADMIN, ExitCode::kRefused,
       2},
      {"not an administrator", "192.0.2.7", protocol::RSP_EXECUTED, lanserver::USER_PRIV_USER,
       ExitCode::kNotAdministrator, 0},
      {"empty", "", protocol::RSP_EXECUTED, lanserver::USER_PRIV_ADMIN, ExitCode::kBadArgument, 0},
      {"too long", std::string(600, '1'), protocol::RSP_EXECUTED, lanserver::USER_PRIV_ADMIN,
       ExitCode::kBadArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceScript s;
    s.changeReply = c.reply;
    // authorizeValue is left at the script's default, so the cases differ only in source, reply
    // and privilege.
    const Result failed = Unblock(c.source, s, c.priv);
    EXPECT_EQ(failed.exit, ToInt(c.exit));
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.rfind("grvkctl: ", 0), 0u) << failed.err;
    EXPECT_EQ(failed.requests.size(), c.requests);
  }
}

}  // namespace
}  // namespace gravelock::tools
