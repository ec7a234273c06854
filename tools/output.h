// Where the console tools write their lines: standard output in the
// programs, a string in tests. The tools' one print rule lives here too.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace gravelock::tools {

class Output {
 public:
  virtual ~Output() = default;
  // Writes the bytes exactly as given.
  virtual void Write(std::string_view bytes) = 0;
};

// Collects everything written (tests).
class StringOutput : public Output {
 public:
  void Write(std::string_view bytes) override { text_.append(bytes); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes to a stdio stream. On a terminal it flushes after every write, so
// that a line is on the screen before the tool waits for the service's
// next reply; into a file or a pipe the stream's buffer gathers the lines
// (a report of 500 accounts in a few writes, not 500), flushed when it is
// full and at the end.
class FileOutput : public Output {
 public:
  explicit FileOutput(std::FILE* file);
  ~FileOutput() override;
  void Write(std::string_view bytes) override;

 private:
  std::FILE* file_;
  bool flushEachWrite_;
};

// The tools' print rule: every text is followed by a newline, so a text
// that ends in a newline of its own is followed by an empty line.
void PrintLine(Output& out, std::string_view text);
// A text written exactly as it is (the "as is" report lines, and the few
// texts that are written without a newline).
void PrintAsIs(Output& out, std::string_view text);

// printf-style formatting into a std::string (no truncation).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gravelock::tools
