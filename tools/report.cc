// GRVKRPT's report: requests in their fixed order on one connection, and
// the printing of every reply by its code.
#include "tools/report.h"

#include <cstring>
#include <span>

#include "platform/time_text.h"
#include "protocol/message.h"
#include "protocol/open_failure.h"
#include "tools/exit_code.h"
#include "tools/name_text.h"

namespace gravelock::tools {
namespace {

using protocol::ManagementMessage;

// The requests of the report in their order; kBlank prints an empty line.
constexpr uint32_t kBlank = 0;
constexpr uint32_t kReportSequence[] = {
    protocol::CMD_GET_VERSION,
    protocol::CMD_GET_START_TIME,
    kBlank,
    protocol::CMD_GET_FAILURE_LIMIT,
    protocol::CMD_GET_RESET_TIME,
    protocol::CMD_GET_FORGIVE_TIME,
    protocol::CMD_GET_LOG_INFO,
    protocol::CMD_GET_LOG_VALID_LOGONS,
    protocol::CMD_GET_NO_CLEAR_ON_LOGON,
    kBlank,
    protocol::CMD_GET_FAST_CHECK,
    kBlank,
    protocol::CMD_GET_CURRENTLY_DISABLED,
    protocol::CMD_GET_FORGIVE_TIMEOUTS,
    protocol::CMD_GET_CLEARED_EXTERNALLY,
    protocol::CMD_GET_TOTAL_DISABLED,
    kBlank,
    protocol::CMD_GET_ACCOUNTS_TRACKED,
    protocol::CMD_GET_CLEARED_BY_RESET,
    protocol::CMD_GET_RECORDS_IN_USE,
    protocol::CMD_GET_PASSWORD_FAILURES,
    protocol::CMD_GET_CLEARED_BY_LOGON,
    protocol::CMD_GET_VALID_LOGONS,
    kBlank,
    protocol::CMD_LIST_WATCHED,
    kBlank,
    protocol::CMD_LIST_DISABLED,
    // The locks of the PAM module's socket, after the whole-account ones.
    kBlank,
    protocol::CMD_GET_UNFAMILIAR_LOCKED,
    protocol::CMD_GET_BLOCKED_SOURCES,
    kBlank,
    protocol::CMD_LIST_UNFAMILIAR,
    kBlank,
    protocol::CMD_LIST_BLOCKED_SOURCES,
};

constexpr const char* kTitle = "\n\n                     Gravelock 2.0 -  Activity Report\n";

// List lines: an 80-character buffer whose terminator sits at 79. Columns
// count characters as a terminal shows them: names are printable ASCII or
// well-formed UTF-8 once escaped, so every byte that is not a UTF-8
// continuation byte starts one column.
constexpr size_t kLineLength = 79;
constexpr size_t kUserColumn = 0;
constexpr size_t kComputerColumn = 25;
constexpr size_t kCountColumn = 49;
constexpr size_t kStatusColumn = 66;
constexpr size_t kDisableTimeColumn = 49;
// The unfamiliar scope's and the blocked sources' sections keep the
// disabled section's grid: name, count, time.
constexpr size_t kSecondColumn = 25;
constexpr size_t kTimeColumn = 49;

enum class Next { kGoOn, kEnd };

// UTF-8 continuation bytes have the bit pattern 10xxxxxx. For U+00C9, the byte 0xC3 masks to 0xC0
// and starts a character, while 0x89 masks to 0x80 and does not.
bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

size_t Columns(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += StartsCharacter(c) ? 1 : 0;
  return n;
}

// Puts text at column of line, which ends before it (blanks fill the gap),
// never past limit (the next column less one blank) and never cutting a
// character; nothing follows it.
void Place(std::string* line, size_t column, std::string_view text, size_t limit) {
  // The gap is measured in columns, not bytes. A name of three ASCII letters and one two-byte
  // letter has 5 bytes but 4 columns, so it gets 21 blanks to reach column 25.
  size_t at = Columns(*line);
  if (at < column) line->append(column - at, ' ');
  // The comparison keeps the unsigned subtraction from wrapping to a huge width when limit is not
  // beyond column.
  size_t width = limit > column ? limit - column : 0;
  size_t end = 0;
  // The outer loop counts characters while the inner one moves end over all bytes of one
  // character. With a width of 24, twelve four-character escapes are cut after the sixth.
  for (size_t taken = 0; taken < width && end < text.size(); ++taken) {
    do {
      ++end;
    } while (end < text.size() && !StartsCharacter(text[end]));
  }
  line->append(text.substr(0, end));
}

// Counters travel unsigned but are printed with %d, so 0xFFFFFFFF appears as -1.
int32_t Signed(uint32_t value) { return static_cast<int32_t>(value); }

class Report;
using Printer = Next (Report::*)(const ManagementMessage& reply);

// How one reply is printed: its code, what it tells, and its format. A
// count's format takes the value as a signed decimal and is written as
// is; a switch prints `text` when its test holds, else `otherText`; a
// fixed line is `text`; these get a newline added. The rest have a
// printer of their own.
enum class Shape { kCount, kSwitchNonZero, kSwitchOne, kFixed, kOwn };
struct ReplyFormat {
  uint32_t code;
  const char* label;
  Shape shape;
  const char* text;       // kCount: the format; a switch: the text when set
  const char* otherText;  // a switch: the text when not set
  Printer print;          // kOwn only
};

constexpr ReplyFormat Count(uint32_t code, const char* label, const char* format) {
  return {code, label, Shape::kCount, format, nullptr, nullptr};
}
constexpr ReplyFormat Switch(uint32_t code, const char* label, Shape test, const char* set,
                             const char* notSet) {
  return {code, label, test, set, notSet, nullptr};
}
constexpr ReplyFormat Fixed(uint32_t code, const char* label, const char* text) {
  return {code, label, Shape::kFixed, text, nullptr, nullptr};
}
constexpr ReplyFormat Own(uint32_t code, const char* label, Printer print) {
  return {code, label, Shape::kOwn, nullptr, nullptr, print};
}

class Report {
 public:
  Report(const std::string& server, ToolPipe& pipe, Output& out, BeepFunction beep)
      : server_(server), pipe_(pipe), out_(out), beep_(beep) {}

