// The controllers' journals, on real journal files written by
// systemd-journal-remote from export-format entries, as a controller's
// uploader sends them.
#include "lanserver/samba/samba_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver::samba {
namespace {

// Feeds export-format text through a pipe to the real systemd-journal-remote, reads the resulting
// files back through OpenControllerJournals, and compares the events as "CONTROLLER:message"
// strings. Opening a source places it at the end of what is already written, so the entries a test
// expects are written after that, or are reached by resuming an earlier place. A restart is played
// by destroying one source, keeping the text of its Place(), and giving it to the Resume() of a
// new one.
constexpr const char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";

struct Sent {
  const char* uid;
  const char* exe;  // "": none (the sender ended before journald read it)
  const char* comm;
  std::string message;
  const char* identifier = "samba";
};

// Appends the entries to the journal file as systemd-journal-remote does.
void Write(const std::string& file, const std::vector<Sent>& entries) {
  // Static, so the clock runs on across calls and no two entries written here share a time. The
  // reader's key for an entry includes its wall clock time, and an entry with a known key is
  // dropped as sent again.
  static uint64_t usec = 1767244498000000;
  const std::string command = std::string(kJournalRemote) + " -o '" + file + "' - 2>/dev/null";
  FILE* p = popen(command.c_str(), "w");
  // A fatal assertion leaves only this function; the calling test goes on.
  ASSERT_NE(p, nullptr);
  for (const Sent& e : entries) {
    std::fprintf(p, "__REALTIME_TIMESTAMP=%llu\n_UID=%s\n",
                 static_cast<unsigned long long>(usec += 1000), e.uid);
    // With no exe the field is left out rather than sent empty, so the reader meets the -ENOENT
    // case of sd_journal_get_data.
    if (e.exe[0] != '\0') std::fprintf(p, "_EXE=%s\n_COMM=%s\n", e.exe, e.comm);
    // The blank line ends the entry. MESSAGE is written in the one-line form, so a message must
    // not contain a newline.
    std::fprintf(p, "SYSLOG_IDENTIFIER=%s\nMESSAGE=%s\n\n", e.identifier, e.message.c_str());
  }
  // Waits for the program to exit, so the entries are in the file before the caller reads.
  ASSERT_EQ(pclose(p), 0);
}

// Reads at most two events at a time, so longer runs go through the path that sets *more. Read
// clears *more first, which ends the loop once nothing is left.
std::vector<std::string> ReadAll(EventSource& s) {
  std::vector<RawEvent> events;
  bool more = true;
  while (more) EXPECT_EQ(s.Read(&events, 2, &more), 0u);
  std::vector<std::string> out;
  for (const RawEvent& e : events) out.push_back(e.controller + ":" + e.message);
  return out;
}

class SambaSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
  }
  platform::TempDir dir_;
};

TEST_F(SambaSourcesTest, OnlyRootsSambaFromEachControllersOwnFile) {
  const std::string dc1 = dir_.Join("remote-dc1.gl.test.journal");
  const std::string dc2 = dir_.Join("remote-dc2.gl.test.journal");
  Write(dc1, {{"0", "/usr/sbin/samba", "ldap[master]", "before start"}});
  Write(dc2, {{"0", "/usr/sbin/samba", "kdc[master]", "before start 2"}});
  std::unique_ptr<EventSource> s;
  std::string message;
  ASSERT_EQ(OpenControllerJournals({{"DC1", dc1}, {"DC2", dc2}}, &s, &message), 0u) << message;
  EXPECT_TRUE(ReadAll(*s).empty());  // what was there before is not read
  // "one" and "two" pass by their _EXE, "smbd that ended" by its identifier because it has none.
  // The others fail on the uid or the program; the last shows that a Samba identifier does not
  // help once _EXE names something else.
  Write(dc1, {
                 {"0", "/usr/sbin/samba", "ldap[master]", "one"},
                 {"1000", "/usr/bin/logger", "logger", "forged by a user"},
                 {"1000", "/usr/sbin/samba", "samba", "a user's own samba"},
                 {"0", "/usr/bin/logger", "samba", "root's logger"},
                 {"0", "/usr/sbin/smbd", "smbd", "two"},
                 {"0", "", "", "smbd that ended", "smbd"},
                 {"1000", "", "", "a user's that ended", "smbd"},
                 {"0", "", "", "root's other program that ended", "cron"},
                 {"0", "/usr/sbin/cron", "cron", "root's other program", "smbd"},
             });
  Write(dc2, {{"0", "/usr/sbin/samba", "kdc[master]", "three"}});
  std::vector<std::string> got = ReadAll(*s);
  // The order between controllers depends on the turns taken. With two events a read, DC1 gives
  // "one" and "two", the next read starts at DC2 with "three", and only then comes "smbd that
  // ended".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"DC1:one", "DC1:smbd that ended", "DC1:two", "DC2:three"}));
}

