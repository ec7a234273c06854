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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Escape(c.in), c.out);
  }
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
