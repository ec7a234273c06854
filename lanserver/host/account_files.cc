// The local account files, read again only when changed (see
// account_files.h).
#include "lanserver/host/account_files.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/ascii.h"

namespace gravelock::lanserver {
namespace {

constexpr size_t kSeveral = static_cast<size_t>(-1);

AccountFiles::Stamp StampOf(const std::string& path) {
  struct stat st {};
  AccountFiles::Stamp s;
  if (stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ShadowState StateOf(const struct spwd& sp) {
  ShadowState s;
  s.locked = sp.sp_pwdp != nullptr && sp.sp_pwdp[0] == '!';
  s.expire = sp.sp_expire < 0 ? -1 : sp.sp_expire;
  return s;
}

// Calls f for each shadow entry of the file until f returns false.
template <typename F>
void EachShadowEntry(const std::string& path, F f) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return;
  struct spwd sp {};
  struct spwd* got = nullptr;
  std::vector<char> buf(16384);
  while (fgetspent_r(file, &sp, buf.data(), buf.size(), &got) == 0 && got != nullptr) {
    if (!f(sp)) break;
  }
  std::fclose(file);
}

}  // namespace

AccountFiles::AccountFiles(AccountFilePaths paths, std::string group)
    : paths_(std::move(paths)), groupName_(std::move(group)) {
  Watch();
}

AccountFiles::~AccountFiles() {
  if (inotify_ >= 0) close(inotify_);
}

void AccountFiles::Watch() {
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return;
  constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  for (const std::string* path : {&paths_.passwd, &paths_.shadow, &paths_.group}) {
    const std::string dir = DirectoryOf(*path);
    if (std::find(dirs_.begin(), dirs_.end(), dir) != dirs_.end()) continue;
    const int wd = inotify_add_watch(inotify_, dir.c_str(), kChanges);
    if (wd < 0) {
      // Without a watch on every directory, every look-up checks the stamps.
      close(inotify_);
      inotify_ = -1;
      return;
    }
    dirs_.push_back(dir);
    watches_.push_back(wd);
  }
}

bool AccountFiles::Events() {
  alignas(struct inotify_event) char buf[4096];
  bool any = false;
  const std::string* paths[3] = {&paths_.passwd, &paths_.shadow, &paths_.group};
  for (ssize_t n; (n = read(inotify_, buf, sizeof buf)) > 0;) {
    any = true;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      const std::string name = e->len > 0 ? std::string(e->name) : std::string();
      for (int i = 0; i < 3; ++i) {
        // A lost event (queue overflow) or the directory itself: all.
        if ((e->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
            name == BaseOf(*paths[i])) {
          touched_[i] = true;
        }
      }
    }
  }
  return any;
}

void AccountFiles::Refresh() {
  if (read_ && inotify_ >= 0 && !Events()) return;
  const Stamp passwd = StampOf(paths_.passwd);
  const Stamp shadow = StampOf(paths_.shadow);
  const Stamp group = StampOf(paths_.group);
  if (!read_ || touched_[0] || !(passwd == passwdStamp_)) {
    passwdStamp_ = passwd;
    ReadPasswd();
  }
  if (!read_ || touched_[1] || !(shadow == shadowStamp_)) {
    shadowStamp_ = shadow;
    ReadShadow();
  }
  if (!read_ || touched_[2] || !(group == groupStamp_)) {
    groupStamp_ = group;
    ReadGroup();
  }
  touched_[0] = touched_[1] = touched_[2] = false;
  read_ = true;
}

void AccountFiles::ReadPasswd() {
  ++reads_;
  passwd_.clear();
  byName_.clear();
  byFolded_.clear();
  FILE* f = std::fopen(paths_.passwd.c_str(), "re");
  if (f == nullptr) return;
  struct passwd pw {};
  struct passwd* got = nullptr;
  std::vector<char> buf(16384);
  while (fgetpwent_r(f, &pw, buf.data(), buf.size(), &got) == 0 && got != nullptr) {
    passwd_.push_back(PasswdEntry{pw.pw_name, pw.pw_uid, pw.pw_gid});
  }
  std::fclose(f);
  for (size_t i = 0; i < passwd_.size(); ++i) {
    byName_.emplace(passwd_[i].name, i);
    auto [it, added] = byFolded_.emplace(platform::AsciiLowered(passwd_[i].name), i);
    if (!added) it->second = kSeveral;
  }
}

void AccountFiles::ReadShadow() {
  ++reads_;
  shadow_.clear();
  EachShadowEntry(paths_.shadow, [&](const struct spwd& sp) {
    shadow_.emplace(sp.sp_namp, StateOf(sp));
    return true;
  });
}

void AccountFiles::ReadGroup() {
  ++reads_;
  group_.reset();
  FILE* f = std::fopen(paths_.group.c_str(), "re");
  if (f == nullptr) return;
  struct group gr {};
  struct group* got = nullptr;
  std::vector<char> buf(65536);
  while (fgetgrent_r(f, &gr, buf.data(), buf.size(), &got) == 0 && got != nullptr) {
    if (groupName_ != gr.gr_name) continue;
    GroupEntry g;
    g.gid = gr.gr_gid;
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
    group_ = std::move(g);
    break;
  }
  std::fclose(f);
}

const PasswdEntry* AccountFiles::Local(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : &passwd_[it->second];
}

const PasswdEntry* AccountFiles::LocalIgnoringCase(std::string_view name) const {
  auto it = byFolded_.find(platform::AsciiLowered(name));
  if (it == byFolded_.end() || it->second == kSeveral) return nullptr;
  return &passwd_[it->second];
}

std::optional<ShadowState> AccountFiles::Shadow(const std::string& name) const {
  auto it = shadow_.find(name);
  if (it == shadow_.end()) return std::nullopt;
  return it->second;
}

std::optional<ShadowState> AccountFiles::ShadowAfresh(const std::string& name) const {
  std::optional<ShadowState> state;
  EachShadowEntry(paths_.shadow, [&](const struct spwd& sp) {
    if (name != sp.sp_namp) return true;
    state = StateOf(sp);
    return false;
  });
  return state;
}

}  // namespace gravelock::lanserver
