// The activity log: formatting, the file and standard-output writes, the
// opening of fixed and dated files and the daily roll-over.
#include "service/activity_log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/beep.h"
#include "platform/file.h"

namespace gravelock::service {

uint32_t PlatformLogFileOpener::Open(const std::string& path, int* fd) {
  return platform::OpenForAppend(path, platform::ShareMode::kDenyWrite, fd);
}

uint32_t BuildLogPath(bool dated, const char* location, platform::LocalDate date,
                      std::string* out) {
  const size_t len = std::strlen(location);
  if (len == 0) return ERROR_FILENAME_EXCED_RANGE;
  std::string path(location, len);
  if (dated) {
    if (path.back() != '/') path.push_back('/');
    char name[32];
    std::snprintf(name, sizeof name, "%d%02d%02d.Log", date.year, date.month, date.day);
    path += name;
  }
  // A path that does not fit is refused rather than cut, so the log never
  // goes to a file other than the one asked for.
  if (path.size() > kMaxLogPath) return ERROR_FILENAME_EXCED_RANGE;
  *out = std::move(path);
  return 0;
}

ActivityLog::ActivityLog(platform::Clock& clock, LogFileOpener& opener, int stdoutFd)
    : clock_(clock), opener_(opener), stdoutFd_(stdoutFd) {}

ActivityLog::~ActivityLog() { Close(); }

void ActivityLog::Configure(bool datedLogs, const char* location) {
  dated_ = datedLogs;
  location_ = location;
}

bool ActivityLog::Unheard() const { return fd_ < 0 && stdoutFd_ < 0 && echo_ == nullptr; }

void ActivityLog::WriteLogLine(std::string_view message) {
  if (Unheard()) {
    lastLogLineTime_ = clock_.Now();
    return;
  }
  WriteLine(message, nullptr, {});
}

void ActivityLog::WriteLine(std::string_view message, const char* format,
                            const LogSubject& subject) {
  const uint32_t now = clock_.Now();
  lastLogLineTime_ = now;
  char line[kMaxLogLine + 1];
  char stamp[platform::kLogStampLength + 1];
  platform::FormatLogStamp(now, stamp);
  std::memcpy(line, stamp, platform::kLogStampLength);
  const size_t textLength = message.size() < kMaxMessageLength ? message.size() : kMaxMessageLength;
  std::memcpy(line + platform::kLogStampLength, message.data(), textLength);
  size_t length = platform::kLogStampLength + textLength;

  LogSubject withFields = subject;
  withFields.fields = fields_;
  withFields.fieldCount = fieldCount_;
  const bool echoed = echo_ != nullptr &&
                      echo_->Echo(std::string_view(line + platform::kLogStampLength, textLength),
                                  format, withFields);
  if (!echoed && stdoutFd_ >= 0) {
    // Never wait for standard output: a reader that is not keeping up loses
    // the line there; the file keeps it.
    line[length] = '\n';
    pollfd p{stdoutFd_, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 1 && (p.revents & POLLOUT) != 0) {
      [[maybe_unused]] ssize_t n;
      do {
        n = write(stdoutFd_, line, length + 1);
      } while (n < 0 && errno == EINTR);
    }
  }

  line[length++] = '\r';
  line[length++] = '\n';
  if (fd_ >= 0) WriteToFile(now, line, length);
}

void ActivityLog::WriteToFile(uint32_t now, const char* line, size_t length) {
  // After a failed write the lines go one at a time again, so the note of
  // the lost lines comes right before the next line that is kept.
  if (batchDepth_ > 0 && lostLines_ == 0) {
    Keep(now, line, length);
    return;
  }
  Flush();
  WriteNow(now, line, length);
}

void ActivityLog::Keep(uint32_t now, const char* line, size_t length) {
  if (keptLines_ == kBatchLines || keptBytes_ + length > kBatchBytes) Flush();
  std::memcpy(kept_ + keptBytes_, line, length);
  keptBytes_ += length;
  keptEnds_[keptLines_] = static_cast<uint16_t>(keptBytes_);
  keptTimes_[keptLines_] = now;
  ++keptLines_;
}

void ActivityLog::Flush() {
  if (keptLines_ == 0) return;
  const size_t lines = keptLines_;
  keptLines_ = 0;
  keptBytes_ = 0;
  if (fd_ >= 0 && lostLines_ == 0 &&
      platform::AppendWhole(fd_, kept_, keptEnds_[lines - 1], &torn_) == 0) {
    return;
  }
  // The whole did not fit (a full disk): each line that still does is kept.
  size_t start = 0;
  for (size_t i = 0; i < lines; ++i) {
    WriteNow(keptTimes_[i], kept_ + start, keptEnds_[i] - start);
    start = keptEnds_[i];
  }
}

void ActivityLog::WriteNow(uint32_t now, const char* line, size_t length) {
  if (fd_ < 0) return;
  // After lines were lost (a full disk), the first line that can be
  // written again says how many; a torn line is cut off or ended first, so
  // it never runs into the next one.
  if (lostLines_ != 0) {
    char note[kMaxLogLine + 1];
    char stamp[platform::kLogStampLength + 1];
    platform::FormatLogStamp(now, stamp);
    std::memcpy(note, stamp, platform::kLogStampLength);
    int n = std::snprintf(note + platform::kLogStampLength, sizeof note - platform::kLogStampLength,
                          "%u Log Lines Could Not Be Written\r\n", lostLines_);
    const size_t noteLength = platform::kLogStampLength + static_cast<size_t>(n > 0 ? n : 0);
    if (platform::AppendWhole(fd_, note, noteLength, &torn_) != 0) {
      ++lostLines_;
      platform::Beep(880, 100);
      return;
    }
    lostLines_ = 0;
  }
  if (platform::AppendWhole(fd_, line, length, &torn_) != 0) {
    ++lostLines_;
    platform::Beep(880, 100);
  }
}

void ActivityLog::WriteLogLinef(const char* format, ...) {
  if (Unheard()) {
    lastLogLineTime_ = clock_.Now();
    return;
  }
  char message[kMaxMessageLength + 1];
  va_list args;
  va_start(args, format);
  const LogSubject subject = echo_ != nullptr ? LogSubjectOf(format, args) : LogSubject{};
  int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) > kMaxMessageLength) n = kMaxMessageLength;
  WriteLine(std::string_view(message, static_cast<size_t>(n)), format, subject);
}

