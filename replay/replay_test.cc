// The replay over small generated logs whose answers are known: the
// service's own rule locks and releases, guesses past the limit, owners'
// logons refused, made-up names; a journal export; and the program whole.
#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lanserver/embedded/embedded_domain.h"
#include "platform/rundir.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"
#include "replay/replay_log.h"
#include "replay/replay_run.h"
#include "service/options.h"

namespace gravelock::replay {
namespace {

constexpr uint32_t kT0 = 1798761600;  // 2027-01-01T00:00:00Z

std::string Stamp(uint32_t t) {
  const time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000+00:00", &tm);
  return text;
}

std::string Line(uint32_t t, const std::string& message) {
  return Stamp(t) + " srv01 sshd[4242]: " + message + "\n";
}

std::string Failed(const std::string& user, const char* from = "192.0.2.7") {
  return "Failed password for " + user + " from " + from + " port 50514 ssh2";
}

// alice: four failures in ten seconds (limit 3, passes every 10 s), then
// her own logon while locked; bob: two failures and a logon; carol: three
// failures, two of them in one repeated message; five made-up names; noise.
std::string SmallLog() {
  std::string log;
  log += Line(kT0, Failed("alice"));
  log += Line(kT0 + 1, Failed("alice"));
  log += Stamp(kT0 + 1) + " srv01 CRON[99]: pam_unix(cron:session): session opened\n";
  log += Line(kT0 + 2, Failed("alice"));
  log += Line(kT0 + 5, Failed("alice"));
  for (int i = 0; i < 5; ++i) {
    log += Line(kT0 + 6, "Failed password for invalid user admin from 198.51.100.9 port 4 ssh2");
  }
  log += Line(kT0 + 20, Failed("bob", "203.0.113.5"));
  log += Line(kT0 + 21, Failed("bob", "203.0.113.5"));
  log += Line(kT0 + 40, "Accepted password for bob from 203.0.113.5 port 6 ssh2");
  log += Line(kT0 + 60, "Accepted password for alice from 192.0.2.8 port 7 ssh2");
  log +=
      Line(kT0 + 61, "Accepted publickey for alice from 192.0.2.8 port 9 ssh2: ED25519 SHA256:x");
  log += Line(kT0 + 300, Failed("carol", "2001:db8::1"));
  log += Line(kT0 + 301, "message repeated 2 times: [ " + Failed("carol", "2001:db8::1") + "]");
  log += Line(kT0 + 900, "Accepted password for carol from 2001:db8::2 port 8 ssh2");
  return log;
}

ReplaySettings Settings(std::vector<const char*> options) {
  options.insert(options.begin(), "gravemon");
  ReplaySettings s;
  EXPECT_EQ(service::ParseOptions(static_cast<int>(options.size()), options.data(), &s.service),
            service::OptionsResult::kOk);
  return s;
}

TEST(Replay, ASmallLogGivesItsKnownAnswers) {
  const std::string log = SmallLog();
  ReadFigures figures;
  const std::vector<LogEvent> events = ReadAuthEvents(log, 2027, &figures);
  EXPECT_EQ(figures.lines, 18u);
  EXPECT_EQ(figures.events, 17u);
  const ReplayResult r = Replay(events, Settings({"/E=3", "/W=10", "/F=2"}));
  ASSERT_EQ(r.locks.size(), 2u) << ResultTable(r);
  // alice: the pass at kT0 + 9 counts her four failures and locks her.
  EXPECT_EQ(r.locks[0].user, "alice");
  EXPECT_EQ(r.locks[0].computer, "192.0.2.7");
  EXPECT_EQ(r.locks[0].lockedAt, kT0 + 9);
  // The forgive sweep runs once in two minutes (119 s or more apart), so
  // the release comes at the first sweep past the two minutes.
  EXPECT_GE(r.locks[0].enabledAt, kT0 + 9 + 120);
  EXPECT_LE(r.locks[0].enabledAt, kT0 + 9 + 120 + 119 + 10);
  // carol: locked by the pass after her third failure, released before
  // her logon at kT0 + 900.
  EXPECT_EQ(r.locks[1].user, "carol");
  EXPECT_EQ(r.locks[1].computer, "2001:db8::1");
  EXPECT_GT(r.locks[1].lockedAt, kT0 + 301);
  EXPECT_LE(r.locks[1].lockedAt, kT0 + 301 + 10);
  EXPECT_NE(r.locks[1].enabledAt, 0u);
  // alice's fourth failure came after her third, before the pass.
  EXPECT_EQ(r.guessesPastLimit, 1u);
  // Her password logon would have been refused; her key logon a second
  // later went on, the password lock leaving keys open.
  ASSERT_EQ(r.refusedLogons.size(), 1u);
  EXPECT_EQ(r.refusedLogons[0].user, "alice");
  EXPECT_EQ(r.refusedLogons[0].time, kT0 + 60);
  EXPECT_EQ(r.keyLogonsWhileLocked, 1u);
  EXPECT_EQ(r.failures, 9u);
  EXPECT_EQ(r.madeUpNames, 5u);
  EXPECT_EQ(r.failuresBySource.at("198.51.100.9"), 5u);
  EXPECT_EQ(r.failuresBySource.at("192.0.2.7"), 4u);
}

// Source blocks (limit 3, window the reset time, a block the forgive
// time of two minutes): a scanner is blocked at its third name and again
// at its third name after the block ended; an IPv6 /64 counts as one
// source; two names, or a source in the allow list, block nothing.
TEST(Replay, TheSourcesTheServiceWouldHaveBlocked) {
  const std::string scanner = "198.51.100.9";
  auto invalid = [](const char* user, const std::string& from) {
    return "Failed password for invalid user " + std::string(user) + " from " + from +
           " port 4 ssh2";
  };
  std::string log;
  log += Line(kT0, invalid("admin", scanner));
  log += Line(kT0 + 1, invalid("test", scanner));
  log += Line(kT0 + 1, invalid("ADMIN", scanner));  // the same name again
  log += Line(kT0 + 2, Failed("alice", scanner.c_str()));
  log += Line(kT0 + 3, invalid("guest", scanner));  // while blocked
  log += Line(kT0 + 10, Failed("alice", "203.0.113.5"));
  log += Line(kT0 + 11, Failed("bob", "203.0.113.5"));
  for (const char* user : {"a", "b", "c", "d"}) log += Line(kT0 + 12, invalid(user, "192.0.2.50"));
  log += Line(kT0 + 20, invalid("x", "2001:db8::1"));
  log += Line(kT0 + 21, invalid("y", "2001:db8::2"));
  log += Line(kT0 + 22, invalid("z", "2001:db8::3"));
  log += Line(kT0 + 200, invalid("oracle", scanner));
  log += Line(kT0 + 201, invalid("pi", scanner));
  log += Line(kT0 + 202, invalid("ubnt", scanner));
  ReadFigures figures;
  ReplaySettings s = Settings({"/E=5", "/W=10", "/F=2"});
  s.sourceLimit = 3;
  s.sourceAllow = {"192.0.2.0/24"};
  const ReplayResult r = Replay(ReadAuthEvents(log, 2027, &figures), s);
  ASSERT_EQ(r.blockedSources.size(), 3u) << ResultTable(r);
  struct Want {
    uint32_t since;
    uint32_t accounts;
  } want[] = {{kT0 + 2, 3}, {kT0 + 22, 3}, {kT0 + 202, 3}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.blockedSources[i].since, want[i].since);
    EXPECT_EQ(r.blockedSources[i].until, want[i].since + 120);
    EXPECT_EQ(r.blockedSources[i].accounts, want[i].accounts);
  }
  EXPECT_EQ(r.blockedSources[0].group, scanner);
  EXPECT_EQ(r.blockedSources[2].group, scanner);
  const std::string& net = r.blockedSources[1].group;
  EXPECT_EQ(net.rfind("2001:db8:", 0), 0u) << net;
  EXPECT_EQ(net.substr(net.size() - 3), "/64") << net;
  // The failures stay counted as the log has them.
  EXPECT_EQ(r.failuresBySource.at(scanner), 8u);
  const std::string table = ResultTable(r);
  EXPECT_NE(table.find(scanner + std::string(30, ' ') +
                       "3  2027-01-01T00:00:02Z  2027-01-01T00:02:02Z\n"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("no source is blocked"), std::string::npos) << table;
  json_error_t error;
  json_t* doc = json_loads(ResultJson(r).c_str(), 0, &error);
  ASSERT_NE(doc, nullptr) << error.text;
  json_t* blocked = json_object_get(doc, "blockedSources");
  ASSERT_EQ(json_array_size(blocked), 3u);
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(blocked, 0), "source")),
               scanner.c_str());
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(blocked, 2), "blockedAt")),
            kT0 + 202);
  json_decref(doc);
  // Without a source limit nothing is blocked (as before).
  EXPECT_TRUE(
      Replay(ReadAuthEvents(log, 2027, &figures), Settings({"/E=5"})).blockedSources.empty());
}

