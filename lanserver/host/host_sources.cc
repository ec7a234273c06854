// The journal and text-log sources of sshd's messages (see host_sources.h).
#include "lanserver/host/host_sources.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "lanserver/host/auth_log.h"
#include "lanserver/lanserver.h"

namespace gravelock::lanserver {
namespace {

constexpr size_t kChunk = 65536;
// Reads NewsWaiting makes at most before it says there may be news.
constexpr int kPeekRounds = 16;

class TextLogSource final : public AuthSource {
 public:
  explicit TextLogSource(std::string path) : path_(std::move(path)) {
    const size_t slash = path_.rfind('/');
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
  }
  ~TextLogSource() override {
    if (fd_ >= 0) close(fd_);
    if (inotify_ >= 0) close(inotify_);
  }

  uint32_t Open(std::string* message) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
      if (message) *message = "cannot watch " + path_ + ": " + std::strerror(errno);
      return NERR_InternalError;
    }
    if (inotify_add_watch(inotify_, dir_.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
      if (message) *message = "cannot watch " + dir_ + ": " + std::strerror(errno);
      return NERR_InternalError;
    }
    // Start at the end of a file that is there now.
    if (OpenCurrent()) offset_ = FileSize(fd_);
    return NERR_Success;
  }

  uint32_t Read(size_t max, const EventTaker& take, bool* more) override {
    *more = false;
    DrainInotify();
    size_t taken = 0;
    for (int round = 0; round < 4; ++round) {
      if (fd_ < 0 && !OpenCurrent()) return NERR_Success;
      ReadOn(max, take, &taken, more);
      if (*more) return NERR_Success;
      // At the end of what we hold: has the name moved on to a new file,
      // or was this one cut short?
      struct stat st {};
      if (stat(path_.c_str(), &st) != 0) return NERR_Success;  // rotated away, not back yet
      if (st.st_ino != ino_ || st.st_dev != dev_) {
        close(fd_);
        fd_ = -1;
        partial_.clear();
        skipping_ = false;
        continue;  // the new file is read from its start
      }
      if (static_cast<uint64_t>(st.st_size) < offset_) {
        offset_ = 0;
        peeked_ = 0;
        partial_.clear();
        skipping_ = false;
        continue;
      }
      return NERR_Success;
    }
    return NERR_Success;
  }

  int fd() override { return inotify_; }
  uint64_t passedOver() const override { return passedOver_; }

  // Other programs' lines (cron, sudo, su in auth.log) and other files
  // made in the directory are nothing for us. The lines after the place
  // read are looked at, not taken: a line of sshd's that would make an
  // event says yes, and the lines before it are remembered as looked at,
  // so a steady stream of others' lines is looked at once.
  bool NewsWaiting() override {
    DrainInotify();
    struct stat st {};
    if (fd_ < 0) return stat(path_.c_str(), &st) == 0;  // none yet: has one come?
    if (skipping_ || !partial_.empty()) return true;
    if (stat(path_.c_str(), &st) == 0 && (st.st_ino != ino_ || st.st_dev != dev_)) return true;
    const uint64_t size = FileSize(fd_);
    if (size < offset_) return true;  // cut short: read again from its start
    uint64_t from = std::max(peeked_, offset_);
    for (int round = 0; round < kPeekRounds && from < size; ++round) {
      const ssize_t n = pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(from));
      if (n <= 0) return true;
      const std::string_view chunk(buf_.data(), static_cast<size_t>(n));
      size_t pos = 0;
      for (size_t nl; (nl = chunk.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
        if (MakesEvent(chunk.substr(pos, nl - pos))) return true;
      }
      from += pos;
      peeked_ = from;
      if (pos < chunk.size()) {
        // A line longer than a whole read is left to Read's rules; the
        // unfinished last line is looked at once its end is written.
        if (pos == 0 && chunk.size() == buf_.size()) return true;
        if (from + (chunk.size() - pos) >= size) return false;
      }
    }
    return from < size;
  }
  std::string Describe() const override { return "text log " + path_; }