  // Prints the whole report; the result is the program's exit code.
  ExitCode Run() {
    PrintLine(out_, kTitle);
    if (server_.size() > kMaxServerNameLength) {
      PrintLine(out_, Format("Server Name Too Long: At Most %zu Characters", kMaxServerNameLength));
      return ExitCode::kBadArgument;
    }
    std::string pipeName = server_ + kLocalPipeName;
    uint32_t rc = pipe_.Open(pipeName);
    if (rc != 0) {
      std::string explanation;
      protocol::AppendOpenFailure(rc, protocol::OpenFailureTool::kReport, &explanation);
      PrintAsIs(out_, explanation);
      if (const std::string problem = pipe_.OpenProblem(); !problem.empty()) {
        PrintLine(out_, "    " + problem);
      }
      return ExitForOpenFailure(rc);
    }
    PrintLine(out_, Format("Pipe Opened To Gravelock At %s\n", server_.c_str()));
    rc = pipe_.SetMessageMode();
    if (rc != 0) {
      PrintAsIs(out_, Format("DosSetNPHState Error %u", rc));
      pipe_.Close();
      return ExitCode::kBroken;
    }
    for (uint32_t code : kReportSequence) {
      if (code == kBlank) {
        PrintLine(out_, "");
        continue;
      }
      if (Request(code) == Next::kEnd) return ExitCode::kBroken;
    }
    pipe_.Close();
    // A list cut short by a failed read left the report incomplete.
    return listCut_ ? ExitCode::kBroken : ExitCode::kDone;
  }

 private:
  // Sends {code, 0} and prints by the reply's code.
  Next Request(uint32_t code) {
    // request_ still holds the previous reply. Clearing it keeps old value and data bytes out of
    // the next request.
    request_ = ManagementMessage{};
    request_.code = code;
    if (Send(request_) == Next::kEnd) return Next::kEnd;
    size_t bytes = 0;
    uint32_t rc = pipe_.Receive(&request_, &bytes);
    if (rc != 0) {
      PrintLine(out_, Format("Read Error %u", rc));
      pipe_.Close();
      return Next::kEnd;
    }
    // A successful read of no bytes is not a reply, so nothing is printed. The report goes on, and
    // if the service has gone the next Send reports it.
    if (bytes == 0) return Next::kGoOn;
    return PrintReply(request_);
  }

  // Closing here leaves callers only one duty, to pass kEnd upwards.
  Next Send(const ManagementMessage& message) {
    uint32_t rc = pipe_.Send(message);
    if (rc == 0) return Next::kGoOn;
    PrintLine(out_, Format("DosWrite Error %u", rc));
    pipe_.Close();
    return Next::kEnd;
  }

  // Prints by the reply's code (not the request's), after its row of
  // ReplyFormats(); a code without a row is "Message Not Understood".
  Next PrintReply(const ManagementMessage& reply);
  static std::span<const ReplyFormat> ReplyFormats();

  Next PrintNothing(const ManagementMessage&) { return Next::kGoOn; }

