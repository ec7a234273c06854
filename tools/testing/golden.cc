// Golden file access for the tools' tests.
#include "tools/testing/golden.h"

#include <fstream>
#include <sstream>

namespace gravelock::tools::testing {

std::string GoldenPath(const std::string& name) {
  return std::string(GRAVELOCK_SOURCE_DIR) + "/tools/testdata/" + name;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadGolden(const std::string& name) {
  std::ifstream in(GoldenPath(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool MatchesGolden(const std::string& text, const std::string& name) {
  if (text == ReadGolden(name)) return true;
  // The text that differed is kept for comparison with the golden file.
  std::ofstream out("/tmp/" + name + ".actual", std::ios::binary);
  out << text;
  return false;
}

std::string Substitute(std::string text, const std::string& placeholder, const std::string& value) {
  // The search resumes behind the inserted value, so a value containing the placeholder is not
  // replaced again. The placeholder must not be empty.
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

}  // namespace gravelock::tools::testing