  std::string Place() override {
    if (fd_ < 0) return "file none";
    return "file " + std::to_string(static_cast<uint64_t>(dev_)) + " " +
           std::to_string(static_cast<uint64_t>(ino_)) + " " + std::to_string(offset_);
  }
  uint32_t Resume(const std::string& place) override {
    std::istringstream in(place);
    std::string kind, first;
    in >> kind >> first;
    if (kind != "file") return NERR_InvalidParameter;
    // No file when the place was taken: whatever is there now is new.
    if (first == "none" && in.eof()) {
      if (fd_ >= 0) offset_ = 0;
      peeked_ = 0;
      partial_.clear();
      skipping_ = false;
      return NERR_Success;
    }
    uint64_t dev = 0, ino = 0, offset = 0;
    std::istringstream numbers(first);
    numbers >> dev;
    if (numbers.fail() || !(in >> ino >> offset)) return NERR_InvalidParameter;
    partial_.clear();
    skipping_ = false;
    peeked_ = 0;
    if (fd_ < 0) return NERR_Success;  // read from the start once it appears
    const bool same = static_cast<uint64_t>(dev_) == dev && static_cast<uint64_t>(ino_) == ino;
    offset_ = same && offset <= FileSize(fd_) ? offset : 0;
    return NERR_Success;
  }

 private:
  static uint64_t FileSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  bool OpenCurrent() {
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    ino_ = st.st_ino;
    dev_ = st.st_dev;
    offset_ = 0;
    peeked_ = 0;
    if (fileWatch_ >= 0) inotify_rm_watch(inotify_, fileWatch_);
    fileWatch_ = inotify_add_watch(inotify_, path_.c_str(), IN_MODIFY);
    return true;
  }

  void DrainInotify() {
    alignas(struct inotify_event) char buf[4096];
    while (read(inotify_, buf, sizeof buf) > 0) {
    }
  }

  // Reads complete lines from offset_ until max messages are read, take
  // refuses one, or the file ends. Lines are parsed in the read buffer;
  // only a line that straddles two reads is copied (partial_). offset_
  // only ever passes whole lines.
  void ReadOn(size_t max, const EventTaker& take, size_t* taken, bool* more) {
    for (;;) {
      const ssize_t n =
          pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(offset_ + partial_.size()));
      if (n <= 0) return;
      const char* const buf = buf_.data();
      size_t pos = 0;
      while (pos < static_cast<size_t>(n)) {
        const void* nl = std::memchr(buf + pos, '\n', static_cast<size_t>(n) - pos);
        if (nl == nullptr) {
          KeepPartial(buf + pos, static_cast<size_t>(n) - pos);
          break;
        }
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf);
        if (skipping_) {
          skipping_ = false;
          ++passedOver_;
          offset_ += end - pos + 1;
        } else {
          std::string_view line(buf + pos, end - pos);
          if (!partial_.empty()) {
            partial_.append(line);
            line = partial_;
          }
          switch (TakeLine(line, take)) {
            case Line::kRefused:
              partial_.clear();
              *more = true;
              return;
            case Line::kMessage:
              ++*taken;
              break;
            case Line::kOther:
              break;
          }
          offset_ += line.size() + 1;
          partial_.clear();
        }
        pos = end + 1;
        if (*taken >= max) {
          *more = true;
          return;
        }
      }
    }
  }

  // The start of a line whose end is not read yet.
  void KeepPartial(const char* data, size_t size) {
    if (!skipping_) partial_.append(data, size);
    if (partial_.size() > kMaxLogLine) {
      // Too long to be sshd's: pass it over up to its end.
      offset_ += partial_.size();
      partial_.clear();
      skipping_ = true;
    } else if (skipping_) {
      offset_ += size;
    }
  }

  static bool MakesEvent(std::string_view line) {
    std::string_view message;
    return line.size() <= kMaxLogLine && SshdMessageOfLine(line, &message) &&
           ParseSshdMessage(message).kind != AuthKind::kNone;
  }

  enum class Line { kOther, kMessage, kRefused };
  Line TakeLine(std::string_view line, const EventTaker& take) {
    if (line.size() > kMaxLogLine) {
      ++passedOver_;
      return Line::kOther;
    }
    std::string_view message;
    if (!SshdMessageOfLine(line, &message)) return Line::kOther;
    const AuthEvent e = ParseSshdMessage(message);
    if (e.kind != AuthKind::kNone && !take(e)) return Line::kRefused;
    return Line::kMessage;
  }

  std::string path_;
  std::string dir_;
  int inotify_ = -1;
  int fileWatch_ = -1;
  int fd_ = -1;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  uint64_t offset_ = 0;  // start of the first line not yet taken
  uint64_t peeked_ = 0;  // lines from offset_ to here make no event
  std::string partial_;  // bytes after offset_ read so far, no newline yet
  std::vector<char> buf_ = std::vector<char>(kChunk);  // what one read gives
  bool skipping_ = false;                              // inside an over-long line
  uint64_t passedOver_ = 0;
};

