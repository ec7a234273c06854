// Output sinks of the console tools and their print rule.
#include "tools/output.h"

#include <unistd.h>

#include <cstdarg>
#include <vector>

namespace gravelock::tools {

// Asks isatty once, so the stream must be open and keep its destination from here on.
FileOutput::FileOutput(std::FILE* file) : file_(file), flushEachWrite_(isatty(fileno(file)) == 1) {}

// Flushes without closing: the stream stays the caller's and must outlive this object.
FileOutput::~FileOutput() { std::fflush(file_); }

void FileOutput::Write(std::string_view bytes) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file_);
  if (flushEachWrite_) std::fflush(file_);
}

void PrintLine(Output& out, std::string_view text) {
  // Joining text and newline first makes one Write, so a terminal gets one flush per line.
  std::string line(text);
  line.push_back('\n');
  out.Write(line);
}

void PrintAsIs(Output& out, std::string_view text) { out.Write(text); }

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring uses up a va_list, so it takes the copy and args stays fresh for the second pass.
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string result;
  // An encoding error (negative) or empty text (0) returns an empty string.
  if (needed > 0) {
    // One extra for the terminator: "abc" needs 3, the buffer holds 4, the result takes 3.
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    result.assign(buffer.data(), static_cast<size_t>(needed));
  }
  va_end(args);
  return result;
}

}  // namespace gravelock::tools
