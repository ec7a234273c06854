// The activity log: one time-stamped line per event, to the log file (CRLF,
// one write per line, or one write for the lines of a batch) and to
// standard output (LF, never stalls the service). Used only by the main
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/time_text.h"
#include "service/log_fields.h"

namespace gravelock::service {

// A line is at most 255 bytes: 20-character stamp, message, CR LF.
constexpr size_t kMaxMessageLength = 233;
constexpr size_t kMaxLogLine = 255;
// A log path (fixed file, or dated file name built from the directory) is
// at most 255 characters; a longer one is refused, never cut.
constexpr size_t kMaxLogPath = 255;

// The seam through which the log opens its files, so tests can make an
// open fail. Open follows platform::OpenForAppend (deny write to others).
class LogFileOpener {
 public:
  virtual ~LogFileOpener() = default;
  [[nodiscard]] virtual uint32_t Open(const std::string& path, int* fd) = 0;
};

class PlatformLogFileOpener final : public LogFileOpener {
 public:
  [[nodiscard]] uint32_t Open(const std::string& path, int* fd) override;
};

// Builds the log file name into out: location unchanged when !dated, else
// location + "/" (unless it ends with one) + YYYYMMDD + ".Log".
// 0, or 206 (ERROR_FILENAME_EXCED_RANGE) when it would pass kMaxLogPath or
// location is empty.
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
[[nodiscard]] uint32_t BuildLogPath(bool dated, const char* location, platform::LocalDate date,
                                    std::string* out);

// Where a line goes instead of standard output, when the service's output
// is a log that keeps fields (the systemd journal). message is the text
// after the time stamp; format the format it was made from, nullptr for a
// plain message. Returns false when the line could not be delivered; the
// log then writes it to standard output as usual.
class LogEcho {
 public:
  virtual ~LogEcho() = default;
  virtual bool Echo(std::string_view message, const char* format, const LogSubject& subject) = 0;
};

class ActivityLog {
 public:
  // stdoutFd: where the echo goes (1 in the program; a pipe or -1 in tests).
  ActivityLog(platform::Clock& clock, LogFileOpener& opener, int stdoutFd = 1);
  ~ActivityLog();
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Sends the echo of every line to echo instead of standard output;
  // nullptr goes back to standard output. The file is written either way.
  void SetEcho(LogEcho* echo) { echo_ = echo; }

  // Where the log goes; call before OpenLogFile. location is copied.
  void Configure(bool datedLogs, const char* location);

  // WriteLogLine: stamp + message (cut to kMaxMessageLength) to standard
  // output (dropped when it cannot be written at once) and, when a file is
  // open, to the file in one write; a failed file write beeps 880/100.
  // Renews lastLogLineTime. Allocates nothing. A log with no file, no
  // standard output and no echo (the replay without --log) makes no line.
  void WriteLogLine(std::string_view message);
  // printf-style convenience over WriteLogLine (fixed buffer, no heap).
  void WriteLogLinef(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // OpenLogFile: opens the file for today (dated) or the fixed file;
  // 0 or the open's code. On success logDay is the day the file was named
  // for, and the previous file (if any) is not closed here: the caller
  // decides (see RollOver).
  [[nodiscard]] uint32_t OpenLogFile();

  // SIGHUP (the logrotate convention): opens the log file afresh by its
  // name, so a file that was moved away or deleted is made again, and
  // closes the old one; logs "Log File Reopened" into the new file. When
  // the open fails the old file stays and "Unable To Reopen Log File" (with
  // the reason) is logged into it. 0 or the open's code.
  uint32_t Reopen();

  // Dated roll-over, after each audit pass: when today's day differs from
  // logDay, open the new file; on success close the old one, log "New Log
  // File Created" into the new one and take the new day; on failure keep
  // the old file and log "Unable To Open New Log File" into it.
  void RollOver();

  // Writes out the lines a batch holds (see Batch); nothing when it holds
  // none. The service calls it before it acts on what those lines led to.
  void Flush();

  void Close();

  // While one lives, the lines for the file are kept in memory and written
  // together, in one write, when the last batch ends, when the next line
  // would not fit, and at Flush (also before a reopen, a roll-over and the
  // close). Standard output and the echo still get each line at once. When
  // the write of the whole fails, the lines are written one at a time as
  // without a batch: each line is in the file whole or counted lost.
  class Batch {
   public:
    explicit Batch(ActivityLog& log) : log_(log) { ++log.batchDepth_; }
    ~Batch() {
      if (--log_.batchDepth_ == 0) log_.Flush();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    ActivityLog& log_;
  };

  // While one lives, every line written carries fields (at most
  // kMaxLineFields; a request's actor, a failure's whole source address)
  // to the echo; the one before comes back when it ends. fields must
  // outlive it.
  class ScopedFields {
   public:
    ScopedFields(ActivityLog& log, const LogField* fields, size_t count)
        : log_(log), fields_(log.fields_), count_(log.fieldCount_) {
      log.fields_ = fields;
      log.fieldCount_ = count < kMaxLineFields ? count : kMaxLineFields;
    }
    ~ScopedFields() {
      log_.fields_ = fields_;
      log_.fieldCount_ = count_;
    }
    ScopedFields(const ScopedFields&) = delete;
    ScopedFields& operator=(const ScopedFields&) = delete;

   private:
    ActivityLog& log_;
    const LogField* fields_;
    size_t count_;
  };

  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The file the last OpenLogFile tried (also when it failed).
  const std::string& attemptedPath() const { return attemptedPath_; }
  uint32_t lastLogLineTime() const { return lastLogLineTime_; }
  void set_lastLogLineTime(uint32_t t) { lastLogLineTime_ = t; }
  int logDay() const { return logDay_; }

 private:
  bool Unheard() const;  // nowhere for a line to go
  void WriteLine(std::string_view message, const char* format, const LogSubject& subject);
  void WriteToFile(uint32_t now, const char* line, size_t length);
  void WriteNow(uint32_t now, const char* line, size_t length);
  void Keep(uint32_t now, const char* line, size_t length);

  platform::Clock& clock_;
  LogFileOpener& opener_;
  int stdoutFd_;
  LogEcho* echo_ = nullptr;
  bool dated_ = false;
  std::string location_;
  std::string path_;
  std::string attemptedPath_;
  int fd_ = -1;
  // Lines that could not be written to the file since the last line that
  // could (each is still on standard output); the next line written is
  // preceded by "%u Log Lines Could Not Be Written".
  uint32_t lostLines_ = 0;
  bool torn_ = false;  // a piece of a line that could not be cut off ends the file
  int logDay_ = 0;
  uint32_t lastLogLineTime_ = 0;
  const LogField* fields_ = nullptr;  // ScopedFields
  size_t fieldCount_ = 0;
  // The lines a batch holds: their bytes, and each one's end and time.
  static constexpr size_t kBatchBytes = 16384;
  static constexpr size_t kBatchLines = kBatchBytes / (platform::kLogStampLength + 2);
  int batchDepth_ = 0;
  size_t keptLines_ = 0;
  size_t keptBytes_ = 0;
  char kept_[kBatchBytes];
  uint16_t keptEnds_[kBatchLines];
  uint32_t keptTimes_[kBatchLines];
};

}  // namespace gravelock::service
