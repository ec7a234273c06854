// The in-memory trail the host and Samba backends keep: times that
// strictly rise, the oldest dropped beyond the maximum, reads on from a
// handle either way, and a place that brings the trail back.
#include "lanserver/memory_trail.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lanserver/audit_entry.h"

namespace gravelock::lanserver {
namespace {

// Tests MemoryTrail through its public calls. Most tests append entries, read them with ReadOnce,
// which has Entries decode the buffer, and compare the resulting Seen values or just the user
// names. The place tests instead pass text through Feed into a Resume, then check Complete or
// restart a second trail. The times are small numbers, so the expected ones can be worked out by
// hand from the rule that each is later than the last.
constexpr uint32_t kForward = 0;  // oldest first

// One decoded entry with its own copies of the strings, so it can outlive the buffer it was read
// from, which is local to ReadOnce.
struct Seen {
  uint32_t time;
  uint16_t type;
  std::string user;
  std::string computer;
  std::string address;
  bool operator==(const Seen&) const = default;
};
// GoogleTest finds this by argument-dependent lookup when an expectation fails, so it has to stay
// in the namespace of Seen.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.time << ", " << s.type << ", " << s.user << ", " << s.computer << ", "
      << s.address << "}";
}

// Every entry of buf[0, size).
std::vector<Seen> Entries(const uint8_t* buf, uint32_t size) {
  std::vector<Seen> out;
  for (uint32_t at = 0; at < size;) {
    AuditEntryView v;
    // The parser gets only the bytes that remain, so an entry cut short at the end of the buffer
    // is judged against the real end.
    if (ParseAuditEntry(buf + at, size - at, &v) != 0) {
      ADD_FAILURE() << "malformed entry at " << at;
      // Without a parsed entry there is no length to step by, so decoding ends here and the
      // entries already found are returned.
      break;
    }
    out.push_back(
        Seen{v.time, v.type, std::string(v.user), std::string(v.computer), std::string(v.address)});
    at += v.length;
  }
  return out;
}

// One read with a fresh buffer of bufSize; *rc gets the read's code.
std::vector<Seen> ReadOnce(const MemoryTrail& trail, AuditHandle* h, uint32_t flags,
                           uint32_t bufSize, uint32_t* rc = nullptr) {
  std::vector<uint8_t> buf(bufSize);
  uint32_t got = 0, total = 0;
  const uint32_t code = trail.Read(h, flags, buf.data(), bufSize, &got, &total);
  if (rc != nullptr) *rc = code;
  // Checked on each read, failed ones included: the total must not depend on the handle or on the
  // buffer size.
  EXPECT_EQ(total, trail.bytes());
  return Entries(buf.data(), got);
}

std::vector<std::string> Users(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const Seen& s : seen) out.push_back(s.user);
  return out;
}

// Times 1000 and 999 after a last time of 1000 and 1001 become 1001 and 1002, while 2000 is late
// enough to stand. Alice's address equals her computer and is dropped. Bob's is the same IPv6
// address spelled out, but the comparison is by text, so it is kept.
TEST(MemoryTrail, TimesStrictlyRiseAndAnAddressGoesOnlyWhenItShowsMore) {
  MemoryTrail trail(16);
  trail.Append(1000, AE_BADPW, "alice", "10.0.0.1", "10.0.0.1");
  trail.Append(1000, AE_BADPW, "bob", "2001:db8::1", "2001:db8:0:0:0:0:0:1");
  trail.Append(999, AE_LOGON, "carol", "", "");
  trail.Append(2000, AE_LOGON, "dave", "WKS1");
  AuditHandle h;
  EXPECT_EQ(ReadOnce(trail, &h, kForward, 4096),
            (std::vector<Seen>{{1000, AE_BADPW, "alice", "10.0.0.1", ""},
                               {1001, AE_BADPW, "bob", "2001:db8::1", "2001:db8:0:0:0:0:0:1"},
                               {1002, AE_LOGON, "carol", "", ""},
                               {2000, AE_LOGON, "dave", "WKS1", ""}}));
}

