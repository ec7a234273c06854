// ASCII case rules for names.
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace gravelock::platform {
namespace {

TEST(Ascii, LowersOnlyAToZ) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Alice", "alice"},
      {"AZaz@[`{09", "azaz@[`{09"},
      {"local:ROOT", "local:root"},
      {"\xC3\x84RGER", "\xC3\x84rger"},  // bytes past ASCII are kept as they are
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(AsciiLowered(c.in), c.out) << c.in;
  EXPECT_TRUE(EqualsIgnoringAsciiCase(AsciiLowered("MiXeD"), "MIXED"));
}

}  // namespace
}  // namespace gravelock::platform
