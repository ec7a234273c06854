// The module's options, the source it reports and the locks file it trusts.
#include "pam/module_logic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pam/frames.h"

namespace {

// Runs the module's logic directly, with no PAM handle, on literal arguments and on files in a
// temporary directory. The option, source and text tests compare results with fixed values. The
// LocksFile fixture supplies a directory and a path, and its tests write a file there and then ask
// gl_locks_file_lists about it. Those tests skip unless run as root, because the file's owner is
// one of the things checked.
TEST(PamOptions, DefaultsAndEachOption) {
  gl_options o{};
  char bad[64];
  ASSERT_EQ(gl_parse_options(0, nullptr, &o, bad, sizeof bad), 0);
  EXPECT_EQ(o.stage, GL_STAGE_ACCOUNT);
  EXPECT_EQ(o.timeout_ms, 200u);
  EXPECT_EQ(o.fail_closed, 0);
  EXPECT_EQ(o.nodelay, 0);
  EXPECT_STREQ(o.socket, "/run/gravelock/GRVKPAM");
  const char* all[] = {"preauth", "timeout=50", "fail=closed", "socket=/tmp/x/GRVKPAM", "nodelay"};
  ASSERT_EQ(gl_parse_options(5, all, &o, bad, sizeof bad), 0);
  EXPECT_EQ(o.stage, GL_STAGE_PREAUTH);
  EXPECT_EQ(o.timeout_ms, 50u);
  EXPECT_EQ(o.fail_closed, 1);
  EXPECT_EQ(o.nodelay, 1);
  EXPECT_STREQ(o.socket, "/tmp/x/GRVKPAM");
  // o still holds the previous call's values, with fail_closed at 1 and the stage at preauth. The
  // parser sets its defaults anew on each call, so nothing carries over.
  const char* fail[] = {"authfail", "fail=open"};
  ASSERT_EQ(gl_parse_options(2, fail, &o, bad, sizeof bad), 0);
  EXPECT_EQ(o.stage, GL_STAGE_AUTHFAIL);
  EXPECT_EQ(o.fail_closed, 0);
}

TEST(PamOptions, BadOptionsAreNamed) {
  // The path has 103 characters; with the 7 bytes of ".locks" and its NUL that makes 110, over the
  // field's 108.
  const std::string longPath = "socket=/" + std::string(102, 'p');
  for (const char* arg : {"timeout=0", "timeout=10001", "timeout=", "timeout=-5", "timeout=5ms",
                          "timeout=99999999999999999999", "fail=maybe", "fail=", "socket=relative",
                          "socket=", "preauth2", "even_deny_root", longPath.c_str()}) {
    SCOPED_TRACE(arg);
    gl_options o{};
    char bad[256];
    // The valid "preauth" comes first, so the name in bad has to be that of the argument that
    // failed and not simply the first one.
    const char* argv[] = {"preauth", arg};
    EXPECT_EQ(gl_parse_options(2, argv, &o, bad, sizeof bad), -1);
    EXPECT_EQ(std::string(bad), std::string(arg).substr(0, sizeof bad - 1));
  }
  // The longest socket path that leaves room for ".locks" is taken.
  const std::string fits = "socket=/" + std::string(100, 'p');
  // 101 characters and 7 bytes for the suffix come to exactly 108. The call also passes no buffer
  // for the bad name, which the parser allows.
  gl_options o{};
  const char* argv[] = {fits.c_str()};
  EXPECT_EQ(gl_parse_options(1, argv, &o, nullptr, 0), 0);
}

// The table follows the order in which gl_source_of decides: a numeric rhost, then the address in
// the ssh connection, then the host name in lower case, and without an rhost the calling user.
// Null and "" count alike as not given, so the last row falls through ruser and caller to the uid.
TEST(PamSource, AddressNamesAndLocalCallers) {
  struct Case {
    const char* rhost;
    const char* sshConnection;
    const char* ruser;
    const char* caller;
    uid_t uid;
    const char* source;
    int remote;
  };
  const std::vector<Case> cases = {
      {"10.0.0.7", nullptr, nullptr, "root", 0, "10.0.0.7", 1},
      {"::ffff:10.0.0.7", nullptr, nullptr, "root", 0, "10.0.0.7", 1},
      {"::FFFF:192.168.1.2", nullptr, nullptr, "root", 0, "192.168.1.2", 1},
      {"2001:DB8:0:0::1", nullptr, nullptr, "root", 0, "2001:db8::1", 1},
      {"fe80::1%eth0", nullptr, nullptr, "root", 0, "fe80::1", 1},
      // sshd with UseDNS: the name is replaced by the connection's address.
      {"Host.Example.org", "192.0.2.9 51234 192.0.2.1 22", nullptr, "root", 0, "192.0.2.9", 1},
      {"host.example.org", "::ffff:192.0.2.9 51234 ::ffff:192.0.2.1 22", nullptr, "root", 0,
       "192.0.2.9", 1},
      {"Host.Example.org", nullptr, nullptr, "root", 0, "host.example.org", 1},
      {"Host.Example.org", "garbage", nullptr, "root", 0, "host.example.org", 1},
      // Local services: the calling user, never the tty.
      {"", nullptr, "alice", "root", 0, "local:alice", 0},
      {nullptr, nullptr, nullptr, "bob", 1000, "local:bob", 0},
      {nullptr, nullptr, "", "", 1234, "local:uid=1234", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rhost ? c.rhost : "(none)") + " " + (c.ruser ? c.ruser : ""));
    char out[GL_SOURCE_SIZE];
    // -1 is neither of the two results, so a 0 in the local rows shows that the function wrote it.
    int remote = -1;
    ASSERT_EQ(
        gl_source_of(c.rhost, c.sshConnection, c.ruser, c.caller, c.uid, out, sizeof out, &remote),
        0);
    EXPECT_STREQ(out, c.source);
    EXPECT_EQ(remote, c.remote);
  }
  // Neither text fits in 8 bytes: "local:a-long-name" needs 17 characters and the host name 16.
  // The first is refused when prefix and name are joined, the second by the length check ahead of
  // the copy.
  char small[8];
  int remote = 0;
  EXPECT_EQ(gl_source_of("", nullptr, "a-long-name", "", 0, small, sizeof small, &remote), -1);
  EXPECT_EQ(gl_source_of("a-long-host-name", nullptr, nullptr, "", 0, small, sizeof small, &remote),
            -1);
}

