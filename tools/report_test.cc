// The activity report over a scripted service: whole reports against
// golden files, each reply's line, the list sections and every failure.
#include "tools/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "protocol/message.h"
#include "tools/exit_code.h"
#include "tools/output.h"
#include "tools/testing/golden.h"
#include "tools/testing/scripted_service.h"

namespace gravelock::tools {
namespace {

using protocol::ManagementMessage;
using testing::MakeRecord;
using testing::MatchesGolden;
using testing::ReadGolden;
using testing::ScriptedPipe;
using testing::ScriptedService;
using testing::ServiceScript;
using testing::SomeAccounts;
using testing::WideValues;

constexpr uint32_t kDec18 = testing::kDec18;

// BeepFunction is a plain function pointer and cannot carry state, so the calls are collected in
// this global. SetUp clears it, which keeps one test's beeps out of the next.
std::vector<std::pair<uint32_t, uint32_t>> beeps;
void RecordBeep(uint32_t frequencyHz, uint32_t durationMs) {
  beeps.emplace_back(frequencyHz, durationMs);
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone makes the expected dates, such as 11:30:00 on Dec 18, independent of the
    // machine. tzset makes the C library take up the new setting.
    setenv("TZ", "UTC", 1);
    tzset();
    beeps.clear();
  }