TEST_F(SambaSourcesTest, PlaceResumedReadsEachEntryOnce) {
  const std::string dc1 = dir_.Join("remote-dc1.journal");
  std::string place;
  {
    std::unique_ptr<EventSource> s;
    std::string message;
    // The file does not exist yet. Opening still succeeds, and with an empty cursor the reader
    // begins at the head once the file appears.
    ASSERT_EQ(OpenControllerJournals({{"DC1", dc1}}, &s, &message), 0u) << message;
    Write(dc1, {{"0", "/usr/sbin/samba", "s", "a"}, {"0", "/usr/sbin/samba", "s", "b"}});
    EXPECT_EQ(ReadAll(*s), (std::vector<std::string>{"DC1:a", "DC1:b"}));
    place = s->Place();
  }
  // Written while no service ran, then a rotation: the old file moved
  // aside (as journal-remote names it) and a new one begun.
  Write(dc1, {{"0", "/usr/sbin/samba", "s", "c"}});
  // The new name keeps the stem "remote-dc1" followed by "@" and ends in ".journal", which is what
  // the reader looks for beside the main file.
  ASSERT_EQ(rename(dc1.c_str(), dir_.Join("remote-dc1@0001-0002.journal").c_str()), 0);
  Write(dc1, {{"0", "/usr/sbin/samba", "s", "d"}});
  std::unique_ptr<EventSource> s;
  std::string message;
  ASSERT_EQ(OpenControllerJournals({{"DC1", dc1}}, &s, &message), 0u) << message;
  // Opening went to the end, after "d"; the place moves the reader back to just after "b", which
  // now lies in the renamed file.
  ASSERT_EQ(s->Resume(place), 0u);
  EXPECT_EQ(ReadAll(*s), (std::vector<std::string>{"DC1:c", "DC1:d"}));
  // A rotation while running: the next file is found and read from its start.
  ASSERT_EQ(rename(dc1.c_str(), dir_.Join("remote-dc1@0003-0004.journal").c_str()), 0);
  // The added file name makes the reader reopen the set and seek to the cursor of "d", so "d" is
  // not returned twice.
  Write(dc1, {{"0", "/usr/sbin/samba", "s", "e"}});
  EXPECT_EQ(ReadAll(*s), (std::vector<std::string>{"DC1:e"}));
}

TEST_F(SambaSourcesTest, AFileThatComesLaterIsReadWhole) {
  const std::string dc2 = dir_.Join("remote-dc2.journal");
  std::unique_ptr<EventSource> s;
  std::string message;
  ASSERT_EQ(OpenControllerJournals({{"DC2", dc2}}, &s, &message), 0u) << message;
  EXPECT_TRUE(ReadAll(*s).empty());
  Write(dc2, {{"0", "/usr/sbin/samba", "s", "first upload"}});
  EXPECT_EQ(ReadAll(*s), (std::vector<std::string>{"DC2:first upload"}));
}

TEST_F(SambaSourcesTest, AControllerNamedTwiceIsRefused) {
  std::unique_ptr<EventSource> s;
  std::string message;
  // Names must differ because a place is looked up by controller name, one line each. The second
  // entry is refused before its journal is opened.
  EXPECT_EQ(OpenControllerJournals(
                {{"DC1", dir_.Join("a.journal")}, {"DC1", dir_.Join("b.journal")}}, &s, &message),
            87u);
  EXPECT_NE(message.find("named twice"), std::string::npos);
}

}  // namespace
}  // namespace gravelock::lanserver::samba