TEST(MemoryTrail, TheOldestGoBeyondTheMaximumAndTheBytesFollow) {
  MemoryTrail trail(3);
  uint64_t sizes[5] = {};
  for (int i = 0; i < 5; ++i) {
    // Each user has one more x than the one before, so the names left at the end show which
    // entries were dropped.
    const std::string user = "user" + std::string(i + 1, 'x');
    trail.Append(100, AE_BADPW, user, "WKS");
    sizes[i] = AuditEntrySize("WKS", user.c_str());
  }
  EXPECT_EQ(trail.size(), 3u);
  // Two of the five entries are gone, so only the last three sizes may still count.
  EXPECT_EQ(trail.bytes(), sizes[2] + sizes[3] + sizes[4]);
  AuditHandle h;
  EXPECT_EQ(Users(ReadOnce(trail, &h, kForward, 4096)),
            (std::vector<std::string>{"userxxx", "userxxxx", "userxxxxx"}));
}

TEST(MemoryTrail, ReadsGoOnFromTheHandleEitherWay) {
  MemoryTrail trail(16);
  for (const char* u : {"a1", "a2", "a3", "a4"}) trail.Append(50, AE_BADPW, u, "WKS");
  // The four names have the same length, so this one size holds for all four entries.
  const uint32_t one = AuditEntrySize("WKS", "a1");
  struct Case {
    uint32_t flags;
    std::vector<std::vector<std::string>> reads;  // one entry a read, then nothing
  };
  const Case cases[] = {
      {kForward, {{"a1"}, {"a2"}, {"a3"}, {"a4"}, {}}},
      {LOGFLAGS_BACKWARD, {{"a4"}, {"a3"}, {"a2"}, {"a1"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // A fresh handle for each direction, since a position left by the forward reads would change
    // where the backward ones begin.
    AuditHandle h;
    for (const auto& expected : c.reads) {
      uint32_t rc = 1;
      // One and a half entries of room lets exactly one through. The fifth read has the same room
      // and finds nothing left, which must be success with no bytes, not 2123.
      EXPECT_EQ(Users(ReadOnce(trail, &h, c.flags, one + one / 2, &rc)), expected);
      EXPECT_EQ(rc, NERR_Success);
    }
  }
  // Entries appended after a read are what the same handle reads next.
  AuditHandle h;
  // This read leaves the handle on the fourth entry, so the next one may return only what is
  // appended afterwards.
  EXPECT_EQ(ReadOnce(trail, &h, kForward, 4096).size(), 4u);
  trail.Append(60, AE_LOGON, "a5", "WKS");
  EXPECT_EQ(Users(ReadOnce(trail, &h, kForward, 4096)), std::vector<std::string>{"a5"});
}

TEST(MemoryTrail, ABufferNoEntryFitsIs2123AndKeepsTheHandle) {
  MemoryTrail trail(16);
  trail.Append(50, AE_BADPW, "alice", "WKS");
  trail.Append(51, AE_BADPW, "bob", "WKS");
  AuditHandle h;
  uint32_t rc = 0;
  EXPECT_TRUE(ReadOnce(trail, &h, kForward, 4, &rc).empty());
  EXPECT_EQ(rc, NERR_BufTooSmall);
  EXPECT_EQ(AuditPosition(h), kNoAuditPosition);
  // got starts at 7 to show that Read sets it to 0 even when it fails.
  uint32_t got = 7, total = 0;
  // A null buffer works as a size query: the code is 2123, but the total is filled in.
  EXPECT_EQ(trail.Read(&h, kForward, nullptr, 0, &got, &total), NERR_BufTooSmall);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(total, trail.bytes());
  // Both entries still arrive, so neither failed read moved the handle.
  EXPECT_EQ(Users(ReadOnce(trail, &h, kForward, 4096)), (std::vector<std::string>{"alice", "bob"}));
}

// Feeds every line of place to resume; the lines it leaves are returned.
std::vector<std::string> Feed(const std::string& place, MemoryTrail::Resume* resume) {
  std::istringstream in(place);
  std::vector<std::string> left;
  for (std::string line; std::getline(in, line);) {
    // Only the first space splits the line, so a value may hold spaces itself. "entry " gives an
    // empty value, and a line with no space is all key.
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (!resume->Take(key, value)) left.push_back(line);
  }
  return left;
}

TEST(MemoryTrail, APlaceBringsTheTrailBackWithItsNewestEntry) {
  MemoryTrail trail(16);
  trail.Append(500, AE_BADPW, "alice", "WKS1");
  trail.Append(500, AE_LOGON, "bob", "WKS2");
  AuditHandle h;
  // Besides checking the count, this puts h on entry 2, which the last step of the test needs.
  ASSERT_EQ(ReadOnce(trail, &h, kForward, 4096).size(), 2u);
  const std::string place = trail.PlaceLines();
  EXPECT_EQ(place.substr(0, 20), "next 3\nlast 501\nentr");

  MemoryTrail::Resume resume;
  // A line with a foreign key must come back untouched, because the backend keeps its own lines in
  // the same place.
  EXPECT_EQ(Feed(place + "source cursor=1\n", &resume),
            std::vector<std::string>{"source cursor=1"});
  ASSERT_TRUE(resume.Complete());
  MemoryTrail again(16);
  again.Restart(resume);
  EXPECT_EQ(again.PlaceLines(), place);
  AuditHandle fresh;
  // Alice's entry is gone after the restart, since a place carries only the newest one.
  EXPECT_EQ(ReadOnce(again, &fresh, kForward, 4096),
            (std::vector<Seen>{{501, AE_LOGON, "bob", "WKS2", ""}}));
  // Numbers and times go on: the handle of before reads the next entry.
  again.Append(400, AE_BADPW, "carol", "WKS3");
  // The restored last time is 501, so an append at 400 is timed 502. It gets number 3, right after
  // the position h kept from the first trail.
  EXPECT_EQ(ReadOnce(again, &h, kForward, 4096),
            (std::vector<Seen>{{502, AE_BADPW, "carol", "WKS3", ""}}));
}

TEST(MemoryTrail, APlaceWithoutSoundTrailLinesIsNoResume) {
  MemoryTrail trail(4);
  trail.Append(7, AE_BADPW, "alice", "WKS1");
  // Cuts from the key to the end of the text, so the piece keeps its closing newline and can be
  // joined to other lines.
  const std::string entry = trail.PlaceLines().substr(trail.PlaceLines().find("entry "));
  struct Case {
    const char* why;
    std::string place;
    bool complete;
  };
  // The malformed cases fail at different points: "abc" for its odd length, "zz" at the first
  // digit pair, and "0400" only when Complete parses the two decoded bytes. The last case is one
  // byte over the maximum.
  const Case cases[] = {
      {"empty trail", "next 1\nlast 0\nentry \n", true},
      {"one entry", "next 2\nlast 7\n" + entry, true},
      {"no entry line", "next 1\nlast 0\n", true},
      {"no next", "last 0\nentry \n", false},
      {"no last", "next 1\nentry \n", false},
      {"next 0", "next 0\nlast 0\nentry \n", false},
      {"next not a number", "next 5x\nlast 0\nentry \n", false},
      {"last not a number", "next 1\nlast x\nentry \n", false},
      {"odd hex", "next 1\nlast 0\nentry abc\n", false},
      {"not hex", "next 1\nlast 0\nentry zz\n", false},
      {"no sound entry", "next 1\nlast 0\nentry 0400\n", false},
      {"entry too long",
       "next 1\nlast 0\nentry " + std::string(2 * kMaxAuditEntrySize + 2, 'a') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MemoryTrail::Resume resume;
    // Even malformed values leave no line over, because Take claims a line by its key alone.
    EXPECT_TRUE(Feed(c.place, &resume).empty());
    EXPECT_EQ(resume.Complete(), c.complete);
  }
}

}  // namespace
}  // namespace gravelock::lanserver
