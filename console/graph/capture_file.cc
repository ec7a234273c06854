// Appending to and reading capture files.
#include "console/graph/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/time_text.h"

namespace gravelock::console {
namespace {

constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
// The name field of a contents line is this wide, so the time starts at column 13 whatever the
// name's length.
constexpr size_t kContentsTimeColumn = 13;

// Reads exactly size bytes at offset; 0, the read's code, or 38 when the
// file ends first (*got: how many bytes came).
uint32_t ReadAt(int fd, uint8_t* buf, size_t size, off_t offset, size_t* got) {
  // pread may return less than asked, so the loop goes on until the buffer is full or the file
  // ends. It leaves the descriptor's own position alone, so callers can read in any order. With
  // 100 bytes left and 596 wanted, the result is 38 and *got is 100.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got != nullptr) *got = done;
      return platform::FromErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (got != nullptr) *got = done;
  return done == size ? platform::NO_ERROR : ERROR_HANDLE_EOF;
}

// A first record that names a capture file of this version.
bool IsVersionOneRecord(const uint8_t* data, size_t size, GraphCapture* capture) {
  return DecodeGraphCapture(data, size, capture) && capture->formatVersion == kCaptureFileVersion;
}

}  // namespace

bool CaptureWithinLimits(const GraphCapture& c) {
  if (c.graphDivisions < 1 || c.graphDivisions > kMaxGraphDivisions) return false;
  if (c.sampleCount < 1 || c.sampleCount > c.graphDivisions) return false;
  if (c.graphTime < static_cast<int32_t>(kMinGraphTime) ||
      c.graphTime > static_cast<int32_t>(kMaxGraphTime)) {
    return false;
  }
  const double m = c.sampleMax;
  // The finite test refuses NaN and infinity; comparing with floor refuses fractions, as 2.5
  // differs from 2.
  return std::isfinite(m) && m >= 0 && m <= 4294967295.0 && m == std::floor(m);
}

AppendResult AppendCapture(const std::string& path, const GraphCapture& capture, uint32_t* code) {
  *code = platform::NO_ERROR;
  struct stat st {};
  // Existence must be asked before the open, because the open creates a missing file. Afterwards a
  // new file and an existing empty one would look alike, yet only the new one may be written.
  const bool existed = lstat(path.c_str(), &st) == 0;
  int fd = -1;
  uint32_t rc = platform::OpenForAppend(path, platform::ShareMode::kDenyWrite, &fd);
  if (rc != platform::NO_ERROR) {
    *code = rc;
    return AppendResult::kOpenFailed;
  }
  if (existed) {
    uint8_t first[kGraphCaptureSize];
    size_t got = 0;
    GraphCapture head;
    rc = ReadAt(fd, first, sizeof first, 0, &got);
    // Any failure to read a whole first record counts as not compatible, and *code stays 0.
    // Drawing limits are not checked here, unlike in CaptureFile::Open.
    if (rc != platform::NO_ERROR || !IsVersionOneRecord(first, got, &head)) {
      platform::CloseFile(fd);
      return AppendResult::kNotCompatible;
    }
  }
  const GraphCaptureBytes bytes = EncodeGraphCapture(capture);
  bool torn = false;
  rc = platform::AppendWhole(fd, bytes.data(), bytes.size(), &torn);
  platform::CloseFile(fd);
  if (rc != platform::NO_ERROR) {
    *code = rc;
    return AppendResult::kWriteFailed;
  }
  return AppendResult::kAppended;
}

CaptureFile::OpenResult CaptureFile::Open(const std::string& path, uint32_t* code) {
  // Closing first lets one object open several files in turn. The members are set only after every
  // check has passed, so a refused file leaves the object closed.
  Close();
  *code = platform::NO_ERROR;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *code = platform::FromErrno(errno);
    return OpenResult::kOpenFailed;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *code = platform::FromErrno(errno);
    close(fd);
    return OpenResult::kOpenFailed;
  }
  uint8_t first[kGraphCaptureSize];
  size_t got = 0;
  const uint32_t rc = ReadAt(fd, first, sizeof first, 0, &got);
  // Reaching the end early is no read failure here: the bytes that came decide between the two
  // refusals below.
  if (rc != platform::NO_ERROR && rc != ERROR_HANDLE_EOF) {
    *code = rc;
    close(fd);
    return OpenResult::kOpenFailed;
  }
  // The length test comes first so that memcmp never looks at bytes that were not read. A file
  // holding just "GRVK" passes here and is refused below as not compatible.
  if (got < 4 || std::memcmp(first, "GRVK", 4) != 0) {
    close(fd);
    return OpenResult::kNotGraphFile;
  }
  GraphCapture head;
  if (!IsVersionOneRecord(first, got, &head) || !CaptureWithinLimits(head)) {
    close(fd);
    return OpenResult::kNotCompatible;
  }
  fd_ = fd;
  // The division drops a partial tail: 1200 bytes of 596-byte records give 2. The count is fixed
  // at opening, so records appended later are out of Show's reach until the file is opened again.
  recordCount_ = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(st.st_size) / kGraphCaptureSize, UINT32_MAX));
  currentRecord_ = 1;
  capture_ = head;
  return OpenResult::kOpened;
}

