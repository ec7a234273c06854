// Capture files: GraphCapture records back to back, no header, the first
// record's magic and version naming the file. Appending (the capture
// command) and reading (the capture viewer). Plain C++, OS/2 codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/graph/graph_capture.h"

namespace gravelock::console {

// Whether a decoded record may be drawn: divisions 1..60, sample count
// 1..divisions, graph time 1..120, and a maximum that is a whole number
// from 0 to 2^32 - 1. A record outside these is refused like one of an
// unknown version, never drawn as it is.
bool CaptureWithinLimits(const GraphCapture& capture);

enum class AppendResult {
  kAppended,
  kOpenFailed,     // *code: the open's code; nothing was changed
  kNotCompatible,  // an existing file that is not a version-1 capture file
  kWriteFailed,    // *code: the write's code; the earlier records are kept
};

// Appends one record to path: a new file is created; an existing one must
// begin with a whole record with the magic and version 1 (so an empty or
// short file is refused), else it is left unchanged. The file is held
// deny-write from the open to the close, so two captures cannot
// interleave.
AppendResult AppendCapture(const std::string& path, const GraphCapture& capture, uint32_t* code);

// One open capture file, read-only and deny-none, as a viewer holds it.
class CaptureFile {
 public:
  enum class OpenResult {
    kOpened,
    kOpenFailed,     // *code: the open's or the read's code
    kNotGraphFile,   // the first four bytes are not "GRVK"
    kNotCompatible,  // version other than 1, or the first record out of limits
  };

  CaptureFile() = default;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile() { Close(); }

  // Opens an existing file and reads its first record into capture().
  OpenResult Open(const std::string& path, uint32_t* code);
  void Close();
  bool open() const { return fd_ >= 0; }

  // Whole records in the file (a partial tail is not counted).
  uint32_t recordCount() const { return recordCount_; }
  // 1-based number of the record in capture().
  uint32_t currentRecord() const { return currentRecord_; }
  const GraphCapture& capture() const { return capture_; }

  // Reads record number (1-based) into capture(). 0, or a code with the
  // record on display unchanged: the read's code, 38 (end of file) past
  // the last whole record, 13 (invalid data) for a record with a wrong
  // magic, version or limits.
  [[nodiscard]] uint32_t Show(uint32_t number);

  // The lines of the Graph File Contents list, one per record in file
  // order, a partial last record included: the server name at column 0,
  // the 24-character capture time at column 13, the line ending after it.
  [[nodiscard]] uint32_t ContentsLines(std::vector<std::string>* lines) const;

 private:
  int fd_ = -1;
  uint32_t recordCount_ = 0;
  uint32_t currentRecord_ = 0;
  GraphCapture capture_;
};

// One line of the contents list for a record.
std::string ContentsLine(const GraphCapture& capture);

}  // namespace gravelock::console