class JournalSource final : public AuthSource {
 public:
  ~JournalSource() override {
    if (j_ != nullptr) sd_journal_close(j_);
  }

  uint32_t Open(const std::string& directory, std::string* message) {
    directory_ = directory;
    const int rc = directory.empty()
                       ? sd_journal_open(&j_, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM)
                       : sd_journal_open_directory(&j_, directory.c_str(), 0);
    if (rc < 0) {
      j_ = nullptr;
      if (message) *message = "cannot open the journal " + directory + ": " + std::strerror(-rc);
      return NERR_InternalError;
    }
    // Trusted fields only: journald sets them from the sender's process.
    if (sd_journal_add_match(j_, "_UID=0", 0) < 0 ||
        sd_journal_add_match(j_, "_COMM=sshd", 0) < 0 ||
        sd_journal_add_match(j_, "_COMM=sshd-session", 0) < 0 || sd_journal_seek_tail(j_) < 0) {
      if (message) *message = "cannot read the journal";
      return NERR_InternalError;
    }
    // Positioned on the newest entry, so the first next() gives a new one.
    // With no entry of root's sshd yet, at the head instead: from the tail
    // sd-journal's next() goes to the newest entry there is by then, and
    // every earlier one of the same burst would be passed over.
    const int newest = sd_journal_previous(j_);
    if (newest < 0 || (newest == 0 && sd_journal_seek_head(j_) < 0)) {
      if (message) *message = "cannot read the journal";
      return NERR_InternalError;
    }
    fd_ = sd_journal_get_fd(j_);
    return NERR_Success;
  }

  uint32_t Read(size_t max, const EventTaker& take, bool* more) override {
    *more = false;
    if (fd_ >= 0) sd_journal_process(j_);
    size_t taken = 0;
    if (unread_ && max > 0) {
      const Took t = TakeCurrent(take);
      if (t == Took::kRefused) {
        *more = true;
        return NERR_Success;
      }
      unread_ = false;
      taken += t == Took::kMessage;
    }
    const std::string before = Place();
    for (;;) {
      if (taken >= max) {
        *more = true;
        return NERR_Success;
      }
      const int rc = sd_journal_next(j_);
      if (rc < 0) return NERR_InternalError;
      if (rc == 0) return NERR_Success;
      const Took t = TakeCurrent(take);
      if (t == Took::kRefused) {
        StepBack(before);
        *more = true;
        return NERR_Success;
      }
      taken += t == Took::kMessage;
    }
  }

  int fd() override { return fd_; }
  // Every program's entry makes the journal's descriptor readable; only
  // one under the match (root's sshd) is news. The one found is stepped
  // back over, as a refused one is, so the next Read starts with it.
  bool NewsWaiting() override {
    if (fd_ >= 0) sd_journal_process(j_);
    if (unread_) return true;
    const std::string before = Place();
    const int rc = sd_journal_next(j_);
    if (rc == 0) return false;
    if (rc > 0) StepBack(before);
    return true;
  }
  std::string Describe() const override {
    return directory_.empty() ? "the system journal" : "the journal in " + directory_;
  }