  Next PrintLogInfo(const ManagementMessage& reply) {
    char text[protocol::kDataSize];
    (void)protocol::ReadText(reply, text, sizeof text);
    // Whoever answers on the pipe chose this text: it reaches the
    // terminal escaped, as names do.
    const std::string location = EscapeServiceName(text);
    const char* server = server_.c_str();
    if (reply.value == 1) {
      PrintLine(out_, "Daily Log Files Are Being Written");
      PrintAsIs(out_, Format("LogFile Location is %s\\%s\n", server, location.c_str()));
    } else {
      PrintAsIs(out_, Format("Log Being Written To %s\\%s\n", server, location.c_str()));
    }
    return Next::kGoOn;
  }

  Next PrintStartTime(const ManagementMessage& reply) {
    char text[protocol::kDataSize];
    (void)protocol::ReadText(reply, text, sizeof text);
    // The date text ends in its own newline; everything before it is
    // escaped, so only that one line end reaches the terminal.
    std::string_view date(text);
    const bool newline = !date.empty() && date.back() == '\n';
    if (newline) date.remove_suffix(1);
    PrintAsIs(out_, Format("Gravelock Started At: %s%s", EscapeServiceName(date).c_str(),
                           newline ? "\n" : ""));
    return Next::kGoOn;
  }

  Next PrintVersion(const ManagementMessage& reply) {
    const int major = reply.data[0];
    const int minor = reply.data[1];
    if (!server_.empty()) {
      PrintAsIs(out_,
                Format("Gravelock Version %d.%d Running on %s\n", major, minor, server_.c_str()));
    } else {
      PrintAsIs(out_, Format("Gravelock Version %d.%d\n", major, minor));
    }
    return Next::kGoOn;
  }

  // Acknowledges the record just printed and reads the next message into
  // request_. kEnd: the program ends (failed write); *readFailed: the
  // section ends here without its closing rule.
  Next AckAndReadNext(bool* readFailed) {
    // The acknowledgement is built in its own message, apart from request_, which takes the reply.
    ManagementMessage ack;
    ack.code = protocol::CMD_ACK;
    if (Send(ack) == Next::kEnd) return Next::kEnd;
    // The byte count is not handed on. The caller judges the next message by request_.code alone,
    // so a read of no bytes must not leave nextCode there.
    size_t bytes = 0;
    *readFailed = pipe_.Receive(&request_, &bytes) != 0;
    return Next::kGoOn;
  }

  // What tells the list sections apart.
  struct ListSection {
    const char* title;
    const char* header;
    uint32_t nextCode;  // the list goes on while records come with this code
    uint32_t endCode;
    bool beepOnOddEnd;  // sound the signal when the list ends with another code
    std::string (*line)(const ManagementMessage& message);
  };

  static std::string WatchedLine(const ManagementMessage& message) {
    protocol::WatchRecord record;
    protocol::DecodeWatchRecord(message, &record);
    std::string line;
    Place(&line, kUserColumn, EscapeServiceName(record.userName), kComputerColumn - 1);
    Place(&line, kComputerColumn, EscapeServiceName(record.computerName), kCountColumn - 1);
    Place(&line, kCountColumn, std::to_string(record.failureCount), kStatusColumn - 1);
    const char* status = "No Action";
    if (record.disabledTime == protocol::INACTIVE) {
      status = "Inactive ";
    } else if (record.disabledTime != 0) {
      status = "Disabled";
    }
    Place(&line, kStatusColumn, status, kLineLength);
    return line;
  }

  static std::string DisabledLine(const ManagementMessage& message) {
    protocol::WatchRecord record;
    protocol::DecodeWatchRecord(message, &record);
    std::string line;
    Place(&line, kUserColumn, EscapeServiceName(record.userName), kComputerColumn - 1);
    Place(&line, kComputerColumn, EscapeServiceName(record.computerName), kDisableTimeColumn - 1);
    Place(&line, kDisableTimeColumn, DateText(record.disabledTime), kLineLength);
    return line;
  }

  static std::string DateText(uint32_t time) {
    char date[platform::kDateTextLength + 1];
    platform::FormatDateText(time, date);
    return date;
  }

  // An account of the unfamiliar scope: when it was locked, or "No Action"
  // while its failures are only counted.
  static std::string UnfamiliarLine(const ManagementMessage& message) {
    protocol::UnfamiliarRecord record;
    protocol::DecodeUnfamiliarRecord(message, &record);
    std::string line;
    Place(&line, kUserColumn, EscapeServiceName(record.userName), kSecondColumn - 1);
    Place(&line, kSecondColumn, std::to_string(record.failureCount), kTimeColumn - 1);
    Place(&line, kTimeColumn, record.lockedAt != 0 ? DateText(record.lockedAt) : "No Action",
          kLineLength);
    return line;
  }

