// The local account files (passwd, shadow, group) as last read, read again
// only when one changes, so an account added or removed by hand, or by the
// shadow tools (which replace the file), is seen at the next look-up. An
// inotify watch on the files' directories says when to look: without an
// event nothing is read or even looked at; after one (or without inotify,
// at every look-up) a file is read again when an event named it or its
// device, inode, size, modification or change time differs from when it
// was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gravelock::lanserver {

struct AccountFilePaths {
  std::string passwd = "/etc/passwd";
  std::string shadow = "/etc/shadow";
  std::string group = "/etc/group";
};

struct PasswdEntry {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct ShadowState {
  bool locked = false;  // the password is locked ('!')
  int64_t expire = -1;  // the expiry day, or -1 for none
};

struct GroupEntry {
  uint32_t gid = 0;
  std::vector<std::string> members;
};

class AccountFiles {
 public:
  AccountFiles(AccountFilePaths paths, std::string group);
  ~AccountFiles();
  AccountFiles(const AccountFiles&) = delete;
  AccountFiles& operator=(const AccountFiles&) = delete;

  // Reads again each file that changed since it was read.
  void Refresh();

  // The first entry of the passwd file with this exact name, or null.
  const PasswdEntry* Local(std::string_view name) const;
  // The one entry equal to name ignoring ASCII case; null when there is
  // none or more than one.
  const PasswdEntry* LocalIgnoringCase(std::string_view name) const;
  const std::vector<PasswdEntry>& local() const { return passwd_; }

  // The shadow file's state of a name as last read; none without an entry
  // (or when this user may not read the file).
  std::optional<ShadowState> Shadow(const std::string& name) const;
  // The same, read from the file now.
  std::optional<ShadowState> ShadowAfresh(const std::string& name) const;

  // The group named at construction as the group file has it; null when
  // it is not there.
  const GroupEntry* Group() const { return group_ ? &*group_ : nullptr; }

  // How many times a file was read (for tests).
  int reads() const { return reads_; }

  struct Stamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  void Watch();
  // Reads the waiting events; false when there were none. Sets touched_
  // for each file an event named.
  bool Events();
  void ReadPasswd();
  void ReadShadow();
  void ReadGroup();

  AccountFilePaths paths_;
  std::string groupName_;
  Stamp passwdStamp_, shadowStamp_, groupStamp_;
  bool read_ = false;
  int inotify_ = -1;          // -1: no watch, the stamps at every look-up
  std::vector<int> watches_;  // one per directory, in the order of dirs_
  std::vector<std::string> dirs_;
  bool touched_[3] = {};  // passwd, shadow, group named by an event
  int reads_ = 0;
  std::vector<PasswdEntry> passwd_;
  std::unordered_map<std::string, size_t> byName_;  // first entry of each name
  // Lower-case name -> the entry, or kSeveral when more than one folds to it.
  std::unordered_map<std::string, size_t> byFolded_;
  std::unordered_map<std::string, ShadowState> shadow_;
  std::optional<GroupEntry> group_;
};

}  // namespace gravelock::lanserver
