// The controllers' journals (see samba_sources.h).
#include "lanserver/samba/samba_sources.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <unordered_set>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver::samba {
namespace {

// Passes that go back before an entry that cannot be read yet.
constexpr int kUnfinishedRetries = 5;
// How many entries back an entry sent again is still known.
constexpr size_t kRecentEntries = 4096;

// Root's Samba: journald sets _UID and _EXE from the sending process. An
// smbd child that ends at once (a refused session) is often gone before
// journald looks, and then the entry has _UID (from the socket) but no
// _EXE; for those the name root's sender gave itself is taken instead.
bool IsSamba(const std::string& exe, const std::string& identifier) {
  if (exe.empty()) {
    return std::any_of(std::begin(kSambaIdentifiers), std::end(kSambaIdentifiers),
                       [&](const char* p) { return identifier == p; });
  }
  return std::any_of(std::begin(kSambaPrograms), std::end(kSambaPrograms),
                     [&](const char* p) { return exe == p; });
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class ControllerReader {
 public:
  explicit ControllerReader(ControllerJournal journal) : journal_(std::move(journal)) {
    struct stat st {};
    isDirectory_ = stat(journal_.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const size_t slash = journal_.path.rfind('/');
    directory_ = isDirectory_                 ? journal_.path
                 : slash == std::string::npos ? std::string(".")
                 : slash == 0                 ? std::string("/")
                                              : journal_.path.substr(0, slash);
  }
  ~ControllerReader() { Close(); }

  const std::string& name() const { return journal_.controller; }
  const std::string& directory() const { return directory_; }

  // At the end: what is there now was written before, and is not read.
  uint32_t Open(std::string* message) {
    if (uint32_t rc = Reopen(message); rc != 0) return rc;
    if (j_ == nullptr) return NERR_Success;  // no file yet: read from its start once it comes
    if (sd_journal_seek_tail(j_) < 0 || sd_journal_previous(j_) < 0) {
      if (message) *message = "cannot read the journal of " + journal_.controller;
      return NERR_InternalError;
    }
    Remember();
    LoadRecent();
    return NERR_Success;
  }

  void Read(std::vector<RawEvent>* out, size_t max, size_t* taken, bool* more) {
    if (FilesChanged()) {
      std::string why;
      if (Reopen(&why) != 0) return;
      GoToCursor();
    }
    if (j_ == nullptr) return;
    (void)sd_journal_process(j_);
    while (*taken < max) {
      const int rc = sd_journal_next(j_);
      if (rc <= 0) return;
      // A field that cannot be read (not one that is absent) is an entry
      // the writer has not finished: go back before it and read it again
      // at the next pass, so it is never stepped over.
      std::string uid, exe, identifier, text;
      if (!Field("_UID", &uid) || !Field("_EXE", &exe) || !Field("MESSAGE", &text) ||
          !Field("SYSLOG_IDENTIFIER", &identifier)) {
        // One that stays unreadable for several passes is damaged, and is
        // passed over so the entries after it are read.
        stuck_ = cursor_ == stuckAfter_ ? stuck_ + 1 : 1;
        stuckAfter_ = cursor_;
        if (stuck_ <= kUnfinishedRetries) {
          (void)sd_journal_previous(j_);
          return;
        }
        Remember();
        continue;
      }
      Remember();
      if (uid != "0" || text.empty() || !IsSamba(exe, identifier)) continue;
      if (!Recent(EntryKey())) continue;  // sent again by an uploader
      out->push_back(RawEvent{journal_.controller, std::move(text)});
      ++*taken;
    }
    *more = true;
  }

  const std::string& cursor() const { return cursor_; }
  // The place's cursor; "" (nothing read when it was taken): all is new.
  uint32_t Resume(const std::string& cursor) {
    cursor_ = cursor;
    if (j_ == nullptr) return NERR_Success;
    LoadRecent();
    return NERR_Success;
  }

 private:
  void Close() {
    if (j_ != nullptr) sd_journal_close(j_);
    j_ = nullptr;
  }

  // The journal files of this controller now, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    if (isDirectory_) return files;
    const std::string base = journal_.path.substr(journal_.path.rfind('/') + 1);
    if (!EndsWith(base, ".journal")) return {journal_.path};
    const std::string stem = base.substr(0, base.size() - 8);
    DIR* d = opendir(directory_.c_str());
    if (d == nullptr) return files;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == base || (n.rfind(stem + "@", 0) == 0 && EndsWith(n, ".journal"))) {
        files.push_back(directory_ + "/" + n);
      }
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
  }

  bool FilesChanged() const { return !isDirectory_ && Files() != files_; }

  uint32_t Reopen(std::string* message) {
    Close();
    int rc = 0;
    if (isDirectory_) {
      rc = sd_journal_open_directory(&j_, journal_.path.c_str(), 0);
    } else {
      files_ = Files();
      if (files_.empty()) return NERR_Success;
      std::vector<const char*> paths;
      for (const std::string& f : files_) paths.push_back(f.c_str());
      paths.push_back(nullptr);
      rc = sd_journal_open_files(&j_, paths.data(), 0);
    }
    if (rc < 0) {
      j_ = nullptr;
      if (message) {
        *message = "cannot open the journal of " + journal_.controller + " at " + journal_.path +
                   ": " + std::strerror(-rc);
      }
      return NERR_InternalError;
    }
    // No journal match: root's entries without _EXE must be read too (see
    // IsSamba), so every entry is read and its fields are checked here.
    (void)sd_journal_get_fd(j_);  // watches the files from here on
    return NERR_Success;
  }

  // Positions the journal so the next entry read is the first after the
  // cursor (all of it when there is none).
  void GoToCursor() {
    if (cursor_.empty()) {
      (void)sd_journal_seek_head(j_);
      return;
    }
    if (sd_journal_seek_cursor(j_, cursor_.c_str()) < 0) {
      (void)sd_journal_seek_head(j_);
      return;
    }
    // On the cursor's entry, so the next read gives the one after it. An
    // entry that is gone leaves the closest one, which is read.
    if (sd_journal_next(j_) > 0 && sd_journal_test_cursor(j_, cursor_.c_str()) <= 0) {
      (void)sd_journal_previous(j_);
    }
  }

  // An entry as its controller wrote it: its boot, monotonic and wall
  // clock times, which the uploader sends and journal-remote keeps. An
  // uploader that ended after sending entries but before saving its place
  // sends them again, and they are appended again with the same key.
  std::string EntryKey() {
    uint64_t realtime = 0, monotonic = 0;
    sd_id128_t boot{};
    if (sd_journal_get_realtime_usec(j_, &realtime) < 0 ||
        sd_journal_get_monotonic_usec(j_, &monotonic, &boot) < 0) {
      return {};
    }
    char id[SD_ID128_STRING_MAX];
    return std::string(sd_id128_to_string(boot, id)) + " " + std::to_string(monotonic) + " " +
           std::to_string(realtime);
  }

  // False when the key was taken among the last kRecentEntries; else
  // remembers it.
  bool Recent(const std::string& key) {
    if (key.empty()) return true;
    if (!recentSet_.insert(key).second) return false;
    recent_.push_back(key);
    if (recent_.size() > kRecentEntries) {
      recentSet_.erase(recent_.front());
      recent_.pop_front();
    }
    return true;
  }

  // The keys of the entries at and before the place, so what an uploader
  // sends again after a restart of this reader is known too; then back to
  // the place.
  void LoadRecent() {
    recent_.clear();
    recentSet_.clear();
    if (cursor_.empty() || sd_journal_seek_cursor(j_, cursor_.c_str()) < 0) {
      GoToCursor();
      return;
    }
    std::vector<std::string> keys;
    for (int rc = sd_journal_next(j_); rc > 0 && keys.size() < kRecentEntries;
         rc = sd_journal_previous(j_)) {
      std::string uid;
      if (Field("_UID", &uid) && uid == "0") keys.push_back(EntryKey());
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) (void)Recent(*it);
    GoToCursor();
  }

  void Remember() {
    char* c = nullptr;
    if (sd_journal_get_cursor(j_, &c) >= 0 && c != nullptr) {
      cursor_ = c;
      free(c);
    }
  }

  // The field's value into *out ("" when the entry has no such field);
  // false when the entry's data cannot be read.
  bool Field(const char* name, std::string* out) {
    const void* data = nullptr;
    size_t size = 0;
    out->clear();
    const int rc = sd_journal_get_data(j_, name, &data, &size);
    if (rc == -ENOENT) return true;
    if (rc < 0) {
      return false;
    }
    std::string_view field(static_cast<const char*>(data), size);
    const size_t eq = field.find('=');
    if (eq != std::string_view::npos) *out = std::string(field.substr(eq + 1));
    return true;
  }

  ControllerJournal journal_;
  bool isDirectory_ = false;
  std::string directory_;
  std::vector<std::string> files_;
  sd_journal* j_ = nullptr;
  std::string cursor_;
  std::deque<std::string> recent_;  // keys of the last entries taken, oldest first
  std::unordered_set<std::string> recentSet_;
  std::string stuckAfter_;  // the cursor before an entry that could not be read
  int stuck_ = 0;           // passes that stopped before it
};

class ControllerJournals final : public EventSource {
 public:
  ~ControllerJournals() override {
    if (inotify_ >= 0) close(inotify_);
  }