// With lock_method = full a key logon is refused too.
TEST(Replay, TheFullLockRefusesKeysToo) {
  ReadFigures figures;
  const std::string log = SmallLog();
  ReplaySettings s = Settings({"/E=3", "/W=10", "/F=2"});
  s.passwordLock = false;
  const ReplayResult r = Replay(ReadAuthEvents(log, 2027, &figures), s);
  ASSERT_EQ(r.refusedLogons.size(), 2u) << ResultTable(r);
  EXPECT_EQ(r.refusedLogons[1].time, kT0 + 61);
  EXPECT_EQ(r.keyLogonsWhileLocked, 0u);
}

// A higher limit, and the same log locks nobody.
TEST(Replay, OtherSettingsOtherAnswers) {
  ReadFigures figures;
  const std::string log = SmallLog();
  const ReplayResult r = Replay(ReadAuthEvents(log, 2027, &figures), Settings({"/E=5"}));
  EXPECT_TRUE(r.locks.empty()) << ResultTable(r);
  EXPECT_EQ(r.guessesPastLimit, 0u);
  EXPECT_TRUE(r.refusedLogons.empty());
  EXPECT_EQ(r.failures, 9u);
}

TEST(Replay, JournalExportIsReadAsTheTextLog) {
  auto entry = [](uint32_t t, const std::string& message, const char* who = "sshd") {
    return "__CURSOR=s=1;i=" + std::to_string(t) +
           "\n__REALTIME_TIMESTAMP=" + std::to_string(uint64_t{t} * 1000000 + 123) +
           "\nSYSLOG_IDENTIFIER=" + who + "\nMESSAGE=" + message + "\n\n";
  };
  std::string text = entry(kT0, Failed("alice")) + entry(kT0 + 1, Failed("alice"), "sudo");
  // A MESSAGE field in the export's binary form: its name, a line end,
  // the length in 64 bits (little-endian), the bytes.
  const std::string binary = Failed("alice");
  std::string field = "MESSAGE\n";
  for (int i = 0; i < 8; ++i) field += static_cast<char>((binary.size() >> (8 * i)) & 0xFF);
  field += binary + "\n";
  text += "__CURSOR=s=1;i=9\n__REALTIME_TIMESTAMP=" + std::to_string(uint64_t{kT0 + 2} * 1000000) +
          "\n_COMM=sshd\n" + field + "\n";
  text += entry(kT0 + 3, "Accepted password for bob from 203.0.113.5 port 6 ssh2");
  ReadFigures figures;
  const std::vector<LogEvent> events = ReadAuthEvents(text, 2027, &figures);
  EXPECT_EQ(figures.lines, 4u);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].time, kT0);
  EXPECT_EQ(events[0].user, "alice");
  EXPECT_EQ(events[0].address, "192.0.2.7");
  EXPECT_EQ(events[1].time, kT0 + 2);
  EXPECT_EQ(events[1].kind, lanserver::AuthKind::kFailure);
  EXPECT_EQ(events[2].kind, lanserver::AuthKind::kLogon);
  EXPECT_EQ(events[2].user, "bob");
}

