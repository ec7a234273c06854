// Wire layout of the management message and its blocks, byte by byte.
#include "protocol/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace gravelock::protocol {
namespace {

// Fills the protocol structs with known values, encodes them and compares the resulting 520 bytes
// with literal offsets, so a moved field or changed byte order fails here. A block takes two
// steps: its own encoder writes it into a message's data, then Encode puts code and value in
// front, which is why wire offsets are written as 8 plus the offset in data. This helper reads one
// word back by shifts, so the check does not depend on the host's byte order; offset + 3 must stay
// inside the message. Decoders are tested by round trips and by data filled with a letter, where
// no NUL ends the text.
uint32_t WireU32(const WireMessage& wire, size_t offset) {
  return static_cast<uint32_t>(wire[offset]) | (static_cast<uint32_t>(wire[offset + 1]) << 8) |
         (static_cast<uint32_t>(wire[offset + 2]) << 16) |
         (static_cast<uint32_t>(wire[offset + 3]) << 24);
}

TEST(Message, EncodesCodeAndValueLittleEndianBeforeData) {
  ManagementMessage m;
  m.code = 0xF1F2F3F4;
  // Four different bytes, so a swapped or reversed order cannot pass unnoticed.
  m.value = 0x01020304;
  m.data[0] = 0xAA;
  // The last data byte must land on the last wire byte: 8 + 511 = 519.
  m.data[511] = 0xBB;
  WireMessage wire;
  Encode(m, &wire);
  const uint8_t head[] = {0xF4, 0xF3, 0xF2, 0xF1, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(wire.data(), head, sizeof(head)));
  EXPECT_EQ(0xAA, wire[8]);
  EXPECT_EQ(0xBB, wire[519]);
}

TEST(Message, DecodeOfShortInputReadsMissingBytesAsZero) {
  struct Case {
    size_t size;
    uint32_t code, value;
  };
  const uint8_t bytes[] = {0x1B, 0, 0, 0, 0x3C, 0, 0, 0, 0x7F};
  // The sizes cut the input at telling places: nothing at all, inside code, inside value, and one
  // byte into data. With 5 bytes, value has only its lowest byte, 0x3C, and its other three must
  // read as 0.
  for (const Case& c :
       {Case{0, 0, 0}, Case{1, 0x1B, 0}, Case{5, 0x1B, 0x3C}, Case{9, 0x1B, 0x3C}}) {
    SCOPED_TRACE(c.size);
    ManagementMessage m;
    // Values that no case expects, so a field Decode left untouched would show up instead of
    // passing as zero.
    m.code = 99;
    m.value = 99;
    m.data.fill(0xEE);
    Decode(bytes, c.size, &m);
    EXPECT_EQ(c.code, m.code);
    EXPECT_EQ(c.value, m.value);
    // Only the nine-byte case reaches data: input byte 8 becomes data[0].
    EXPECT_EQ(c.size == 9 ? 0x7F : 0, m.data[0]);
    for (size_t i = 1; i < kDataSize; ++i) ASSERT_EQ(0, m.data[i]) << i;
  }
}

TEST(Message, StatisticsBlockIsElevenWordsInOrderThenZeros) {
  StatisticsBlock b;
  b.startTime = 0x11111111;
  b.recordsInUse = 2;
  b.accountsTracked = 3;
  b.clearedByReset = 4;
  b.forgiveTimeouts = 5;
  b.clearedByLogon = 6;
  b.validLogons = 7;
  b.passwordFailures = 8;
  b.clearedExternally = 9;
  b.totalDisabled = 10;
  b.currentlyDisabled = 0xDEADBEEF;
  ManagementMessage m;
  // Leftover bytes from an earlier use of the message; the zero check after the block passes only
  // if the encoder clears the rest of data.
  m.data.fill(0x55);
  EncodeStatistics(b, &m);
  WireMessage wire;
  Encode(m, &wire);
  const uint32_t expected[] = {0x11111111, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xDEADBEEF};
  // Word i sits at 8 + 4 * i, so the eleventh starts at 48 and the block ends at 52, which is 8 +
  // 44.
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(expected[i], WireU32(wire, 8 + 4 * i)) << i;
  for (size_t i = 8 + kStatisticsBlockSize; i < kMessageSize; ++i) ASSERT_EQ(0, wire[i]) << i;

  StatisticsBlock back;
  DecodeStatistics(m, &back);
  EXPECT_EQ(0x11111111u, back.startTime);
  EXPECT_EQ(7u, back.validLogons);
  EXPECT_EQ(0xDEADBEEFu, back.currentlyDisabled);
}

TEST(Message, SettingsBlockPutsLogLocationAtFiftyTwo) {
  SettingsBlock b;
  b.startTime = 1;
  b.failureLimit = 5;
  b.watchPeriod = 30000;
  b.forgiveTime = 120;
  b.resetMinutes = 1440;
  b.logValidLogons = 1;
  b.datedLogs = 0;
  b.noClearOnLogon = 1;
  b.noAlerts = 1;
  std::strcpy(b.logLocation, "GraveMON.LOG");
  ManagementMessage m;
  m.data.fill(0x55);
  EncodeSettings(b, &m);
  WireMessage wire;
  Encode(m, &wire);
  // The second word is the struct's default versionWord, which this test never sets. The ten
  // fields take 40 bytes; the three zero words after them fill bytes 40 to 51, up to the location
  // at 52.
  const uint32_t expected[] = {1, 0x00020000, 5, 30000, 120, 1440, 1, 0, 1, 1, 0, 0, 0};
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(expected[i], WireU32(wire, 8 + 4 * i)) << i;
  // Thirteen bytes: twelve characters and the NUL.
  EXPECT_EQ(0, std::memcmp(wire.data() + 8 + 52, "GraveMON.LOG", 13));
  for (size_t i = 8 + 52 + 13; i < kMessageSize; ++i) ASSERT_EQ(0, wire[i]) << i;

  SettingsBlock back;
  DecodeSettings(m, &back);
  EXPECT_EQ(0x00020000u, back.versionWord);
  EXPECT_EQ(1440u, back.resetMinutes);
  EXPECT_STREQ("GraveMON.LOG", back.logLocation);
}

TEST(Message, SettingsLocationWithoutNulIsCutToItsField) {
  ManagementMessage m;
  m.data.fill('x');
  SettingsBlock back;
  DecodeSettings(m, &back);
  // The array has 273 bytes, so 272 characters fit before the NUL that the decoder must supply.
  EXPECT_EQ(kMaxLogLocation, std::strlen(back.logLocation));
}

TEST(Message, WatchRecordLayoutIsFiftyTwoBytes) {
  WatchRecord r;
  // The later strcpy overwrites only six bytes, so 'Z' stays in the array behind the NUL. The
  // encoder must stop at the NUL and pad with zeros, or the old name's tail would go out on the
  // wire.
  std::memset(r.userName, 'Z', sizeof(r.userName));  // an earlier, longer name
  std::strcpy(r.userName, "ALICE");
  r.failureCount = 3;
  r.lastFailure = 0x65000000;
  r.disabledTime = 0x7FFFFFFF;
  std::strcpy(r.computerName, "WKS1");
  ManagementMessage m;
  EncodeWatchRecord(r, &m);
  WireMessage wire;
  Encode(m, &wire);
  EXPECT_EQ(0, std::memcmp(wire.data() + 8, "ALICE\0", 6));
  for (size_t i = 8 + 6; i < 8 + 24; ++i) EXPECT_EQ(0, wire[i]) << "stale name byte " << i;
  EXPECT_EQ(3u, WireU32(wire, 8 + 24));
  EXPECT_EQ(0x65000000u, WireU32(wire, 8 + 28));
  EXPECT_EQ(0x7FFFFFFFu, WireU32(wire, 8 + 32));
  EXPECT_EQ(0, std::memcmp(wire.data() + 8 + 36, "WKS1\0", 5));
  // This record has no source address, so the 64 bytes kept for it after the record must be zero
  // too.
  for (size_t i = 8 + kWatchRecordSize; i < kMessageSize; ++i) ASSERT_EQ(0, wire[i]) << i;
}

TEST(Message, WatchRecordNamesWithoutTerminatorComeBackTerminated) {
  ManagementMessage m;
  m.data.fill('N');
  WatchRecord r;
  DecodeWatchRecord(m, &r);
  // One less than each array's size, 24 and 16, as the last byte is kept for the NUL.
  EXPECT_EQ(23u, std::strlen(r.userName));
  EXPECT_EQ(15u, std::strlen(r.computerName));
  EXPECT_EQ(kRecordSourceAddressSize - 1, std::strlen(r.sourceAddress));
}

// The whole source address follows the 52-byte record in the same
// message, NUL-padded; a reader of the record alone sees nothing new.
TEST(Message, WatchRecordCarriesTheWholeSourceAddressAfterTheRecord) {
  WatchRecord r;
  std::strcpy(r.userName, "ALICE");
  std::strcpy(r.computerName, "2001:d~370:7334");
  std::strcpy(r.sourceAddress, "2001:db8:85a3::8a2e:370:7334");
  ManagementMessage m;
  EncodeWatchRecord(r, &m);
  WireMessage wire;
  Encode(m, &wire);
  // The 15-character name and its NUL fill the 16-byte field exactly, ending where the address
  // begins.
  EXPECT_EQ(0, std::memcmp(wire.data() + 8 + 36, "2001:d~370:7334\0", 16));
  EXPECT_EQ(
      0, std::memcmp(wire.data() + 8 + kRecordSourceAddress, "2001:db8:85a3::8a2e:370:7334\0", 29));
  // Covers both the address field's own padding and the remainder of the message.
  for (size_t i = 8 + kRecordSourceAddress + 29; i < kMessageSize; ++i) {
    ASSERT_EQ(0, wire[i]) << i;
  }
  WatchRecord back;
  DecodeWatchRecord(m, &back);
  EXPECT_STREQ(back.sourceAddress, "2001:db8:85a3::8a2e:370:7334");
  EXPECT_STREQ(back.computerName, "2001:d~370:7334");
}

// A blocked source: its group NUL-padded in 64 bytes, then since, until and
// the accounts, little-endian; nothing after; a group without a NUL comes
// back cut to its field.
TEST(Message, BlockRecordLayoutAndItsGroupComesBackTerminated) {
  BlockRecord r;
  std::memset(r.group, 'Z', sizeof(r.group));  // an earlier, longer group
  std::strcpy(r.group, "2001:db8:1:2::/64");
  r.since = 0x65000000;
  // 0x1C20 is 7200, so the block ends two hours after since.
  r.until = 0x65001C20;
  r.accounts = 10;
  ManagementMessage m;
  EncodeBlockRecord(r, &m);
  WireMessage wire;
  Encode(m, &wire);
  EXPECT_EQ(0, std::memcmp(wire.data() + 8, "2001:db8:1:2::/64\0", 18));
  for (size_t i = 8 + 18; i < 8 + 64; ++i) ASSERT_EQ(0, wire[i]) << "stale group byte " << i;
  EXPECT_EQ(0x65000000u, WireU32(wire, 8 + 64));
  EXPECT_EQ(0x65001C20u, WireU32(wire, 8 + 68));
  EXPECT_EQ(10u, WireU32(wire, 8 + 72));
  for (size_t i = 8 + kBlockRecordSize; i < kMessageSize; ++i) ASSERT_EQ(0, wire[i]) << i;
  BlockRecord back;
  DecodeBlockRecord(m, &back);
  EXPECT_STREQ("2001:db8:1:2::/64", back.group);
  EXPECT_EQ(10u, back.accounts);
  EXPECT_EQ(0x65001C20u, back.until);

  // The same struct is decoded into again, so the short group from before must give way to 63
  // letters and a NUL.
  m.data.fill('N');
  DecodeBlockRecord(m, &back);
  EXPECT_EQ(kBlockRecordGroupSize - 1, std::strlen(back.group));
}

// An account of the unfamiliar scope: its name NUL-padded in 64 bytes,
// then failures, last failure, locked at and until, little-endian; nothing
// after; a name without a NUL comes back cut to its field.
TEST(Message, UnfamiliarRecordLayoutAndItsNameComesBackTerminated) {
  UnfamiliarRecord r;
  std::memset(r.userName, 'Z', sizeof(r.userName));  // an earlier, longer name
  std::strcpy(r.userName, "alice");
  r.failureCount = 7;
  // Sixteen seconds after lockedAt; with all four numbers different, two exchanged fields would be
  // noticed.
  r.lastFailure = 0x65000010;
  r.lockedAt = 0x65000000;
  r.until = 0x65001C20;
  ManagementMessage m;
  EncodeUnfamiliarRecord(r, &m);
  WireMessage wire;
  Encode(m, &wire);
  EXPECT_EQ(0, std::memcmp(wire.data() + 8, "alice\0", 6));
  for (size_t i = 8 + 6; i < 8 + 64; ++i) ASSERT_EQ(0, wire[i]) << "stale name byte " << i;
  EXPECT_EQ(7u, WireU32(wire, 8 + 64));
  EXPECT_EQ(0x65000010u, WireU32(wire, 8 + 68));
  EXPECT_EQ(0x65000000u, WireU32(wire, 8 + 72));
  EXPECT_EQ(0x65001C20u, WireU32(wire, 8 + 76));
  // Four words after the 64-byte name end the record at 80.
  for (size_t i = 8 + kUnfamiliarRecordSize; i < kMessageSize; ++i) ASSERT_EQ(0, wire[i]) << i;
  UnfamiliarRecord back;
  DecodeUnfamiliarRecord(m, &back);
  EXPECT_STREQ("alice", back.userName);
  EXPECT_EQ(7u, back.failureCount);
  EXPECT_EQ(0x65000010u, back.lastFailure);
  EXPECT_EQ(0x65000000u, back.lockedAt);
  EXPECT_EQ(0x65001C20u, back.until);

  m.data.fill('N');
  DecodeUnfamiliarRecord(m, &back);
  EXPECT_EQ(kUnfamiliarRecordNameSize - 1, std::strlen(back.userName));
}

TEST(Message, ReadTextStopsAtFirstNulAndNeverPassesData) {
  struct Case {
    std::string bytes;  // the start of data; the rest is filled with fill
    uint8_t fill;
    size_t outSize;
    size_t length;
    std::string text;
  };
  // The explicit length 7 keeps the bytes after the embedded NUL, which ReadText must not return.
  // "alice" into 4 bytes gives "ali" but still returns 5, so a caller can tell that text was cut.
  // Data full of 'z' has no NUL, and the length stops at 512 whether the buffer holds it all or
  // only 49 characters.
  const Case cases[] = {
      {"", 0, 50, 0, ""},
      {std::string("bob\0eve", 7), 0, 50, 3, "bob"},
      {"alice", 0, 4, 5, "ali"},
      {"", 'z', 600, 512, std::string(512, 'z')},
      {"", 'z', 50, 512, std::string(49, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ManagementMessage m;
    m.data.fill(c.fill);
    std::memcpy(m.data.data(), c.bytes.data(), c.bytes.size());
    // Filled with a nonzero byte, so a missing terminator would leave extra characters in the
    // comparison below.
    std::string out(c.outSize, '\x7F');
    EXPECT_EQ(c.length, ReadText(m, out.data(), out.size()));
    EXPECT_EQ(c.text, std::string(out.c_str()));
  }
}

TEST(Message, WriteTextZeroFillsAndCutsTo511) {
  ManagementMessage m;
  m.data.fill(0x55);
  WriteText(&m, "ADMIN");
  EXPECT_EQ(0, std::memcmp(m.data.data(), "ADMIN\0", 6));
  for (size_t i = 6; i < kDataSize; ++i) ASSERT_EQ(0, m.data[i]) << i;

  // Of the 700 characters, 511 fit at 0 to 510, leaving index 511 for the NUL.
  std::string longText(700, 'q');
  WriteText(&m, longText.c_str());
  EXPECT_EQ(0, m.data[511]);
  EXPECT_EQ('q', m.data[510]);
}

}  // namespace
}  // namespace gravelock::protocol