  static std::string BlockedLine(const ManagementMessage& message) {
    protocol::BlockRecord record;
    protocol::DecodeBlockRecord(message, &record);
    std::string line;
    Place(&line, kUserColumn, EscapeServiceName(record.group), kSecondColumn - 1);
    Place(&line, kSecondColumn, std::to_string(record.accounts), kTimeColumn - 1);
    Place(&line, kTimeColumn, DateText(record.since), kLineLength);
    return line;
  }

  Next WatchedSection(const ManagementMessage&) {
    return PrintListSection(
        {"\n        User Accounts Actively Being Monitored\n",
         "User                     Last Computer           Error Count      Status",
         protocol::RSP_LIST_WATCHED_NEXT, protocol::RSP_LIST_WATCHED_END,
         /*beepOnOddEnd=*/true, WatchedLine});
  }

  Next DisabledSection(const ManagementMessage&) {
    return PrintListSection({"\n        User Accounts Disabled By Gravelock\n",
                             "User                     Last Computer           Disable Time",
                             protocol::RSP_LIST_DISABLED_NEXT, protocol::RSP_LIST_DISABLED_END,
                             /*beepOnOddEnd=*/false, DisabledLine});
  }

  Next UnfamiliarSection(const ManagementMessage&) {
    return PrintListSection({"\n        User Accounts Monitored For Unfamiliar Sources\n",
                             "User                     Error Count             Lock Time",
                             protocol::RSP_LIST_UNFAMILIAR_NEXT, protocol::RSP_LIST_UNFAMILIAR_END,
                             /*beepOnOddEnd=*/false, UnfamiliarLine});
  }

  Next BlockedSection(const ManagementMessage&) {
    return PrintListSection({"\n        Sources Blocked By Gravelock\n",
                             "Source                   Accounts Failed         Block Time",
                             protocol::RSP_LIST_BLOCKED_SOURCES_NEXT,
                             protocol::RSP_LIST_BLOCKED_SOURCES_END,
                             /*beepOnOddEnd=*/false, BlockedLine});
  }

  // The first record is in request_. A failed read ends the section at
  // once, without its closing rule; the report goes on.
  Next PrintListSection(const ListSection& section) {
    PrintLine(out_, section.title);
    PrintLine(out_, section.header);
    PrintLine(out_, ReportRule());
    do {
      PrintLine(out_, section.line(request_));
      bool readFailed = false;
      if (AckAndReadNext(&readFailed) == Next::kEnd) return Next::kEnd;
      if (readFailed) {
        listCut_ = true;
        return Next::kGoOn;
      }
    } while (request_.code == section.nextCode);
    if (section.beepOnOddEnd && request_.code != section.endCode) beep_(880, 100);
    PrintLine(out_, ReportRule() + "\n");
    return Next::kGoOn;
  }

