// Escaping of outside names for log messages.
#include "platform/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace gravelock::platform {
namespace {

std::string Escape(std::string_view in, size_t outSize = 256) {
  std::string out(outSize, '\0');
  const size_t n = EscapeForLog(in, out.data(), out.size());
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

TEST(LogEscape, KeepsPrintableNamesAndEscapesControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ALICE", "ALICE"},
      {"alice from 10.0.0.1", "alice from 10.0.0.1"},
      {"back\\slash", "back\\slash"},
      {"a\nb", "a\\x0Ab"},
      {"a\r\nWed Mar  5 09:07:02 User Account X Enabled",
       "a\\x0D\\x0AWed Mar  5 09:07:02 User Account X Enabled"},
      {"\x1b[2J", "\\x1B[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f", "del\\x7F"},
      {"jos\xc3\xa9", "jos\xc3\xa9"},      // UTF-8 kept
      {"c1\xc2\x9b", "c1\\xC2\\x9B"},      // C1 control (CSI) escaped
      {"bad\xff\xc3", "bad\\xFF\\xC3"},    // not UTF-8
      {"over\xc0\xaf", "over\\xC0\\xAF"},  // overlong form
      // Right-to-left override: "bob" followed by a reversed tail.
      {"bob\xe2\x80\xaegpj.exe", "bob\\xE2\\x80\\xAEgpj.exe"},
      {"a\xe2\x80\xa8"
       "b",
       "a\\xE2\\x80\\xA8b"},  // line separator
      {"a\xe2\x80\xa9"
       "b",
       "a\\xE2\\x80\\xA9b"},  // paragraph separator
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9"},  // isolates
      {"\xe2\x81\xa7\xe2\x81\xa8", "\\xE2\\x81\\xA7\\xE2\\x81\\xA8"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\xE2\\x80\\x8E\\xE2\\x80\\x8F"},  // LRM, RLM
      {"\xd8\x9c", "\\xD8\\x9C"},                                      // Arabic letter mark
      // Their neighbours stay: en dash, zero width joiner, word joiner.
      {"\xe2\x80\x93\xe2\x80\x8d\xe2\x81\xa0", "\xe2\x80\x93\xe2\x80\x8d\xe2\x81\xa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Escape(c.in), c.out);
    EXPECT_EQ(EscapedForLog(c.in), c.out);
  }
}

TEST(LogEscape, TheStringFormIsNeverCut) {
  // Every byte escaped: four times the text, nothing cut at the end.
  const std::string controls(1000, '\n');
  std::string expected;
  for (size_t i = 0; i < controls.size(); ++i) expected += "\\x0A";
  EXPECT_EQ(EscapedForLog(controls), expected);
  EXPECT_EQ(EscapedForLog(""), "");
}

TEST(LogEscape, NeverSplitsAnEscapeAtTheEndOfTheBuffer) {
  // Room for "ab" + NUL only: the escape of \n does not fit whole.
  EXPECT_EQ(Escape("ab\ncd", 4), "ab");
  EXPECT_EQ(Escape("ab\ncd", 7), "ab\\x0A");
  EXPECT_EQ(Escape("abc", 1), "");
  EXPECT_EQ(Escape("ab\xc3\xa9", 4), "ab");
}

}  // namespace
}  // namespace gravelock::platform