TEST(Replay, LineTimes) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* line;
    bool ok;
    uint32_t time;
  };
  const Case cases[] = {
      {"2027-01-01T00:00:05.123456+00:00 h sshd[1]: x", true, kT0 + 5},
      {"2027-01-01T01:00:05+01:00 h sshd[1]: x", true, kT0 + 5},
      {"2027-01-01T00:00:05Z h sshd[1]: x", true, kT0 + 5},
      {"Jan  1 00:00:05 h sshd[1]: x", true, kT0 + 5},
      {"Jan 11 00:00:05 h sshd[1]: x", true, kT0 + 10 * 86400 + 5},
      {"Jab  1 00:00:05 h sshd[1]: x", false, 0},
      {"2027-01-01 00:00:05 h sshd[1]: x", false, 0},
      {"Failed password for alice from 1.2.3.4 port 5 ssh2", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    uint32_t t = 0;
    EXPECT_EQ(LineTime(c.line, 2027, &t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t, c.time);
    }
  }
}

// Syslog stamps carry no year: the log goes on into the next one.
TEST(Replay, ASyslogLogRunsIntoTheNewYear) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string log = "Dec 31 23:59:58 srv01 sshd[1]: " + Failed("alice") + "\n" +
                          "Jan  1 00:00:01 srv01 sshd[1]: " + Failed("alice") + "\n";
  ReadFigures figures;
  const std::vector<LogEvent> events = ReadAuthEvents(log, 2026, &figures);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].time, kT0 - 2);
  EXPECT_EQ(events[1].time, kT0 + 1);
}