  const std::string& server_;
  ToolPipe& pipe_;
  Output& out_;
  BeepFunction beep_;
  ManagementMessage request_;
  bool listCut_ = false;
};

// The report's replies, one row per code.
std::span<const ReplyFormat> Report::ReplyFormats() {
  static constexpr ReplyFormat kFormats[] = {
      Count(protocol::CMD_GET_CURRENTLY_DISABLED, "currently disabled",
            "%6d Users Are Currently Disabled By Gravelock\n"),
      Count(protocol::CMD_GET_FAILURE_LIMIT, "failure limit",
            "Gravelock Set To Disable Accounts After %d Failures\n"),
      Count(protocol::CMD_GET_RESET_TIME, "reset time",
            "Bad Password Attempts Are Kept For %d Minutes After Last Error\n"),
      Count(protocol::CMD_GET_FORGIVE_TIME, "forgive time",
            "Disabled Accounts Will Automatically Be Activated After %d Minutes\n"),
      Own(protocol::CMD_GET_LOG_INFO, "log location", &Report::PrintLogInfo),
      Count(protocol::CMD_GET_FORGIVE_TIMEOUTS, "forgive time-outs",
            "%6d Accounts Have Been Re-Enabled After The Forgive Time\n"),
      Count(protocol::CMD_GET_TOTAL_DISABLED, "total disabled",
            "%6d Accounts Have Been Disabled By Gravelock\n"),
      Count(protocol::CMD_GET_CLEARED_EXTERNALLY, "cleared externally",
            "%6d Accounts Were Re-Enabled Externally\n"),
      Count(protocol::CMD_GET_RECORDS_IN_USE, "records in use",
            "%6d Accounts Are Being Watched After Failures\n"),
      Switch(protocol::CMD_GET_FAST_CHECK, "fast check", Shape::kSwitchNonZero,
             "Gravelock Now Operating In Fast Check Time",
             "Gravelock Now Operating In Standard Check Time"),
      Switch(protocol::CMD_GET_LOG_VALID_LOGONS, "log valid logons", Shape::kSwitchNonZero,
             "Gravelock Now Logging Valid Logons", "Gravelock Writing Standard Log Information"),
      Count(protocol::CMD_GET_ACCOUNTS_TRACKED, "accounts tracked",
            "%6d User Accounts Started Error Process\n"),
      Count(protocol::CMD_GET_PASSWORD_FAILURES, "password failures",
            "%6d Total Password Failures Observed\n"),
      Count(protocol::CMD_GET_CLEARED_BY_LOGON, "cleared by logon",
            "%6d Users Cleared Errors By Valid Logon\n"),
      Switch(protocol::CMD_GET_NO_CLEAR_ON_LOGON, "no clear on logon", Shape::kSwitchOne,
             "Error Records Are NOT Cleared By Valid Logons",
             "Error Records Are Cleared By Valid Logons"),
      Own(protocol::CMD_GET_START_TIME, "start time", &Report::PrintStartTime),
      Own(protocol::CMD_GET_VERSION, "version", &Report::PrintVersion),
      Count(protocol::CMD_GET_CLEARED_BY_RESET, "cleared by reset",
            "%6d Accounts With Errors Cleared After Reset Period\n"),
      Count(protocol::CMD_GET_VALID_LOGONS, "valid logons", "%6d Valid Logons Detected\n"),
      Own(protocol::CMD_LIST_WATCHED, "watched list", &Report::WatchedSection),
      Own(protocol::CMD_LIST_DISABLED, "disabled list", &Report::DisabledSection),
      Own(protocol::RSP_LIST_WATCHED_END, "empty watched list", &Report::PrintNothing),
      Own(protocol::RSP_LIST_DISABLED_END, "empty disabled list", &Report::PrintNothing),
      Count(protocol::CMD_GET_UNFAMILIAR_LOCKED, "locked for unfamiliar sources",
            "%6d Users Are Locked For Unfamiliar Sources\n"),
      Count(protocol::CMD_GET_BLOCKED_SOURCES, "sources blocked",
            "%6d Sources Are Blocked By Gravelock\n"),
      Own(protocol::CMD_LIST_UNFAMILIAR, "unfamiliar-scope list", &Report::UnfamiliarSection),
      Own(protocol::CMD_LIST_BLOCKED_SOURCES, "blocked sources list", &Report::BlockedSection),
      Own(protocol::RSP_LIST_UNFAMILIAR_END, "empty unfamiliar-scope list", &Report::PrintNothing),
      Own(protocol::RSP_LIST_BLOCKED_SOURCES_END, "empty blocked sources list",
          &Report::PrintNothing),
      Fixed(protocol::RSP_UNKNOWN_COMMAND, "request not known",
            "Server Failed To Understand Message"),
  };
  return kFormats;
}

Next Report::PrintReply(const ManagementMessage& reply) {
  for (const ReplyFormat& row : ReplyFormats()) {
    if (row.code != reply.code) continue;
    switch (row.shape) {
      case Shape::kCount:
        PrintAsIs(out_, Format(row.text, Signed(reply.value)));
        return Next::kGoOn;
      case Shape::kSwitchNonZero:
        PrintLine(out_, reply.value != 0 ? row.text : row.otherText);
        return Next::kGoOn;
      case Shape::kSwitchOne:
        PrintLine(out_, reply.value == 1 ? row.text : row.otherText);
        return Next::kGoOn;
      case Shape::kFixed:
        PrintLine(out_, row.text);
        return Next::kGoOn;
      case Shape::kOwn:
        return (this->*row.print)(reply);
    }
  }
  PrintLine(out_, "Message Not Understood");
  return Next::kGoOn;
}

}  // namespace

std::string ReportRule() {
  std::string rule;
  // Each character takes three bytes, so the result is 237 bytes long but 79 columns wide. Its
  // size() is no measure of its width.
  for (int i = 0; i < 79; ++i) rule += "\xE2\x94\x80";
  return rule;
}

int RunActivityReport(const std::string& serverArgument, ToolPipe& pipe, Output& out,
                      BeepFunction beep) {
  return ToInt(Report(serverArgument, pipe, out, beep).Run());
}

}  // namespace gravelock::tools
