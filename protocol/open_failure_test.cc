// The tools' open-failure explanations, byte for byte.
#include "protocol/open_failure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace gravelock::protocol {
namespace {

// The codes are written as numbers, not as platform constants, so a constant with a changed value
// would also fail here.
TEST(OpenFailure, TextsMatchByteForByte) {
  struct Case {
    uint32_t code;
    OpenFailureTool tool;
    const char* text;
  };
  const auto R = OpenFailureTool::kReport;
  const auto C = OpenFailureTool::kResetTerminate;
  // Codes 3, 231 and 53 give different texts per tool, so each has a row for both; 2, 109 and 640
  // reach the default branch, where the tool makes no difference.
  const Case cases[] = {
      {3, R,
       "Unable To Open Pipe\n\n    Gravelock Not Running?\n    Server Name Secified Correctly?\n"
       "    Gravelock Remote Interface Disabled?\n"},
      {3, C,
       "Unable To Open Pipe\n\n    Gravelock Not Running?\n"
       "    Gravelock Remote Interface Disabled?\n"},
      {5, R, "Access Has Been Denied\n\n    Are You Logged On To The Domain?\n"},
      {5, C, "Access Has Been Denied\n\n    Are You Logged On To The Domain?\n"},
      {231, R, "Gravelock Pipe Busy\n\n    Try Again\n"},
      {231, C, "Gravelock Pipe Busy\n\n    Try Again\nError Opening Pipe: 231"},
      {53, R, "Invalid Network Path\n    Server Name Correct?\n    Server Available?\n"},
      {53, C, "Error Opening Pipe: 53"},
      {2, R, "Error Opening Pipe: 2"},
      {109, C, "Error Opening Pipe: 109"},
      {640, R, "Error Opening Pipe: 640"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << (c.tool == R ? " report" : " reset"));
    // The prefix shows that the function appends and does not overwrite what the string held.
    std::string out = "before|";
    AppendOpenFailure(c.code, c.tool, &out);
    EXPECT_EQ(std::string("before|") + c.text, out);
  }
}

TEST(OpenFailure, PrintWritesTheSameBytesToAStream) {
  FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  // Code 231 with this tool covers both pieces, the listed lines and the unterminated number.
  ASSERT_EQ(0u, PrintOpenFailure(231, OpenFailureTool::kResetTerminate, f));
  std::rewind(f);
  char buf[128] = {};
  // Leaves the last byte of the buffer unused; the string below is built from the count read, so
  // extra or missing bytes would show.
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  EXPECT_EQ("Gravelock Pipe Busy\n\n    Try Again\nError Opening Pipe: 231", std::string(buf, n));
}

}  // namespace
}  // namespace gravelock::protocol