  uint32_t Open(const std::vector<ControllerJournal>& journals, std::string* message) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
      if (message) *message = std::string("cannot watch the journals: ") + std::strerror(errno);
      return NERR_InternalError;
    }
    for (const ControllerJournal& j : journals) {
      for (const auto& r : readers_) {
        if (r->name() == j.controller) {
          if (message) *message = "the controller " + j.controller + " is named twice";
          return NERR_InvalidParameter;
        }
      }
      auto reader = std::make_unique<ControllerReader>(j);
      if (uint32_t rc = reader->Open(message); rc != 0) return rc;
      // New files (a rotation, the first upload) and writes to any file.
      if (inotify_add_watch(inotify_, reader->directory().c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        if (message) {
          *message = "cannot watch " + reader->directory() + ": " + std::strerror(errno);
        }
        return NERR_InternalError;
      }
      readers_.push_back(std::move(reader));
    }
    return NERR_Success;
  }

  uint32_t Read(std::vector<RawEvent>* out, size_t max, bool* more) override {
    *more = false;
    alignas(inotify_event) char buf[4096];
    while (read(inotify_, buf, sizeof buf) > 0) {
    }
    size_t taken = 0;
    // Each controller in turn; one that has more than max waiting leaves
    // the rest for the next read, which starts with the next controller.
    for (size_t i = 0; i < readers_.size() && taken < max; ++i) {
      ControllerReader& r = *readers_[(start_ + i) % readers_.size()];
      bool full = false;
      r.Read(out, max, &taken, &full);
      if (full) *more = true;
    }
    if (!readers_.empty()) start_ = (start_ + 1) % readers_.size();
    return NERR_Success;
  }