namespace gravelock::lanserver::samba {
namespace {

// Export text as an uploader sends it, with the controller's own times.
void WriteExport(const std::string& file, const std::string& text) {
  const std::string command = std::string(kJournalRemote) + " -o '" + file + "' - 2>/dev/null";
  FILE* p = popen(command.c_str(), "w");
  ASSERT_NE(p, nullptr);
  // Passed on as it stands, so each entry in the text must bring its own closing blank line.
  std::fputs(text.c_str(), p);
  ASSERT_EQ(pclose(p), 0);
}

// Equal i gives equal boot, monotonic and wall clock times, hence the same key: 2 gives 5002000
// and 1767244700002000 each time. From here on the plain name means this function and hides the
// struct.
std::string Sent(int i) {
  return "__REALTIME_TIMESTAMP=" + std::to_string(1767244700000000ULL + i * 1000) +
         "\n__MONOTONIC_TIMESTAMP=" + std::to_string(5000000 + i * 1000) +
         "\n_BOOT_ID=cfaf9cbf7f2f4d079e1881ac8cbdf448\n_UID=0\n_EXE=/usr/sbin/smbd\nMESSAGE=e" +
         std::to_string(i) + "\n\n";
}

// An uploader that ended after sending but before saving its place sends
// the same entries again: each is taken once, across a restart too.
TEST_F(SambaSourcesTest, EntriesSentAgainAreTakenOnce) {
  const std::string file = dir_.Join("remote-dc1.journal");
  std::string place;
  {
    std::unique_ptr<EventSource> s;
    std::string message;
    ASSERT_EQ(OpenControllerJournals({{"DC1", file}}, &s, &message), 0u) << message;
    WriteExport(file, Sent(1) + Sent(2) + Sent(3));
    // Entries 2 and 3 are appended a second time; their keys are already known, so only 4 is new.
    WriteExport(file, Sent(2) + Sent(3) + Sent(4));
    EXPECT_EQ(ReadAll(*s), (std::vector<std::string>{"DC1:e1", "DC1:e2", "DC1:e3", "DC1:e4"}));
    place = s->Place();
  }
  WriteExport(file, Sent(3) + Sent(4) + Sent(5));
  std::unique_ptr<EventSource> s;
  std::string message;
  ASSERT_EQ(OpenControllerJournals({{"DC1", file}}, &s, &message), 0u) << message;
  // Opening has already remembered the key of e5. Resume drops those keys and loads the ones up to
  // e4, so 3 and 4 are known and e5 is still new.
  ASSERT_EQ(s->Resume(place), 0u);
  EXPECT_EQ(ReadAll(*s), (std::vector<std::string>{"DC1:e5"}));
}

// A file systemd-journal-remote is still writing, read while it writes:
// every entry once, none stepped over.
TEST_F(SambaSourcesTest, ALiveFileIsReadWhole) {
  const std::string file = dir_.Join("remote-dc2.journal");
  // Lets the source open an existing file; "first" lies before its start and is not expected
  // below.
  Write(file, {{"0", "/usr/sbin/samba", "s", "first"}});
  std::unique_ptr<EventSource> s;
  std::string message;
  ASSERT_EQ(OpenControllerJournals({{"DC2", file}}, &s, &message), 0u) << message;
  const std::string command = std::string(kJournalRemote) + " -o '" + file + "' - 2>/dev/null";
  FILE* p = popen(command.c_str(), "w");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> got;
  constexpr int kEntries = 300;
  for (int i = 0; i < kEntries; ++i) {
    std::fprintf(p, "__REALTIME_TIMESTAMP=%llu\n_UID=0\n_EXE=%s\nMESSAGE=e%d\n\n",
                 1767244600000000ULL + static_cast<unsigned long long>(i) * 1000,
                 i % 3 == 0 ? "/usr/sbin/smbd" : "/usr/sbin/samba", i);
    // Without the flush the entries would sit in the stdio buffer and reach the program in large
    // blocks, not while the loop reads.
    std::fflush(p);
    if (i % 7 == 0) usleep(2000);
    for (const std::string& e : ReadAll(*s)) got.push_back(e);
  }
  ASSERT_EQ(pclose(p), 0);
  // The writer has exited by now, so this picks up whatever the reads in the loop came too early
  // for.
  for (const std::string& e : ReadAll(*s)) got.push_back(e);
  ASSERT_EQ(got.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i)
    EXPECT_EQ(got[static_cast<size_t>(i)], "DC2:e" + std::to_string(i));
}

}  // namespace
}  // namespace gravelock::lanserver::samba