uint32_t ActivityLog::OpenLogFile() {
  const platform::LocalDate today = platform::ToLocalDate(clock_.Now());
  std::string path;
  uint32_t rc = BuildLogPath(dated_, location_.c_str(), today, &path);
  if (rc != 0) return rc;
  attemptedPath_ = path;
  int fd = -1;
  rc = opener_.Open(path, &fd);
  if (rc != 0) return rc;
  fd_ = fd;
  path_ = std::move(path);
  // The day of the file just opened, from the same reading of the clock
  // that named it: a second reading could already be past midnight.
  logDay_ = today.day;
  return 0;
}

uint32_t ActivityLog::Reopen() {
  Flush();  // the lines before belong to the old file
  const int oldFd = fd_;
  std::string oldPath = path_;
  // The file may still be the same one (nothing was rotated): its lock is
  // this process's own and must not refuse the new open.
  platform::ReleaseShareLock(oldFd);
  const uint32_t rc = OpenLogFile();
  if (rc == 0) {
    platform::CloseFile(oldFd);
    // Whatever was torn or lost belonged to the old file.
    torn_ = false;
    WriteLogLine("Log File Reopened");
    return 0;
  }
  platform::RetakeShareLock(oldFd);
  fd_ = oldFd;
  path_ = std::move(oldPath);
  WriteLogLinef("Unable To Reopen Log File: %s",
                platform::DescribeOpenFailure(attemptedPath_, rc).c_str());
  return rc;
}

void ActivityLog::RollOver() {
  const platform::LocalDate today = platform::ToLocalDate(clock_.Now());
  if (today.day == logDay_) return;
  Flush();
  const int oldFd = fd_;
  std::string oldPath = path_;
  if (OpenLogFile() == 0) {
    platform::CloseFile(oldFd);
    torn_ = false;                         // a torn end belonged to the old file
    WriteLogLine("New Log File Created");  // logDay is the new file's day
  } else {
    fd_ = oldFd;
    path_ = std::move(oldPath);
    WriteLogLine("Unable To Open New Log File");
  }
}

void ActivityLog::Close() {
  Flush();
  platform::CloseFile(fd_);
  fd_ = -1;
}

}  // namespace gravelock::service
