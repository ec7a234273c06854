// Golden files of the tools' tests: exact expected output kept under
// tools/testdata/, compared byte for byte.
#pragma once

#include <string>

namespace gravelock::tools::testing {

// The whole content of tools/testdata/<name>; empty when missing.
std::string ReadGolden(const std::string& name);

// The full path of tools/testdata/<name>.
std::string GoldenPath(const std::string& name);

// True when text equals the golden file's content; otherwise writes text
// to /tmp/<name>.actual for a look at the difference.
bool MatchesGolden(const std::string& text, const std::string& name);

// Every occurrence of placeholder in text replaced by value.
std::string Substitute(std::string text, const std::string& placeholder, const std::string& value);

}  // namespace gravelock::tools::testing
