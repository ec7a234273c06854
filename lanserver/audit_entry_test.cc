// Byte layout of written audit entries, and the checks on entries read back.
#include "lanserver/audit_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanserver/lanserver.h"
#include "platform/coding.h"

namespace gravelock::lanserver {
namespace {

// Encodes without an address into a buffer of the largest size, then trims it to the written
// length, so that callers can compare whole vectors and take size() as the entry's length.
std::vector<uint8_t> Encode(uint32_t time, uint16_t type, const char* computer, const char* user) {
  std::vector<uint8_t> out(kMaxAuditEntrySize);
  size_t written = 0;
  EXPECT_EQ(EncodeAuditEntry(time, type, computer, user, out.data(), out.size(), &written), 0u);
  out.resize(written);
  return out;
}

// 12 header bytes, 4 for the offsets, 4 for each name with its NUL and 2 for the trailing length
// make 26 (0x1A), with no pad needed.
TEST(AuditEntry, PasswordErrorHasHandCheckedBytes) {
  std::vector<uint8_t> expected = {
      0x1A, 0x00, 0x00, 0x00,  // length 26, reserved
      0x04, 0x03, 0x02, 0x01,  // time 0x01020304
      0x03, 0x00, 0x0C, 0x00,  // type 3, data at 12
      0x04, 0x00, 0x08, 0x00,  // computer at data+4, user at data+8
      'W',  'S',  '1',  0x00,  //
      'b',  'o',  'b',  0x00,  //
      0x1A, 0x00,              // length again
  };
  EXPECT_EQ(Encode(0x01020304, AE_BADPW, "WS1", "bob"), expected);
}

// 12 + 4 + 3 is 19, padded to 20, and the trailing length brings it to 22 (0x16). The pad comes
// before the trailing length, so that word also starts at an even position.
TEST(AuditEntry, OddLengthIsPaddedAndAbsentNameHasOffsetZero) {
  std::vector<uint8_t> expected = {
      0x16, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
      0x0E, 0x00, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00,  // computer at data+4, no user
      'A',  'B',  0x00, 0x00,                          // name, pad
      0x16, 0x00,
  };
  EXPECT_EQ(Encode(16, AE_LOGON, "AB", nullptr), expected);
}

// Without an address the longest names come to 12 + 4 + 16 + 21 = 53, padded to 54, plus 2: 56
// bytes, well within kMaxAuditEntrySize.
TEST(AuditEntry, LongestNamesFitTheLargestEntry) {
  std::string computer(kMaxComputerName, 'C');
  std::string user(kMaxUserName, 'U');
  std::vector<uint8_t> e = Encode(1, AE_BADPW, computer.c_str(), user.c_str());
  EXPECT_LE(e.size(), kMaxAuditEntrySize);
  EXPECT_EQ(e.size() % 2, 0u);
  AuditEntryView v;
  ASSERT_EQ(ParseAuditEntry(e.data(), e.size(), &v), 0u);
  EXPECT_EQ(v.computer, computer);
  EXPECT_EQ(v.user, user);
}

TEST(AuditEntry, RefusesTooLongNamesAndSmallBuffers) {
  std::string computer(kMaxComputerName + 1, 'C');
  std::string user(kMaxUserName + 1, 'U');
  uint8_t out[kMaxAuditEntrySize] = {};
  // Starts at a value no call here produces, so the 0 expected below shows that a refused call
  // sets it.
  size_t written = 99;
  EXPECT_EQ(EncodeAuditEntry(1, 3, computer.c_str(), "u", out, sizeof out, &written), 87u);
  EXPECT_EQ(EncodeAuditEntry(1, 3, "c", user.c_str(), out, sizeof out, &written), 87u);
  EXPECT_EQ(written, 0u);
  // One byte less than the 26 needed, the closest a buffer can come and still be refused.
  EXPECT_EQ(EncodeAuditEntry(1, 3, "WS1", "bob", out, 25, &written), NERR_BufTooSmall);
  EXPECT_EQ(written, 26u);
  EXPECT_EQ(out[0], 0) << "nothing written into a buffer that is too small";
  EXPECT_EQ(EncodeAuditEntry(1, 3, "WS1", "bob", nullptr, 0, &written), NERR_BufTooSmall);
}

TEST(AuditEntry, ParsesWhatItWrites) {
  struct Case {
    uint16_t type;
    const char* computer;
    const char* user;
  };
  // The last two cases differ: null names get offset 0 and read as absent, while empty names get
  // real offsets and read as present with no text. Type 7 needs no names, yet its sound block is
  // decoded all the same.
  const Case cases[] = {
      {AE_BADPW, "WS1", "bob"},     {AE_LOGON, nullptr, "alice"}, {AE_LOGON, "X", nullptr},
      {AE_BADPW, nullptr, nullptr}, {7, "HOST", "carol"},         {AE_BADPW, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<uint8_t> e = Encode(1234, c.type, c.computer, c.user);
    AuditEntryView v;
    ASSERT_EQ(ParseAuditEntry(e.data(), e.size(), &v), 0u);
    EXPECT_EQ(v.length, e.size());
    EXPECT_EQ(v.time, 1234u);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.hasComputer, c.computer != nullptr);
    EXPECT_EQ(v.hasUser, c.user != nullptr);
    if (c.computer != nullptr) {
      EXPECT_EQ(v.computer, c.computer);
    }
    if (c.user != nullptr) {
      EXPECT_EQ(v.user, c.user);
    }
  }
}

// The whole source address rides in a third offset; a reader that knows
// two offsets finds the names where they were, and an entry without an
// address reads as none.
TEST(AuditEntry, AnAddressGoesWithTheNamesAndOldReadersStillFindThem) {
  struct Case {
    const char* computer;
    const char* user;
    const char* address;
    uint32_t size;  // 0: refused
  };
  const std::string longest(kMaxAuditAddress, 'a');
  const std::string tooLong(kMaxAuditAddress + 1, 'a');
  // The first case adds up to 67 bytes before the pad and comes to 70 in all; the second is even
  // at 32 and comes to 34. The fifth has all three texts at their longest and must fill
  // kMaxAuditEntrySize exactly, which ties that constant to the encoder.
  const Case cases[] = {
      {"2001:d~370:7334", "bob", "2001:db8:85a3::8a2e:370:7334", 12 + 6 + 16 + 4 + 29 + 1 + 2},
      {nullptr, "bob", "192.0.2.7", 12 + 6 + 4 + 10 + 2},
      {"WS1", "bob", "", 12 + 4 + 4 + 4 + 2},  // empty: no address
      {"WS1", "bob", nullptr, 12 + 4 + 4 + 4 + 2},
      {"2001:d~370:7334", "a_twenty_char_name_x", longest.c_str(), kMaxAuditEntrySize},
      {"WS1", "bob", tooLong.c_str(), 0},
      {nullptr, nullptr, "192.0.2.7", 0},  // the offsets tell nothing without a name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address != nullptr ? c.address : "(null)");
    EXPECT_EQ(AuditEntrySize(c.computer, c.user, c.address), c.size);
    std::vector<uint8_t> out(kMaxAuditEntrySize);
    size_t written = 0;
    const uint32_t rc = EncodeAuditEntry(9, AE_BADPW, c.computer, c.user, out.data(), out.size(),
                                         &written, c.address);
    // A size of 0 and error 87 must go together, since the encoder takes its refusal from
    // AuditEntrySize. Nothing was written, so there is nothing to parse.
    if (c.size == 0) {
      EXPECT_EQ(rc, NERR_InvalidParameter);
      continue;
    }
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(written, c.size);
    AuditEntryView v;
    ASSERT_EQ(ParseAuditEntry(out.data(), written, &v), 0u);
    // The empty address must read back like a null one, with hasAddress false.
    const bool carried = c.address != nullptr && c.address[0] != '\0';
    EXPECT_EQ(v.hasAddress, carried);
    EXPECT_EQ(v.address, carried ? c.address : "");
    EXPECT_EQ(v.user, c.user);
    if (c.computer != nullptr) {
      EXPECT_EQ(v.computer, c.computer);
    }
    // As a reader of two offsets sees it: the names at their offsets.
    const uint8_t* data = out.data() + kAuditHeaderSize;
    // Every case that gets this far has a user, so the offset is not 0. In the second case it is
    // 6, straight after the three offsets.
    const uint16_t userAt = platform::GetU16(data + kAuditUserOffset);
    EXPECT_STREQ(reinterpret_cast<const char*>(data + userAt), c.user);
  }
}

TEST(AuditEntry, ParseRejectsMalformedEntriesWithoutReadingPastThem) {
  const std::vector<uint8_t> good = Encode(5, AE_BADPW, "WS1", "bob");  // 26 bytes
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t size;  // bytes offered to the parser
  };
  // Changes one byte of the good entry. The fields hit are little-endian words whose high byte is
  // 0, so setting the low byte sets the whole value.
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> b = good;
    b[at] = value;
    return b;
  };
  std::vector<uint8_t> noNul = good;
  // Overwrites "bob" and its NUL. The trailing length 0x1A 0x00 still holds a zero byte, so a
  // search that did not stop before the trailer would wrongly find a terminator there.
  noNul[20] = noNul[21] = noNul[22] = noNul[23] = 'x';  // user runs into the trailer
  // The good entry has its user at 20 to 23 and its trailing length at 24. A user offset of 12
  // thus points to 12 + 12 = 24, the first position no name may start at, and a computer offset of
  // 40 points to 52, past the end.
  std::vector<Case> cases = {
      {"length 0", with(0, 0), 26},
      {"length odd", with(0, 25), 26},
      {"shorter than header", with(0, 12), 26},
      {"past the buffer", good, 24},
      {"trailing length differs", with(24, 0x18), 26},
      {"data offset past entry", with(10, 30), 26},
      {"computer offset outside", with(12, 40), 26},
      {"user offset into trailer", with(14, 12), 26},
      {"name without terminator", noNul, 26},
      {"buffer below a header", good, 8},
  };
  // Only the error code is checked here; a read outside the entry shows up through the exact-sized
  // copy when the test is built with ASan.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copy exactly the offered bytes so ASan sees any read past them.
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.begin() + c.size);
    AuditEntryView v;
    EXPECT_EQ(ParseAuditEntry(exact.data(), exact.size(), &v), NERR_InvalidParameter);
  }
}

// The smallest entry there is: a 12-byte header with the trailing length right behind it. Its data
// offset of 12 equals the end of the body, which leaves no room for the two name offsets.
TEST(AuditEntry, OtherTypesNeedNoNameBlock) {
  uint8_t e[14] = {14, 0, 0, 0, 9, 0, 0, 0, 0x11, 0, 12, 0, 14, 0};
  AuditEntryView v;
  ASSERT_EQ(ParseAuditEntry(e, sizeof e, &v), 0u);
  EXPECT_EQ(v.type, 0x11);
  EXPECT_FALSE(v.hasUser);
  e[8] = AE_BADPW;  // the same bytes as a password error lack the names
  EXPECT_EQ(ParseAuditEntry(e, sizeof e, &v), NERR_InvalidParameter);
}

}  // namespace
}  // namespace gravelock::lanserver
