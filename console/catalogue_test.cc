// The error catalogue against its golden list, and the line and title rules.
#include "console/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace gravelock::console {
namespace {

// Checks the compiled-in catalogue against a tab-separated list on disk, then the line and title
// rules on chosen numbers. ReadGolden fills a map from code to text, skipping lines without a tab;
// a repeated code overwrites the earlier one. A file that cannot be opened yields an empty map,
// which the first test's count then rejects. The other two tests need no file: one runs a table of
// cases, the other measures the catalogue's texts.
std::map<int32_t, std::string> ReadGolden() {
  std::map<int32_t, std::string> golden;
  std::ifstream in(GRAVELOCK_CONSOLE_SOURCE_DIR "/testdata/catalogue_golden.txt");
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    golden[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
  }
  return golden;
}

// The two sizes are compared first, then each table entry is looked up in the list. The second
// loop goes back through ErrorText, so an entry the binary search cannot reach also fails.
TEST(Catalogue, EveryCodeHasExactlyItsListedText) {
  const auto golden = ReadGolden();
  ASSERT_EQ(206u, golden.size());
  ASSERT_EQ(golden.size(), ErrorCatalogue().size());
  for (const CatalogueEntry& entry : ErrorCatalogue()) {
    SCOPED_TRACE(entry.code);
    auto it = golden.find(entry.code);
    ASSERT_NE(golden.end(), it);
    EXPECT_EQ(it->second, entry.text);
  }
  for (const auto& [code, text] : golden) {
    SCOPED_TRACE(code);
    EXPECT_EQ(text, ErrorText(code));
  }
}

TEST(Catalogue, LinesAndTitles) {
  struct Case {
    int32_t code;
    int32_t context;
    const char* line;
    const char* title;
  } cases[] = {
      {5, 2, "   5: Access Denied", "Dialog Will Fail"},
      {4097, 3, "4097: Change Denied", "Error Setting ErrorLimit"},
      {4101, 10, "4101: Unexpected Problem", "Problem Clearing User Account"},
      {4097, 11, "4097: Change Denied", "Problem Clearing Source Block"},
      {0, 1, "   0: Unexpected Problem", "Access Not Set"},
      {12345, 132, "12345: Unexpected Problem", "No Printer Queues Availables"},
      {-1, 1000, "  -1: Unexpected Problem", "Unknown Result"},
      {2204, 0, "2204: @W The logon processor did not add the message alias", "Unknown Result"},
      {2162, 7, "2162: Operation cannot be performed", "Error Setting 'Clear On Valid Logon'"},
      {2163, 8, "2163: Operation cannot be performed", "Error Setting 'Send Alerts'"},
      {2318, 130, "2318: Device cannot be shared", "Error Opening Graph File"},
      {2332, 131, "2332: Device cannot be shared", "File Not A Gravelock Graph Data File"},
      {2343, 81, "2343: Device is already in use", "Unable To List Print Queues"},
      {50, 1000, "  50: The network request is not supported", "Unknown Result"},
      {15, 4, "  15: Ivalid Drive", "Error Setting Watch Time"},
      {2229, 5, "2229: A disk I/O failure occurre", "Error Setting Forgive Time"},
      {4099, 6, "4099: Change Delayed", "Error Setting Reset Time"},
      {8000, 9, "8000: Reconfigure Graph", "Error Setting Log Mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.line, FormatErrorLine(c.code));
    EXPECT_EQ(c.title, ErrorTitle(c.context));
  }
}

TEST(Catalogue, NoTextBeginsWithUnknownAndEveryLineFits) {
  size_t longest = 0;
  for (const CatalogueEntry& entry : ErrorCatalogue()) {
    // rfind from position 0 can match only at the start, so this asks whether the text has the
    // prefix that would make FormatErrorLine leave out the number.
    EXPECT_NE(0, std::string(entry.text).rfind("Unknown", 0)) << entry.code;
    longest = std::max(longest, std::string(entry.text).size());
    EXPECT_LE(FormatErrorLine(entry.code).size(), kMaxErrorLine);
  }
  EXPECT_EQ(57u, longest);
  // The widest code there is: eleven characters with its sign, well past the minimum width of
  // four.
  EXPECT_EQ(FormatErrorLine(INT32_MIN), "-2147483648: Unexpected Problem");
}

}  // namespace
}  // namespace gravelock::console