  int fd() override { return inotify_; }

  std::string Describe() const override {
    std::string d;
    for (const auto& r : readers_) d += (d.empty() ? "" : ", ") + r->name();
    return "the journals of " + d;
  }

  std::string Place() override {
    std::string place;
    for (const auto& r : readers_) place += r->name() + " " + r->cursor() + "\n";
    return place;
  }

  uint32_t Resume(const std::string& place) override {
    std::vector<std::pair<ControllerReader*, std::string>> cursors;
    std::istringstream in(place);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const size_t space = line.find(' ');
      if (space == std::string::npos) return NERR_InvalidParameter;
      const std::string name = line.substr(0, space);
      auto it = std::find_if(readers_.begin(), readers_.end(),
                             [&](const auto& r) { return r->name() == name; });
      if (it != readers_.end()) cursors.emplace_back(it->get(), line.substr(space + 1));
    }
    for (auto& [reader, cursor] : cursors) (void)reader->Resume(cursor);
    return NERR_Success;
  }

 private:
  std::vector<std::unique_ptr<ControllerReader>> readers_;
  size_t start_ = 0;
  int inotify_ = -1;
};

}  // namespace

uint32_t OpenControllerJournals(const std::vector<ControllerJournal>& journals,
                                std::unique_ptr<EventSource>* out, std::string* message) {
  out->reset();
  auto source = std::make_unique<ControllerJournals>();
  if (uint32_t rc = source->Open(journals, message); rc != 0) return rc;
  *out = std::move(source);
  return NERR_Success;
}

}  // namespace gravelock::lanserver::samba
