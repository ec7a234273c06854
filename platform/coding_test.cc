// Tests of the byte coding: byte order, and that text fields are cut,
// padded and terminated as their contracts say.
#include "platform/coding.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace gravelock::platform {
namespace {

TEST(Coding, IntegersAreLittleEndianWhateverTheHost) {
  uint8_t b[4] = {};
  // The single bytes are checked as well as the round trip, because a put and a get that both used
  // the wrong order would still agree with each other.
  PutU32(b, 0x12345678);
  EXPECT_EQ(b[0], 0x78);
  EXPECT_EQ(b[1], 0x56);
  EXPECT_EQ(b[2], 0x34);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(GetU32(b), 0x12345678u);
  PutU16(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(b[1], 0xBE);
  EXPECT_EQ(GetU16(b), 0xBEEF);
  // With the top bit set in each byte, a sign extension or a lost high byte would change the
  // result.
  const uint8_t high[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(GetU32(high), 0xFFFFFFFFu);
  EXPECT_EQ(GetU16(high), 0xFFFF);
}

TEST(Coding, FieldTextStopsAtTheFirstNulOrTheFieldsEnd) {
  const char withNul[6] = {'a', 'b', 0, 'c', 'd', 'e'};
  EXPECT_EQ(FieldText(withNul, sizeof withNul), "ab");
  // This array holds no NUL, so only the width can end the text.
  const char full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(FieldText(full, sizeof full), "xyz");  // never reads past width
  EXPECT_EQ(FieldText(reinterpret_cast<const uint8_t*>(full), 2), "xy");
}

TEST(Coding, TextFieldsAreCutPaddedAndTerminatedAsStated) {
  // The two expected results differ only from four bytes up: "abcd" is stored as "abc" and a NUL
  // by PutFieldText, but whole by PadFieldText.
  struct Case {
    const char* text;
    std::string put;  // PutFieldText into 4 bytes
    std::string pad;  // PadFieldText into 4 bytes
  };
  const Case cases[] = {
      {"", std::string(4, '\0'), std::string(4, '\0')},
      {"ab", std::string("ab\0\0", 4), std::string("ab\0\0", 4)},
      {"abc", std::string("abc\0", 4), std::string("abc\0", 4)},
      {"abcd", std::string("abc\0", 4), "abcd"},
      {"abcdef", std::string("abc\0", 4), "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<uint8_t, 6> put;
    // The filler is neither zero nor text, so missing padding inside the field and a write past
    // its fourth byte both show up.
    put.fill(0xAA);
    PutFieldText(put.data(), 4, c.text);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(put.data()), 4), c.put);
    EXPECT_EQ(put[4], 0xAA);  // nothing written past the field
    std::array<uint8_t, 6> pad;
    pad.fill(0xAA);
    PadFieldText(pad.data(), 4, c.text);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pad.data()), 4), c.pad);
    EXPECT_EQ(pad[4], 0xAA);
  }
}

TEST(Coding, CopyTextCutsAndAlwaysTerminates) {
  char out[4];
  std::memset(out, 'Z', sizeof out);
  CopyText(out, sizeof out, "a");
  EXPECT_EQ(std::string(out, sizeof out), std::string("a\0\0\0", 4));
  // Reuses the buffer: three bytes fit beside the terminator, so "abcdef" becomes "abc".
  CopyText(out, sizeof out, "abcdef");
  EXPECT_EQ(std::string(out, sizeof out), std::string("abc\0", 4));
  char none[1] = {'Z'};
  CopyText(none, 0, "abc");  // no room: nothing written
  EXPECT_EQ(none[0], 'Z');
}

}  // namespace
}  // namespace gravelock::platform