// May be called repeatedly. capture_ keeps the last record read, so it says nothing about whether
// a file is open.
void CaptureFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  recordCount_ = 0;
  currentRecord_ = 0;
}

uint32_t CaptureFile::Show(uint32_t number) {
  if (fd_ < 0) return platform::ERROR_INVALID_HANDLE;
  if (number < 1 || number > recordCount_) return ERROR_HANDLE_EOF;
  uint8_t buf[kGraphCaptureSize];
  const uint32_t rc = ReadAt(fd_, buf, sizeof buf,
                             static_cast<off_t>(number - 1) * static_cast<off_t>(kGraphCaptureSize),
                             nullptr);
  if (rc != platform::NO_ERROR) return rc;
  // Decoding goes into a local record, and capture_ changes only once all checks pass; that keeps
  // the display intact on failure.
  GraphCapture c;
  if (!IsVersionOneRecord(buf, sizeof buf, &c) || !CaptureWithinLimits(c)) {
    return ERROR_INVALID_DATA;
  }
  capture_ = c;
  currentRecord_ = number;
  return platform::NO_ERROR;
}

std::string ContentsLine(const GraphCapture& capture) {
  std::string line(kContentsTimeColumn, ' ');
  const std::string_view name = capture.ServerName();
  // Equal lengths are exchanged, so the field keeps its 13 characters. A name of 3 leaves 10
  // blanks; one of 13 or more runs straight into the time.
  line.replace(0, std::min(name.size(), kContentsTimeColumn), name.substr(0, kContentsTimeColumn));
  char when[platform::kDateTextLength + 1];
  platform::FormatDateText(static_cast<uint32_t>(capture.captureTime), when);
  line += when;
  return line;
}

// Walks the file by its own offset until a read comes up short, without using recordCount_ or
// touching capture_, so the record on display stays put.
uint32_t CaptureFile::ContentsLines(std::vector<std::string>* lines) const {
  lines->clear();
  if (fd_ < 0) return platform::ERROR_INVALID_HANDLE;
  for (off_t offset = 0;; offset += static_cast<off_t>(kGraphCaptureSize)) {
    // Zeroed for each record, because a partial tail fills only its first bytes and the rest must
    // not hold leftovers.
    uint8_t buf[kGraphCaptureSize] = {};
    size_t got = 0;
    const uint32_t rc = ReadAt(fd_, buf, sizeof buf, offset, &got);
    if (got == 0) return rc == ERROR_HANDLE_EOF ? platform::NO_ERROR : rc;
    // A partial last record is listed from the bytes it has; its magic is
    // put back so the rest decodes as zeros.
    std::memcpy(buf, "GRVK", 5);
    GraphCapture c;
    // Neither version nor limits are tested here, so a record that Show refuses with 13 can still
    // have a line.
    if (DecodeGraphCapture(buf, sizeof buf, &c)) lines->push_back(ContentsLine(c));
    if (rc != platform::NO_ERROR) return rc == ERROR_HANDLE_EOF ? platform::NO_ERROR : rc;
  }
}

}  // namespace gravelock::console