  // Runs the report over pipe and returns everything it printed; the
  // program's exit code must be expectedExit.
  std::string Run(ScriptedPipe& pipe, const std::string& server = "",
                  ExitCode expectedExit = ExitCode::kDone) {
    StringOutput out;
    EXPECT_EQ(RunActivityReport(server, pipe, out, RecordBeep), ToInt(expectedExit));
    return out.text();
  }
  std::string Run(ServiceScript script, const std::string& server = "") {
    ScriptedService service(std::move(script));
    ScriptedPipe pipe(&service);
    return Run(pipe, server);
  }
};

TEST_F(ReportTest, WholeReportOfAFewAccountsMatchesGolden) {
  ScriptedService service(SomeAccounts());
  ScriptedPipe pipe(&service);
  EXPECT_TRUE(MatchesGolden(Run(pipe), "report_accounts.golden"));
  EXPECT_EQ(pipe.openedName(), "\\PIPE\\GMANAGE");
  EXPECT_TRUE(pipe.closed());
  EXPECT_TRUE(beeps.empty());
  // The requests in their order, one connection, an ACK after each record.
  const std::vector<uint32_t> expected = {17,  16,  2,   3,   4,   5,  11, 15,  10, 1,
                                          6,   8,   7,   12,  18,  9,  13, 14,  19, 160,
                                          240, 240, 240, 176, 240, 30, 29, 208, 192};
  EXPECT_EQ(service.requests(), expected);
}

// The locks of the PAM module's socket follow the whole-account sections,
// in the disabled section's columns; the lines above them stay as they were.
TEST_F(ReportTest, UnfamiliarScopeLocksAndBlockedSourcesHaveSectionsOfTheirOwn) {
  ScriptedService service(testing::ScopeLocks());
  ScriptedPipe pipe(&service);
  const std::string text = Run(pipe);
  EXPECT_TRUE(MatchesGolden(text, "report_scope_locks.golden"));
  const std::string accounts = ReadGolden("report_accounts.golden");
  const std::string counts = "     0 Users Are Locked For Unfamiliar Sources\n";
  ASSERT_NE(accounts.find(counts), std::string::npos);
  EXPECT_EQ(text.substr(0, accounts.find(counts)), accounts.substr(0, accounts.find(counts)));
  EXPECT_TRUE(beeps.empty());
  const std::vector<uint32_t> expected = {17,  16,  2,   3,  4,  5,   11,  15,  10,  1,   6,
                                          8,   7,   12,  18, 9,  13,  14,  19,  160, 240, 240,
                                          240, 176, 240, 30, 29, 208, 240, 240, 192, 240, 240};
  EXPECT_EQ(service.requests(), expected);
}

// A section is entered only when a reply carries the list request's own code, so a table without
// records should leave no title, header or rule.
TEST_F(ReportTest, EmptyTableShowsNoSections) {
  EXPECT_TRUE(MatchesGolden(Run(ServiceScript{}), "report_empty.golden"));
}

TEST_F(ReportTest, ServerArgumentAndDatedLogsMatchGolden) {
  ServiceScript s = SomeAccounts();
  // The value 1 selects the two-line form for daily log files.
  s.datedLogs = 1;
  s.logLocation = "/var/log/gravelock";
  ScriptedService service(s);
  ScriptedPipe pipe(&service);
  EXPECT_TRUE(MatchesGolden(Run(pipe, "\\\\SRV"), "report_server_dated.golden"));
  // As C++ literals double each backslash, the name opened is the server argument with two leading
  // backslashes, followed directly by the local pipe name.
  EXPECT_EQ(pipe.openedName(), "\\\\SRV\\PIPE\\GMANAGE");
}

// Numbers wider than the six-character field must push the text to the right, and values above the
// signed range must appear as negative numbers.
TEST_F(ReportTest, WideAndNegativeValuesAreNeverCut) {
  ServiceScript s = WideValues();
  EXPECT_TRUE(MatchesGolden(Run(s), "report_wide_values.golden"));
}

// One reply changed from the usual one: only its line in the report changes.
TEST_F(ReportTest, EachReplyIsPrintedByItsOwnCode) {
  // request is the code whose reply is replaced. usualLine is what the normal reply prints, and
  // newLine is what must stand in its place, empty if nothing is printed.
  struct Case {
    const char* name;
    uint32_t request;
    ManagementMessage reply;
    std::string usualLine;
    std::string newLine;
  };
  auto reply = [](uint32_t code, uint32_t value) {
    ManagementMessage m;
    m.code = code;
    m.value = value;
    return m;
  };
  const std::string records = "     0 Accounts Are Being Watched After Failures\n";
  const std::string standard = "Gravelock Now Operating In Standard Check Time\n";
  const std::string cleared = "Error Records Are Cleared By Valid Logons\n";
  // Request 9 asks for the records in use, 10 for the fast check and 15 for the no-clear setting.
  // For 15 a value of 2 must leave the usual line, so both texts are the same there.
  const Case cases[] = {
      {"unknown request", 9, reply(protocol::RSP_UNKNOWN_COMMAND, 0), records,
       "Server Failed To Understand Message\n"},
      {"unexpected code", 9, reply(4096, 7), records, "Message Not Understood\n"},
      // The reply's code decides, not the request's.
      {"answer of another query", 9, reply(protocol::CMD_GET_VALID_LOGONS, 3), records,
       "     3 Valid Logons Detected\n"},
      {"fast check any non-zero", 10, reply(10, 7), standard,
       "Gravelock Now Operating In Fast Check Time\n"},
      {"no clear only for 1", 15, reply(15, 2), cleared, cleared},
      {"no clear 1", 15, reply(15, 1), cleared, "Error Records Are NOT Cleared By Valid Logons\n"},
      {"end record alone", 9, reply(protocol::RSP_LIST_DISABLED_END, 0), records, ""},
  };
  // The unchanged report serves as the base. Comparing whole texts also catches a changed reply
  // that disturbs any other line.
  const std::string usual = Run(ServiceScript{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each case keeps one override from reaching the next.
    ServiceScript s;
    s.replyOverrides[c.request] = c.reply;
    std::string expected = usual;
    size_t at = expected.find(c.usualLine);
    // If the usual line were missing, replace would be called with npos and throw, so the test
    // stops here first.
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, c.usualLine.size(), c.newLine);
    EXPECT_EQ(Run(s), expected);
  }
}

TEST_F(ReportTest, LogInfoOtherThanOneIsASingleLine) {
  ServiceScript s;
  // Any value but 1 will do. With 2 the report must print one line, and the neighbouring lines in
  // the expected text pin its place between the forgive time and the valid logon setting.
  s.datedLogs = 2;
  s.logLocation = "/srv/log";
  const std::string text = Run(s, "\\\\SRV");
  EXPECT_NE(text.find("Disabled Accounts Will Automatically Be Activated After 120 Minutes\n"
                      "Log Being Written To \\\\SRV\\/srv/log\n"
                      "Gravelock Writing Standard Log Information\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Daily Log Files"), std::string::npos);
}

TEST_F(ReportTest, WatchedListEndingOddlyBeepsAndStillClosesItsRule) {
  ServiceScript s = SomeAccounts();
  // 999 is neither the next code nor the end code of the watched list. The printed text must equal
  // the normal report, so the beep is the only sign of it.
  s.watchedEndCode = 999;
  std::string expected = ReadGolden("report_accounts.golden");
  EXPECT_EQ(Run(s), expected);
  ASSERT_EQ(beeps.size(), 1u);
  EXPECT_EQ(beeps[0], std::make_pair(880u, 100u));
}

TEST_F(ReportTest, DisabledListEndingOddlyDoesNotBeep) {
  ServiceScript s = SomeAccounts();
  ManagementMessage first;
  first.code = protocol::CMD_LIST_DISABLED;
  first.value = 1;
  protocol::EncodeWatchRecord(s.records[0], &first);
  s.replyOverrides[protocol::CMD_LIST_DISABLED] = first;  // then ACK gets nothing: a 0-byte read
  ScriptedService service(s);
  ScriptedPipe pipe(&service);
  const std::string text = Run(pipe, "", ExitCode::kBroken);
  EXPECT_TRUE(beeps.empty());
  // The section is whole, its rule closed; the next request finds the
  // service gone.
  const std::string golden = ReadGolden("report_accounts.golden");
  const size_t after = golden.find("     0 Users Are Locked For Unfamiliar Sources\n");
  ASSERT_NE(after, std::string::npos);
  EXPECT_EQ(text, golden.substr(0, after) + "DosWrite Error 109\n");
}

TEST_F(ReportTest, ReadFailureInsideAListEndsOnlyThatSection) {
  ServiceScript s = SomeAccounts();
  ScriptedService service(s);
  ScriptedPipe pipe(&service);
  // Receives 0..18 answer the queries; 19 is the first record, 20 the
  // reply to its acknowledgement.
  pipe.failReceiveAt = 20;
  // The report goes on, but is not whole: the exit says so.
  const std::string text = Run(pipe, "", ExitCode::kBroken);
  const std::string golden = ReadGolden("report_accounts.golden");
  const std::string cut =
      "ALICE                    WKS01                   5                Disabled\n";
  ASSERT_NE(golden.find(cut), std::string::npos);
  // No closing rule, no read error. The report goes on with a blank line
  // and the disabled list; the service, still in its list, answers that
  // request with the watched list's end record, which prints nothing; the
  // rest of the report follows.
  const size_t rest = golden.find("\n     0 Users Are Locked For Unfamiliar Sources\n");
  ASSERT_NE(rest, std::string::npos);
  EXPECT_EQ(text, golden.substr(0, golden.find(cut) + cut.size()) + "\n" + golden.substr(rest));
  EXPECT_TRUE(beeps.empty());
  EXPECT_TRUE(pipe.closed());
}

TEST_F(ReportTest, ServiceGoneInsideAListEndsItAsAnUnexpectedCode) {
  ScriptedService service(SomeAccounts());
  ScriptedPipe pipe(&service);
  pipe.emptyReceiveAt = 20;  // the reply to the first acknowledgement
  const std::string text = Run(pipe, "", ExitCode::kBroken);
  const std::string golden = ReadGolden("report_accounts.golden");
  const std::string cut =
      "ALICE                    WKS01                   5                Disabled\n";
  ASSERT_NE(golden.find(cut), std::string::npos);
  // Nothing arrived, so no record is printed twice: the list ends with
  // code 0, which beeps and closes the section; the next request finds
  // the service gone.
  EXPECT_EQ(text, golden.substr(0, golden.find(cut) + cut.size()) + ReportRule() + "\n\n" +
                      "\nDosWrite Error 109\n");
  ASSERT_EQ(beeps.size(), 1u);
  EXPECT_EQ(beeps[0], std::make_pair(880u, 100u));
}

TEST_F(ReportTest, FailedReadOrWriteEndsTheReport) {
  struct Case {
    const char* name;
    int failSendAt;
    int failReceiveAt;
    std::string lastLines;
  };
  const Case cases[] = {
      {"first write", 0, -1, "Pipe Opened To Gravelock At \n\nDosWrite Error 109\n"},
      {"first read", -1, 0, "Pipe Opened To Gravelock At \n\nRead Error 109\n"},
      {"third read", -1, 2, "Gravelock Started At: Fri Dec 18 11:00:00 2026\n\nRead Error 109\n"},
      // Send 20 is the acknowledgement of the first watched record.
      {"acknowledgement", 20, -1,
       "ALICE                    WKS01                   5                Disabled\n"
       "DosWrite Error 109\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service(SomeAccounts());
    ScriptedPipe pipe(&service);
    pipe.failSendAt = c.failSendAt;
    pipe.failReceiveAt = c.failReceiveAt;
    const std::string text = Run(pipe, "", ExitCode::kBroken);
    ASSERT_GE(text.size(), c.lastLines.size());
    EXPECT_EQ(text.substr(text.size() - c.lastLines.size()), c.lastLines) << text;
    EXPECT_TRUE(pipe.closed());
  }
}

TEST_F(ReportTest, ReplyOfNoBytesPrintsNothing) {
  ScriptedService service(SomeAccounts());
  ScriptedPipe pipe(&service);
  pipe.emptyReceiveAt = 1;  // the start time: the service has gone away
  const std::string text = Run(pipe, "", ExitCode::kBroken);
  EXPECT_EQ(text,
            "\n\n                     Gravelock 2.0 -  Activity Report\n\n"
            "Pipe Opened To Gravelock At \n\n"
            "Gravelock Version 2.0\n"
            "\n"
            "DosWrite Error 109\n");
}

TEST_F(ReportTest, OpenFailuresAreExplained) {
  const std::string title = "\n\n                     Gravelock 2.0 -  Activity Report\n\n";
  struct Case {
    uint32_t code;
    std::string text;
    ExitCode exit;
  };
  const Case cases[] = {
      {3,
       "Unable To Open Pipe\n\n    Gravelock Not Running?\n    Server Name Secified Correctly?\n"
       "    Gravelock Remote Interface Disabled?\n",
       ExitCode::kNoService},
      {5, "Access Has Been Denied\n\n    Are You Logged On To The Domain?\n",
       ExitCode::kAccessDenied},
      {231, "Gravelock Pipe Busy\n\n    Try Again\n", ExitCode::kBusy},
      {53, "Invalid Network Path\n    Server Name Correct?\n    Server Available?\n",
       ExitCode::kNoService},
      {2, "Error Opening Pipe: 2", ExitCode::kNoService},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptedService service(SomeAccounts());
    ScriptedPipe pipe(&service);
    pipe.openCode = c.code;
    EXPECT_EQ(Run(pipe, "", c.exit), title + c.text);
    EXPECT_TRUE(service.requests().empty());
  }
}

TEST_F(ReportTest, MessageModeFailureIsWrittenWithoutNewline) {
  ScriptedService service(SomeAccounts());
  ScriptedPipe pipe(&service);
  pipe.messageModeCode = 6;
  EXPECT_EQ(Run(pipe, "\\\\SRV", ExitCode::kBroken),
            "\n\n                     Gravelock 2.0 -  Activity Report\n\n"
            "Pipe Opened To Gravelock At \\\\SRV\n\n"
            "DosSetNPHState Error 6");
  EXPECT_TRUE(pipe.closed());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ReportTest, ServerArgumentLongerThanThePipeNameHoldsIsRefused) {
  const std::string longest = "\\\\" + std::string(240, 'S');
  {
    ScriptedService service(ServiceScript{});
    ScriptedPipe pipe(&service);
    Run(pipe, longest);
    EXPECT_TRUE(pipe.opened());
    EXPECT_EQ(pipe.openedName().size(), 255u);
  }
  ScriptedService service(ServiceScript{});
  ScriptedPipe pipe(&service);
  EXPECT_EQ(Run(pipe, longest + "S", ExitCode::kBadArgument),
            "\n\n                     Gravelock 2.0 -  Activity Report\n\n"
            "Server Name Too Long: At Most 242 Characters\n");
  EXPECT_FALSE(pipe.opened());
  EXPECT_TRUE(pipe.openedName().empty());
}

TEST_F(ReportTest, HostileNamesAreEscapedAndKeepTheColumns) {
  ServiceScript s;
  // The first record has a disabled time and so appears in both lists. The second ends in 0, which
  // shows as No Action and keeps it out of the disabled list.
  s.records = {
      MakeRecord("EVIL\nFORGED LINE", "\x1b[2J\r", 3, kDec18, kDec18),
      MakeRecord("\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07", "WKS\x7f", 1, kDec18, 0)};
  const std::string text = Run(s);
  // The newline becomes four visible characters, so the name takes 19 columns and six blanks
  // follow. The computer name takes 11, and 13 blanks lead to the count.
  EXPECT_NE(text.find("EVIL\\x0AFORGED LINE      \\x1B[2J\\x0D             3"
                      "                Disabled\n"),
            std::string::npos)
      << text;
  // Twelve escapes do not fit the user column: the name is cut there.
  EXPECT_NE(text.find("\\x07\\x07\\x07\\x07\\x07\\x07 WKS\\x7F                 1"
                      "                No Action\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("EVIL\\x0AFORGED LINE      \\x1B[2J\\x0D             Fri Dec 18 11:30:00 2026\n"),
      std::string::npos)
      << text;
  for (char c : text) {
    if (c == '\n') continue;
    // The cast matters where char is signed: the bytes of the rule, such as 0xE2, would be
    // negative and look like control characters.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << int(c);
  }
}

TEST_F(ReportTest, ReplyTextsAreEscapedBeforeTheyReachTheTerminal) {
  // A fake service answers with terminal escapes, a forged line and a
  // right-to-left override in its texts.
  ServiceScript s;
  s.logLocation = "\x1b]0;owned\x07/x\r\nTermination Command Accepted\xe2\x80\xae";
  // Only the last newline is the text's own line end. The one before Forged must be printed as an
  // escape, or the reply could add a line to the report.
  s.startTimeText = "\x1b[2JFri Dec 18 12:00:00 2026\nForged\n";
  s.datedLogs = 1;
  const std::string text = Run(s);
  // With no server argument the location follows a single backslash. The expected text therefore
  // has that backslash and then the one that begins the escape.
  EXPECT_NE(text.find("LogFile Location is \\\\x1B]0;owned\\x07/x\\x0D\\x0A"
                      "Termination Command Accepted\\xE2\\x80\\xAE\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Gravelock Started At: \\x1B[2JFri Dec 18 12:00:00 2026\\x0AForged\n"),
            std::string::npos)
      << text;
  // The whole report is searched, so a raw escape byte from any reply would be found.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
}

// Columns are where a terminal shows them: a name written in UTF-8 takes
// one column per character, and a cut never splits a character.
TEST_F(ReportTest, ColumnsCountCharactersOfUtf8Names) {
  const std::string e = "\xC3\x89";  // U+00C9, two bytes
  ServiceScript s;
  // Counted by bytes, the second name would be cut after byte 24, in the middle of its second
  // accented letter. By columns it fills the user field exactly and one blank follows.
  s.records = {MakeRecord("JOS" + e, "PC-" + e, 2, kDec18, kDec18),
               // 20 characters of escapes, a letter and three two-byte
               // letters: 24 characters, 27 bytes.
               MakeRecord(std::string(5, '\x07') + "A" + e + e + e, "WKS01", 1, kDec18, 0)};
  const std::string text = Run(s);
  // The first user name takes 4 columns, so 21 blanks lead to column 25, and 20 more after the
  // computer name lead to 49.
  EXPECT_NE(text.find("JOS" + e + std::string(21, ' ') + "PC-" + e + std::string(20, ' ') + "2" +
                      std::string(16, ' ') + "Disabled\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\\x07\\x07\\x07\\x07\\x07A" + e + e + e + " WKS01" + std::string(19, ' ') +
                      "1" + std::string(16, ' ') + "No Action\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("JOS" + e + std::string(21, ' ') + "PC-" + e + std::string(20, ' ') +
                      "Fri Dec 18 11:30:00 2026\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace gravelock::tools