TEST(Replay, TheProgramPrintsATableAndJson) {
  platform::TempDir dir;
  const std::string log = dir.Join("auth.log");
  std::ofstream(log) << SmallLog();
  const std::string none = dir.Join("none.conf");
  const platform::Environment env = {{"GRAVELOCK_CONFIG", none}, {"TZ", "UTC"}};
  platform::ProgramResult r =
      platform::RunProgram(GRAVEREPLAY_PATH, {"/E=3", "/W=10", "/F=2", log}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("2 accounts locked, 1 guesses past the limit, 1 owners' logons refused\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("alice                  192.0.2.7               4  2027-01-01T00:00:09Z"),
            std::string::npos)
      << r.out;
  r = platform::RunProgram(GRAVEREPLAY_PATH, {"--json", "/E=3", "/W=10", "/F=2", log}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  json_error_t error;
  json_t* doc = json_loads(r.out.c_str(), 0, &error);
  ASSERT_NE(doc, nullptr) << error.text << r.out;
  EXPECT_EQ(json_array_size(json_object_get(doc, "locked")), 2u);
  EXPECT_EQ(json_integer_value(json_object_get(doc, "guessesPastLimit")), 1);
  EXPECT_EQ(json_integer_value(json_object_get(doc, "madeUpNames")), 5);
  json_decref(doc);
  // --log keeps the activity log the service would have written.
  const std::string kept = dir.Join("GraveMON.LOG");
  r = platform::RunProgram(GRAVEREPLAY_PATH, {"--log", kept, "/E=3", "/W=10", log}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(kept);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("Password Error By alice on 192.0.2.7"), std::string::npos) << written;
  // No log, a log that cannot be read.
  EXPECT_EQ(platform::RunProgram(GRAVEREPLAY_PATH, {}, env).exitCode, 2);
  EXPECT_EQ(platform::RunProgram(GRAVEREPLAY_PATH, {dir.Join("missing.log")}, env).exitCode, 1);
}

// The program takes source_limit and source_allow from a host backend's
// settings file.
TEST(Replay, TheProgramBlocksSourcesByTheHostBackendsSettings) {
  platform::TempDir dir;
  const std::string log = dir.Join("auth.log");
  std::ofstream(log)
      << Line(kT0, "Failed password for invalid user admin from 198.51.100.9 port 4 ssh2")
      << Line(kT0 + 1, "Failed password for invalid user pi from 198.51.100.9 port 4 ssh2")
      << Line(kT0 + 2, "Failed password for invalid user a from 192.0.2.50 port 4 ssh2")
      << Line(kT0 + 3, "Failed password for invalid user b from 192.0.2.50 port 4 ssh2");
  const std::string conf = dir.Join("gravelock.conf");
  std::ofstream(conf) << "backend = host\nsource_limit = 2\nsource_allow = 192.0.2.50\n";
  const platform::Environment env = {{"GRAVELOCK_CONFIG", conf}, {"TZ", "UTC"}};
  const platform::ProgramResult r = platform::RunProgram(GRAVEREPLAY_PATH, {"--json", log}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  json_error_t error;
  json_t* doc = json_loads(r.out.c_str(), 0, &error);
  ASSERT_NE(doc, nullptr) << error.text << r.out;
  json_t* blocked = json_object_get(doc, "blockedSources");
  ASSERT_EQ(json_array_size(blocked), 1u) << r.out;
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(blocked, 0), "source")),
               "198.51.100.9");
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(blocked, 0), "blockedAt")), kT0 + 1);
  json_decref(doc);
}