  // The cursor of the entry last read (or, before any, the newest at
  // open).
  std::string Place() override {
    if (unread_) return resumedPlace_;
    char* cursor = nullptr;
    if (sd_journal_get_cursor(j_, &cursor) < 0 || cursor == nullptr) return "journal";
    std::string place = std::string("journal ") + cursor;
    free(cursor);
    return place;
  }
  uint32_t Resume(const std::string& place) override {
    if (place.rfind("journal", 0) != 0) return NERR_InvalidParameter;
    unread_ = false;
    if (place.size() <= 8) {
      // No entry read when the place was taken: everything now is new.
      if (sd_journal_seek_head(j_) < 0) return NERR_InternalError;
      return NERR_Success;
    }
    const std::string cursor = place.substr(8);
    if (sd_journal_seek_cursor(j_, cursor.c_str()) < 0) return NERR_InvalidParameter;
    // On the cursor's entry, so the next read gives the one after it. An
    // entry that is not there under the match (vacuumed away) leaves the
    // closest one after it: that one is new, and the next read takes it
    // first. (Stepping back from it would find nothing when it is the
    // oldest entry left, and it would be passed over.)
    const int rc = sd_journal_next(j_);
    if (rc < 0) return NERR_InternalError;
    if (rc > 0 && sd_journal_test_cursor(j_, cursor.c_str()) <= 0) {
      unread_ = true;
      resumedPlace_ = place;
    }
    return NERR_Success;
  }

 private:
  // Parses the current entry's message when it is root's sshd's and hands
  // its event to take. The match says so already; the fields are read
  // again so nothing else is ever taken, whatever the match engine does.
  // Each field is looked at where sd-journal holds it, before the next is
  // read.
  enum class Took { kOther, kMessage, kRefused };
  Took TakeCurrent(const EventTaker& take) {
    if (Field("_UID") != "0") return Took::kOther;
    const std::string_view comm = Field("_COMM");
    if (comm != "sshd" && comm != "sshd-session") return Took::kOther;
    const std::string_view text = Field("MESSAGE");
    if (text.empty()) return Took::kOther;
    const AuthEvent e = ParseSshdMessage(text);
    if (e.kind != AuthKind::kNone && !take(e)) return Took::kRefused;
    return Took::kMessage;
  }

  // Back on the entry before the current one, so the next read starts
  // with the current one; with none before it, the current one is marked
  // to be read first (before: the place before it was reached).
  void StepBack(const std::string& before) {
    if (sd_journal_previous(j_) <= 0) {
      unread_ = true;
      resumedPlace_ = before;
    }
  }

  // A field's value, valid until the next field is read.
  std::string_view Field(const char* name) {
    const void* data = nullptr;
    size_t size = 0;
    if (sd_journal_get_data(j_, name, &data, &size) < 0) return {};
    std::string_view field(static_cast<const char*>(data), size);
    const size_t eq = field.find('=');
    return eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
  }

  sd_journal* j_ = nullptr;
  int fd_ = -1;
  bool unread_ = false;       // on an entry the next read takes first
  std::string resumedPlace_;  // the place while unread_
  std::string directory_;
};

}  // namespace

uint32_t OpenTextLogSource(const std::string& path, std::unique_ptr<AuthSource>* out,
                           std::string* message) {
  auto source = std::make_unique<TextLogSource>(path);
  const uint32_t rc = source->Open(message);
  if (rc != 0) return rc;
  *out = std::move(source);
  return NERR_Success;
}

uint32_t OpenJournalSource(const std::string& directory, std::unique_ptr<AuthSource>* out,
                           std::string* message) {
  auto source = std::make_unique<JournalSource>();
  const uint32_t rc = source->Open(directory, message);
  if (rc != 0) return rc;
  *out = std::move(source);
  return NERR_Success;
}

namespace {

class ReportsOnlySource final : public AuthSource {
 public:
  uint32_t Read(size_t, const EventTaker&, bool* more) override {
    *more = false;
    return 0;
  }
  int fd() override { return -1; }
  std::string Describe() const override { return "nowhere: the PAM module reports them"; }
  std::string Place() override { return "pam"; }
  uint32_t Resume(const std::string& place) override { return place == "pam" ? 0 : 87; }
};

}  // namespace

uint32_t OpenReportsOnlySource(std::unique_ptr<AuthSource>* out) {
  *out = std::make_unique<ReportsOnlySource>();
  return 0;
}

}  // namespace gravelock::lanserver
