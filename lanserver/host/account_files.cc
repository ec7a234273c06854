// The local account files, read again only when changed (see
// account_files.h).
#include "lanserver/host/account_files.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>

#include <cstdio>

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

std::string Folded(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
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
    : paths_(std::move(paths)), groupName_(std::move(group)) {}

void AccountFiles::Refresh() {
  const Stamp passwd = StampOf(paths_.passwd);
  const Stamp shadow = StampOf(paths_.shadow);
  const Stamp group = StampOf(paths_.group);
  if (!read_ || !(passwd == passwdStamp_)) {
    passwdStamp_ = passwd;
    ReadPasswd();
  }
  if (!read_ || !(shadow == shadowStamp_)) {
    shadowStamp_ = shadow;
    ReadShadow();
  }
  if (!read_ || !(group == groupStamp_)) {
    groupStamp_ = group;
    ReadGroup();
  }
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
    auto [it, added] = byFolded_.emplace(Folded(passwd_[i].name), i);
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
  auto it = byFolded_.find(Folded(name));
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