// --current takes the running service's settings (here its limit of 4,
// which locks alice's four failures and not carol's three); an option
// given beside it still wins, whatever its value.
TEST(Replay, CurrentSettingsComeFromTheRunningService) {
  platform::TempDir dir;
  const std::string domain = dir.Join("domain.db");
  {
    std::unique_ptr<lanserver::EmbeddedDomain> d;
    ASSERT_EQ(lanserver::EmbeddedDomain::Create(domain, "DOMAIN", platform::ComputerName(), true,
                                                &d, nullptr),
              0u);
  }
  const platform::Environment env = {{"GRAVELOCK_RUNDIR", dir.Join("run")},
                                     {"GRAVELOCK_DOMAIN", domain},
                                     {"GRAVELOCK_CONFIG", dir.Join("none.conf")},
                                     {"TZ", "UTC"}};
  platform::BackgroundProgram service;
  const std::string out = dir.Join("service.out");
  ASSERT_TRUE(
      service.Start(GRAVEMON_PATH, {"/E=4", "/W=10", "/F=2", "/L=" + dir.Join("g.log")}, env, out));
  ASSERT_TRUE(platform::WaitFor(
      [&] {
        std::ifstream in(out);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        return text.find("Start: Management Pipe Opened") != std::string::npos;
      },
      std::chrono::milliseconds(20000)));
  const std::string log = dir.Join("auth.log");
  std::ofstream(log) << SmallLog();
  platform::ProgramResult r = platform::RunProgram(GRAVEREPLAY_PATH, {"--current", log}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("1 accounts locked, 0 guesses past the limit, 1 owners' logons refused\n"),
            std::string::npos)
      << r.out;
  r = platform::RunProgram(GRAVEREPLAY_PATH, {"--current", "/E=3", log}, env);
  EXPECT_NE(r.out.find("2 accounts locked, 1 guesses past the limit"), std::string::npos) << r.out;
  // Also an option that gives gravemon's own default (a limit of 5): then
  // neither alice's four failures nor carol's three lock.
  r = platform::RunProgram(GRAVEREPLAY_PATH, {"--current", "/e=5", log}, env);
  EXPECT_NE(r.out.find("0 accounts locked, 0 guesses past the limit, 0 owners' logons refused\n"),
            std::string::npos)
      << r.out;
  service.Stop();
  r = platform::RunProgram(GRAVEREPLAY_PATH, {"--current", log}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The whole output (and the kept activity log) for a log with mixed-case
// names, a name too long for a record, lines out of order, repeats, logons
// by key and password while locked, and a second lock after a release, as
// the program gave them when these files were made: a change in how the
// replay runs must leave every answer and every line as it was.
TEST(Replay, TheProgramsAnswersForAVariedLogStayTheSame) {
  struct Case {
    const char* conf;  // in replay/testdata
    std::vector<std::string> options;
    const char* expected;  // the output, in replay/testdata
    const char* log;       // the kept activity log, or nullptr for no --log
  };
  const std::vector<Case> cases = {
      {"none.conf", {"/E=3", "/W=10", "/F=2"}, "limit3.table", "limit3.GraveMON.LOG"},
      {"none.conf", {"--json", "/E=3", "/W=10", "/F=2"}, "limit3.json", nullptr},
      {"at_once.conf", {"/E=1"}, "at_once.table", "at_once.GraveMON.LOG"},
      {"none.conf", {"/N", "/E=4", "/R=5"}, "no_clear.table", nullptr},
  };
  const std::string data = REPLAY_TESTDATA;
  platform::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const platform::Environment env = {{"GRAVELOCK_CONFIG", data + "/" + c.conf}, {"TZ", "UTC"}};
    std::vector<std::string> args = c.options;
    const std::string kept = dir.Join(std::string(c.expected) + ".LOG");
    if (c.log != nullptr) args.insert(args.begin(), {"--log", kept});
    args.push_back(data + "/varied.log");
    const platform::ProgramResult r = platform::RunProgram(GRAVEREPLAY_PATH, args, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, FileText(data + "/" + c.expected));
    if (c.log != nullptr) {
      EXPECT_EQ(FileText(kept), FileText(data + "/" + c.log));
    }
  }
}

}  // namespace
}  // namespace gravelock::replay
