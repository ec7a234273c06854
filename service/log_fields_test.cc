// The names and priorities read from the service's own format strings.
#include "service/log_fields.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace gravelock::service {
namespace {

// Feeds format strings through a real va_list and checks the names and priorities read from them.
// SubjectOf turns ordinary arguments into the va_list for LogSubjectOf and returns pointers to
// those same arguments, so its callers must pass strings that outlive the call, here literals. Two
// of the tests run tables, where a SCOPED_TRACE tells which row failed.
LogSubject SubjectOf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const LogSubject subject = LogSubjectOf(format, args);
  va_end(args);
  return subject;
}

std::string Text(const char* p) { return p == nullptr ? "<none>" : p; }

TEST(LogFields, NamesComeFromTheirPlaceInTheFormat) {
  struct Case {
    LogSubject got;
    const char* user;
    const char* computer;
  };
  // In the mixed row eight arguments of several widths come before the names, and one taken at the
  // wrong width could shift "u" and "c". Its %% consumes no argument and restarts the literal
  // text, so the user's %s is judged by " User ".
  const Case cases[] = {
      {SubjectOf("Password Error By %s on %s", "bob", "WKS07"), "bob", "WKS07"},
      {SubjectOf("User Account %s Disabled, %d Errors", "bob", 3), "bob", "<none>"},
      {SubjectOf("User %s Errors Cleared By Logon From %s", "eve", "WKS1"), "eve", "WKS1"},
      {SubjectOf("User %s Logged On From %s", "eve", "WKS1"), "eve", "WKS1"},
      {SubjectOf("Unable to disable User %s", "carol"), "carol", "<none>"},
      {SubjectOf("User %s not found to enable", "dave"), "dave", "<none>"},
      // Arguments before the names are stepped over by their size.
      {SubjectOf("%d %ld %lld %zu %6d %-3u %x %c%% User %s on %s", 1, 2L, 3LL, size_t{4}, 5, 6u, 7,
                 'c', "u", "c"),
       "u", "c"},
      // A path is no name.
      {SubjectOf("Start: LogFile = %s", "/var/log/x"), "<none>", "<none>"},
      {SubjectOf("Start: Errors  = %d Password Failures", 5), "<none>", "<none>"},
      // Past a conversion the walk does not know, nothing more is read.
      {SubjectOf("%p User %s", nullptr, "x"), "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.computer);
    EXPECT_EQ(Text(c.got.user), c.user);
    EXPECT_EQ(Text(c.got.computer), c.computer);
  }
}

TEST(LogFields, TheFormatDecidesNotTheName) {
  // The name looks like another line's text; the format is what counts.
  const LogSubject s = SubjectOf("Password Error By %s on %s", "x on bob", "User WKS");
  // A search of the finished line, "Password Error By x on bob on User WKS", could stop at the
  // first " on " and report user x at computer bob.
  EXPECT_EQ(Text(s.user), "x on bob");
  EXPECT_EQ(Text(s.computer), "User WKS");
  EXPECT_EQ(LogPriorityOf("Password Error By %s on %s"), kPriorityInfo);
}

TEST(LogFields, PriorityOfEachKindOfLine) {
  struct Case {
    const char* text;
    int priority;
  };
  // Several rows stand close to a rule they must miss: "Start: Errors" has no blank after Error,
  // "Already Disabled" and "Admin Alerts Disabled" lack the comma of " Disabled,", and "Management
  // Pipe Opened" lacks " Not". "Error Notifying Alert Admin of Event" fits both the err and the
  // Alert rule, so it fails if their order changes.
  const Case cases[] = {
      {"User Account %s Disabled, %d Errors", kPriorityWarning},
      {"Error Notifying Alert Admin of Event", kPriorityErr},
      {"Error Reading Audit Log", kPriorityErr},
      {"ERROR: Buffer Overflow", kPriorityErr},
      {"Semaphore Error, Exiting", kPriorityErr},
      {"Start: Error %d Opening Management Pipe, No Remote Management", kPriorityErr},
      {"Unable to disable User %s", kPriorityErr},
      {"Unable to Verify User %s as Disabled", kPriorityErr},
      {"Unable To Open New Log File", kPriorityErr},
      {"User %s not found to disable", kPriorityErr},
      {"Start: Admin Alerts Will Not Be Sent", kPriorityNotice},
      {"Remote: Admin Alerts Disabled", kPriorityNotice},
      {"User Account %s Enabled", kPriorityInfo},
      {"Password Error By %s on %s", kPriorityInfo},
      {"Password Error Count %d, Already Disabled", kPriorityInfo},
      {"Start: Management Pipe Opened", kPriorityInfo},
      {"Start: Errors  = %d Password Failures", kPriorityInfo},
      {"Unable To Reopen Log File: %s", kPriorityErr},
      {"Domain Store Replaced, New Store Not Opened (Code %u)", kPriorityErr},
      {"Domain Store Missing, Old Store Still Read", kPriorityWarning},
      {"Table Full: Record Of Inactive %s Given To %s", kPriorityWarning},
      {"Domain Store Replaced, New Store Opened", kPriorityInfo},
      {"Remote: Errors  = %d Password Failures", kPriorityInfo},
      {"Gravelock Terminated", kPriorityInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LogPriorityOf(c.text), c.priority);
  }
}

}  // namespace
}  // namespace gravelock::service