// A user name with a newline could otherwise start a log line of its own. The newline becomes
// \x0a, the backslash \x5c, and the bytes 0x7f and 0xc3 lie outside the printable range.
TEST(PamPrintable, ControlBytesCannotForgeALine) {
  char out[64];
  gl_printable("bob\nroot logged in\\\x7f\xc3", out, sizeof out);
  EXPECT_STREQ(out, "bob\\x0aroot logged in\\x5c\\x7f\\xc3");
  // Six letters are written, and the escape would need 4 bytes and a NUL where only 3 of the 9
  // remain.
  gl_printable("abcdef\n", out, 9);
  EXPECT_STREQ(out, "abcdef");  // an escape that does not fit whole is left out
}

// Gives each test its own new directory, so no test sees a file left by another. path_ is the name
// that gl_locks_path builds for a socket called GRVKPAM in that directory.
class LocksFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/gvk-pamlogic-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/GRVKPAM.locks";
  }
  // rmdir works only on an empty directory, so both names a test may have made are removed first.
  // Removing one that does not exist fails without effect.
  void TearDown() override {
    unlink(path_.c_str());
    unlink((dir_ + "/link").c_str());
    rmdir(dir_.c_str());
  }
  // Replaces the file at path_ with one listing the given accounts, with exactly the given mode.
  // It returns void so that the ASSERT macros can be used in it.
  void Write(const std::vector<const char*>& accounts, mode_t mode) {
    // A string's buffer: GCC's -O3 bounds check misreads a vector's here.
    std::string bytes(GL_LOCKS_HEADER_SIZE + accounts.size() * GL_LOCK_RECORD_SIZE, '\0');
    auto* b = reinterpret_cast<uint8_t*>(bytes.data());
    gl_encode_locks_header(static_cast<uint32_t>(accounts.size()), b);
    for (size_t i = 0; i < accounts.size(); ++i) {
      ASSERT_EQ(gl_encode_lock_record(GL_LOCK_ACCOUNT, accounts[i],
                                      b + GL_LOCKS_HEADER_SIZE + i * GL_LOCK_RECORD_SIZE),
                0);
    }
    // O_EXCL refuses an existing file, so the one from an earlier call has to go first.
    unlink(path_.c_str());
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b, bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The umask may have removed bits from the mode given to open. With a umask of 022, 0666 would
    // become 0644, and the test of a file others may write would then have no such file.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
  std::string dir_, path_;
};

TEST_F(LocksFile, ListsWhatTheServiceWrote) {
  if (geteuid() != 0) GTEST_SKIP() << "the file must be root's";
  char path[GL_SOCKET_PATH_SIZE + 8];
  ASSERT_EQ(gl_locks_path((dir_ + "/GRVKPAM").c_str(), path, sizeof path), 0);
  EXPECT_EQ(path, path_);
  Write({"alice", "carol"}, 0600);
  EXPECT_EQ(gl_locks_file_lists(path, "alice", nullptr), 1);
  EXPECT_EQ(gl_locks_file_lists(path, "Carol", nullptr), 1);
  EXPECT_EQ(gl_locks_file_lists(path, "bob", nullptr), 0);
  // Others may read the file at mode 0644; the check concerns the write bits. An empty list gives
  // 0, meaning not listed, and not -1.
  Write({}, 0644);
  EXPECT_EQ(gl_locks_file_lists(path, "alice", nullptr), 0);
}

TEST_F(LocksFile, ListsABlockedSourceByItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "the file must be root's";
  // Built by hand, because Write makes account records only.
  std::vector<uint8_t> b(GL_LOCKS_HEADER_SIZE + 2 * GL_LOCK_RECORD_SIZE);
  gl_encode_locks_header(2, b.data());
  ASSERT_EQ(gl_encode_lock_record(GL_LOCK_SOURCE, "192.0.2.7", b.data() + GL_LOCKS_HEADER_SIZE), 0);
  ASSERT_EQ(gl_encode_lock_record(GL_LOCK_SOURCE, "2001:db8:1:2::/64",
                                  b.data() + GL_LOCKS_HEADER_SIZE + GL_LOCK_RECORD_SIZE),
            0);
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  close(fd);
  struct Case {
    const char* source;
    int listed;
  };
  // "2001:db8:1:2:aaaa::5" shares the /64 of the second record, while "2001:db8:1:3::5" differs in
  // the fourth group and is not listed. The "local:" text is not the address it contains.
  for (const Case& c : std::vector<Case>{{"192.0.2.7", 1},
                                         {"192.0.2.8", 0},
                                         {"2001:db8:1:2:aaaa::5", 1},
                                         {"2001:db8:1:3::5", 0},
                                         {"local:192.0.2.7", 0}}) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(gl_locks_file_lists(path_.c_str(), "alice", c.source), c.listed);
  }
  // With no source given, the source records are not consulted, so a file that holds nothing else
  // answers 0.
  EXPECT_EQ(gl_locks_file_lists(path_.c_str(), "alice", nullptr), 0);
}

// Each step spoils one property of an otherwise good file, so the -1 can be traced to that
// property.
TEST_F(LocksFile, UntrustedOrMissingFileAnswersNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "the file must be root's";
  EXPECT_EQ(gl_locks_file_lists(path_.c_str(), "alice", nullptr), -1);  // missing
  Write({"alice"}, 0666);
  EXPECT_EQ(gl_locks_file_lists(path_.c_str(), "alice", nullptr), -1);  // others may write it
  Write({"alice"}, 0620);
  EXPECT_EQ(gl_locks_file_lists(path_.c_str(), "alice", nullptr), -1);  // the group may write it
  Write({"alice"}, 0600);
  // Changing the owner away from root and back needs root, as does creating the file with the
  // right owner.
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(gl_locks_file_lists(path_.c_str(), "alice", nullptr), -1);  // not root's
  ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  // The link points to a file that is acceptable by now, so the refusal comes from the link
  // itself.
  EXPECT_EQ(gl_locks_file_lists(link.c_str(), "alice", nullptr), -1);  // a link is not followed
  // A directory can be opened for reading, so this one is turned away by the regular-file check
  // after the open.
  EXPECT_EQ(gl_locks_file_lists(dir_.c_str(), "alice", nullptr), -1);  // a directory
  // The same file is accepted by its own path, which shows that the refusals above did not come
  // from its contents.
  EXPECT_EQ(gl_locks_file_lists(path_.c_str(), "alice", nullptr), 1);
}

}  // namespace
