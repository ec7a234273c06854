// The PAM module's socket on a real socket: reports, questions that wait
// for the counting, the published locks, damaged frames, foreign peers.
#include "service/pam_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lanserver/null_lanserver.h"
#include "pam/frames.h"
#include "platform/file.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"

namespace gravelock::service {
namespace {

// One ReportLogin call. The strings are owned copies, because the string_views handed to
// ReportLogin do not keep their characters alive for a test that looks later.
struct Report {
  bool failure;
  std::string user, source, service;
};

// Stands in for the LAN server and keeps each report in order of arrival. Reports are added while
// the listener works and read from the test's own thread, so both sides take the same mutex.
class RecordingLan final : public lanserver::NullLanServer {
 public:
  bool TakesLoginReports() override { return true; }
  uint32_t ReportLogin(bool failure, std::string_view user, std::string_view source,
                       std::string_view service) override {
    std::lock_guard<std::mutex> guard(mutex);
    reports.push_back({failure, std::string(user), std::string(source), std::string(service)});
    return 0;
  }
  // Returns a copy made under the lock, so a test can index and compare it while further reports
  // arrive.
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> guard(mutex);
    return reports;
  }
  std::mutex mutex;
  std::vector<Report> reports;
};

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
// SOCK_SEQPACKET keeps message boundaries: one send is one frame and one recv is one reply, with
// no reassembly. The path and its terminator have to fit in sun_path.
int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes and reads the reply: its bytes, or empty when the service
// closed the connection without one (or none came within 2 s).
std::vector<uint8_t> Exchange(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = Connect(path);
  if (fd < 0) return {};
  std::vector<uint8_t> reply(64);
  pollfd p{fd, POLLIN, 0};
  // MSG_NOSIGNAL turns a send to a connection the service already closed into an error instead of
  // a SIGPIPE that would end the test program. poll also returns 1 when the peer hangs up, so a
  // close ends the wait at once and only silence takes the full 2 s.
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
      poll(&p, 1, 2000) != 1) {
    close(fd);
    return {};
  }
  const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
  close(fd);
  // recv gives 0 for a closed connection and -1 for an error; both become an empty vector.
  // Otherwise the 64-byte buffer is cut to what arrived, so callers can check the reply's exact
  // length.
  reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return reply;
}

// Builds a valid request with the real encoder; the damaged-frame test starts from such frames and
// breaks one thing at a time. The service is fixed to sshd, which is why the expected log lines
// say "By sshd". The struct starts zeroed, so fields that are not set here are zero.
std::vector<uint8_t> Frame(uint16_t kind, const char* user, uint32_t flags = GL_FLAG_REMOTE,
                           const char* source = "10.0.0.7") {
  gl_request r{};
  r.kind = kind;
  r.flags = flags;
  std::strcpy(r.user, user);
  std::strcpy(r.source, source);
  std::strcpy(r.service, "sshd");
  std::strcpy(r.tty, "ssh");
  std::vector<uint8_t> b(GL_REQUEST_SIZE);
  EXPECT_EQ(gl_encode_request(&r, b.data()), 0);
  return b;
}

// The answer to a frame, or -1 when there was no sound reply.
int Ask(const std::string& path, uint16_t kind, const char* user, uint32_t flags = GL_FLAG_REMOTE,
        const char* source = "10.0.0.7") {
  // The reply is decoded against the kind that was asked. Answers are 16-bit unsigned values, so
  // -1 cannot equal one of them and a missing reply fails each comparison with an expected answer.
  const std::vector<uint8_t> reply = Exchange(path, Frame(kind, user, flags, source));
  uint16_t answer = 0;
  if (gl_decode_reply(reply.data(), reply.size(), kind, &answer) != 0) return -1;
  return answer;
}

// Gives each test its own directory and a listener already running at path_. A test that needs
// another policy calls listener_.Stop() first and starts its own listener on the same path.
class PamListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test process is itself the peer that connects, so without root its requests would be
    // refused. Skipping in SetUp also keeps the test body from running, with the listener never
    // started.
    if (geteuid() != 0) GTEST_SKIP() << "the socket serves root only";
    path_ = dir_.Join("GRVKPAM");
    std::string problem;
    ASSERT_EQ(listener_.Start(path_, data_, &problem), 0u) << problem;
  }
  // Changes only the test's own table. The tests then hand the table over with WakeupDone, which
  // is when the listener publishes the lock. A disabledTime of 0 means no lock, and INACTIVE marks
  // an account that was disabled by somebody else.
  void Lock(int slot, const char* user, uint32_t disabledTime) {
    std::strcpy(data_.table[slot].userName, user);
    data_.table[slot].failureCount = 5;
    data_.table[slot].disabledTime = disabledTime;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(linesMutex_);
    return lines_;
  }

  platform::TempDir dir_;
  std::string path_;
  RecordingLan lan_;
  ServiceData data_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  // Declared last so that it is destroyed first: its callback uses linesMutex_ and lines_, it
  // holds on to lan_, and its files lie in dir_. Moving it above any of these would let it outlive
  // what it uses.
  PamListener listener_{lan_, [this](std::string line) {
                          std::lock_guard<std::mutex> guard(linesMutex_);
                          lines_.push_back(std::move(line));
                        }};
};

TEST_F(PamListenerTest, SocketAndLocksFileAreRootsOnly) {
  // The mask 0777 leaves only the permission bits, since st_mode also carries the file type. The
  // locks file must exist as soon as Start returns, before any wake-up. Its name is the socket
  // path plus ".locks", which later tests put together by hand.
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(listener_.locksPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listener_.locksPath(), path_ + ".locks");
}

TEST_F(PamListenerTest, FailureIsReportedToTheLanServer) {
  EXPECT_EQ(Ask(path_, GL_KIND_AUTHFAIL, "alice"), static_cast<int>(GL_ANSWER_ALLOW));
  // Read without waiting: a failure has to reach the LAN server before its answer goes out. A
  // logon is the other way round, so the tests that look for one use WaitFor.
  const std::vector<Report> r = lan_.Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].failure);
  EXPECT_EQ(r[0].user, "alice");
  EXPECT_EQ(r[0].source, "10.0.0.7");
  EXPECT_EQ(r[0].service, "sshd");
  EXPECT_EQ(listener_.figures().failuresReported, 1u);
}

TEST_F(PamListenerTest, LockedAccountIsRefusedAndItsLogonNotCounted) {
  // The table holds "Alice" while the questions below ask for "alice" and "ALICE", so names must
  // match without regard to case. bob's RELEASE_PENDING still counts as locked.
  Lock(3, "Alice", 1000);
  Lock(4, "bob", RELEASE_PENDING);
  Lock(5, "inactive", INACTIVE);                  // disabled by somebody else: not ours to refuse
  std::strcpy(data_.table[6].userName, "carol");  // failures, no lock
  data_.table[6].failureCount = 2;
  // The two calls bracket one wake-up of the main loop. The second one publishes the table, and
  // its true says that the pass counted the reports.
  listener_.WakeupStarting();
  listener_.WakeupDone(data_, true);
  struct Case {
    uint16_t kind;
    const char* user;
    uint16_t answer;
  };
  for (const Case& c : std::vector<Case>{{GL_KIND_PREAUTH, "alice", GL_ANSWER_LOCKED},
                                         {GL_KIND_PREAUTH, "ALICE", GL_ANSWER_LOCKED},
                                         {GL_KIND_ACCOUNT, "alice", GL_ANSWER_LOCKED},
                                         {GL_KIND_PREAUTH, "bob", GL_ANSWER_LOCKED},
                                         {GL_KIND_PREAUTH, "inactive", GL_ANSWER_ALLOW},
                                         {GL_KIND_PREAUTH, "carol", GL_ANSWER_ALLOW},
                                         {GL_KIND_PREAUTH, "dave", GL_ANSWER_ALLOW}}) {
    SCOPED_TRACE(std::string(c.user) + " kind " + std::to_string(c.kind));
    EXPECT_EQ(Ask(path_, c.kind, c.user), static_cast<int>(c.answer));
  }
  EXPECT_TRUE(lan_.Reports().empty());  // no question is a report
  // An allowed account question is what counts as a logon. The refused one for alice above had the
  // same kind and left no report.
  EXPECT_EQ(Ask(path_, GL_KIND_ACCOUNT, "carol"), static_cast<int>(GL_ANSWER_ALLOW));
  // The logon is reported once the login has its answer.
  ASSERT_TRUE(platform::WaitFor([&] { return lan_.Reports().size() == 1; }));
  const std::vector<Report> r = lan_.Reports();
  EXPECT_FALSE(r[0].failure);
  EXPECT_EQ(r[0].user, "carol");
  // The figure is waited for separately, because the recorded report does not show that the count
  // has been raised yet.
  EXPECT_TRUE(platform::WaitFor([&] { return listener_.figures().logonsReported == 1; }));
  const PamFigures f = listener_.figures();
  // Four of the seven cases are refused: alice, ALICE and alice's account question, and bob. The
  // account question for carol was allowed and adds nothing.
  EXPECT_EQ(f.refusedWhileLocked, 4u);
  const std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  // The line gives the name as the login sent it, "alice", and not the table's "Alice".
  EXPECT_EQ(lines[0], "Logon Of alice From 10.0.0.7 By sshd Refused While Locked");
}

TEST_F(PamListenerTest, LocksFileFollowsTheTable) {
  // Reads the file afresh on each call, so it sees what the last WakeupDone left there: 1 when the
  // account is listed, 0 when it is not.
  auto lists = [&](const char* user) {
    const std::string bytes = platform::ReadAll(listener_.locksPath());
    return gl_locks_find(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                         GL_LOCK_ACCOUNT, user);
  };
  EXPECT_EQ(lists("alice"), 0);
  Lock(0, "alice", 1000);
  // Passing false means that no pass counted anything, yet the table is still published.
  // Publishing and counting are separate effects of WakeupDone.
  listener_.WakeupDone(data_, false);
  EXPECT_EQ(lists("alice"), 1);
  data_.table[0].disabledTime = 0;  // enabled again
  listener_.WakeupDone(data_, false);
  EXPECT_EQ(lists("alice"), 0);
}

TEST_F(PamListenerTest, QuestionWaitsForTheReportsBeforeItToBeCounted) {
  // The failure at the limit is reported; the question right after it must
  // see the lock the main loop's next pass makes.
  ASSERT_EQ(Ask(path_, GL_KIND_AUTHFAIL, "alice"), static_cast<int>(GL_ANSWER_ALLOW));
  // Uses a bare connection instead of Ask, because the test has to act between sending the
  // question and reading the answer, and Ask would block until the answer came.
  const int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> q = Frame(GL_KIND_PREAUTH, "alice");
  ASSERT_EQ(send(fd, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
  pollfd p{fd, POLLIN, 0};
  // Twenty milliseconds without an answer shows that the question is held back. An immediate
  // answer would be ALLOW, as the table has no lock yet. This needs kCountWaitMs to be well above
  // 20.
  EXPECT_EQ(poll(&p, 1, 20), 0);  // no answer while the report waits
  // WakeupStarting comes after the report has arrived, so the report belongs to this pass.
  // WakeupDone with true then marks it as counted and releases the question, which must see the
  // lock set in between: LOCKED, not ALLOW.
  listener_.WakeupStarting();
  Lock(0, "alice", 1000);  // the pass locked it
  listener_.WakeupDone(data_, true);
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  uint8_t reply[GL_REPLY_SIZE];
  ASSERT_EQ(recv(fd, reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
  close(fd);
  uint16_t answer = 0;
  ASSERT_EQ(gl_decode_reply(reply, sizeof reply, GL_KIND_PREAUTH, &answer), 0);
  EXPECT_EQ(answer, GL_ANSWER_LOCKED);
}

TEST_F(PamListenerTest, QuestionIsAnsweredWhenTheMainLoopDoesNotCountInTime) {
  ASSERT_EQ(Ask(path_, GL_KIND_AUTHFAIL, "alice"), static_cast<int>(GL_ANSWER_ALLOW));
  // A wake-up without a pass (a command) counts nothing.
  listener_.WakeupStarting();
  // The false leaves alice's report uncounted, so the question below still has something to wait
  // for.
  listener_.WakeupDone(data_, false);
  const auto start = std::chrono::steady_clock::now();
  // The question waits until kCountWaitMs has run out and is then answered from what is published,
  // which has no lock. kCountWaitMs must also stay below the 2 s that Exchange waits, or Ask would
  // return -1.
  EXPECT_EQ(Ask(path_, GL_KIND_PREAUTH, "alice"), static_cast<int>(GL_ANSWER_ALLOW));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Five milliseconds of slack keep small differences between timers from failing the test. An
  // answer sent at once would still fall far short of the bound.
  EXPECT_GE(waited, std::chrono::milliseconds(kCountWaitMs - 5));
}

TEST_F(PamListenerTest, DamagedFramesAreAnsweredBadAndChangeNothing) {
  std::vector<std::vector<uint8_t>> frames;
  // On a SOCK_SEQPACKET socket a zero-length message reads as 0 bytes, just as a closed connection
  // does, so the service cannot tell the two apart. This is the one frame that gets no BAD answer.
  frames.push_back({});
  frames.push_back(std::vector<uint8_t>(GL_REQUEST_SIZE, 0));
  std::vector<uint8_t> f = Frame(GL_KIND_AUTHFAIL, "alice");
  // One byte short here and one byte long below: a frame must have exactly GL_REQUEST_SIZE bytes,
  // even if everything in it is otherwise valid.
  f.pop_back();
  frames.push_back(f);
  f = Frame(GL_KIND_AUTHFAIL, "alice");
  f.push_back(0);
  frames.push_back(f);
  f = Frame(GL_KIND_AUTHFAIL, "alice");
  // A well-formed frame except for its version field, written with the frame's own 16-bit helper
  // so that the byte order is right.
  gl_put16(f.data() + GL_REQ_VERSION, 2);
  frames.push_back(f);
  f = Frame(GL_KIND_AUTHFAIL, "alice");
  // Fills the whole user field and leaves no terminating zero. A reader that trusted the field as
  // a C string would run on into the fields after it.
  std::memset(f.data() + GL_REQ_USER, 'x', GL_USER_SIZE);
  frames.push_back(f);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> reply = Exchange(path_, frames[i]);
    if (frames[i].empty()) continue;  // a zero-length message: closed, nothing to answer
    ASSERT_EQ(reply.size(), GL_REPLY_SIZE);
    EXPECT_EQ(gl_get16(reply.data() + GL_REP_ANSWER), GL_ANSWER_BAD);
  }
  EXPECT_TRUE(lan_.Reports().empty());
  // Of the six frames five must be counted as bad. The lower bound leaves open whether the empty
  // message is counted too.
  EXPECT_GE(listener_.figures().badRequests, frames.size() - 1);
  // And the socket still serves.
  EXPECT_EQ(Ask(path_, GL_KIND_AUTHFAIL, "alice"), static_cast<int>(GL_ANSWER_ALLOW));
}

TEST_F(PamListenerTest, FailOpenIsCountedAndLogged) {
  // A login that went on without an answer is told as a flag on an ordinary failure report, not as
  // a kind of its own. Count and log line are checked without waiting, so both must be done before
  // the answer is sent.
  EXPECT_EQ(Ask(path_, GL_KIND_AUTHFAIL, "alice",
                GL_FLAG_REMOTE | GL_FLAG_FAILED_OPEN | GL_FLAG_AUTHENTICATED),
            static_cast<int>(GL_ANSWER_ALLOW));
  EXPECT_EQ(listener_.figures().failOpens, 1u);
  ModuleFigures m;
  ASSERT_TRUE(listener_.Figures(&m));  // for the metrics file
  EXPECT_EQ(m.failOpens, 1u);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Logon Of alice From 10.0.0.7 By sshd Went On Without The Service's Answer");
}

TEST_F(PamListenerTest, PeerOtherThanRootIsClosedUnreadAndChangesNothing) {
  // With the usual 0600 the kernel would already refuse the connect of user 65534. The directory
  // is opened as well, since a path can be reached only through directories the user may search.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);  // past the file mode, to the peer check
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string path = path_;
  platform::HeldChild nobody(65534, [&] {
    // The frame is a valid one that root would get answered, so the empty reply can come only from
    // who sent it.
    const std::vector<uint8_t> reply = Exchange(path, Frame(GL_KIND_AUTHFAIL, "alice"));
    return reply.empty();  // closed without an answer
  });
  EXPECT_TRUE(nobody.ok());
  EXPECT_TRUE(lan_.Reports().empty());
  // The child may see its connection close before the figure has been raised, hence the wait.
  EXPECT_TRUE(platform::WaitFor([&] { return listener_.figures().peersRefused == 1; }));
  EXPECT_EQ(Ask(path_, GL_KIND_AUTHFAIL, "alice"), static_cast<int>(GL_ANSWER_ALLOW));
  // The one report is from root's request just above. A second would mean that the foreign peer's
  // frame had been read after all.
  EXPECT_EQ(lan_.Reports().size(), 1u);
}

TEST_F(PamListenerTest, SourceFailingForManyNamesIsRefusedForEveryAccount) {
  // The fixture's listener owns path_ and has to give it up before another can start there.
  listener_.Stop();
  PamListener blocking(
      lan_,
      [this](std::string line) {
        std::lock_guard<std::mutex> guard(linesMutex_);
        lines_.push_back(std::move(line));
      },
      SourcePolicy{3, {"10.9.0.0/16"}, dir_.Join("blocks"), 30, {}});
  data_.settings.resetTime = 86400;  // the window
  data_.settings.forgiveTime = 120;  // how long a block lasts, minutes
  // Each block is told to the notification program's sink.
  struct Events final : AccountEventSink {
    bool AccountChanged(const AccountEvent& e) override {
      std::lock_guard<std::mutex> guard(mu);
      seen.push_back(e);
      return true;
    }
    std::mutex mu;
    std::vector<AccountEvent> seen;
  } events;
  blocking.SetBlockEvents(&events);
  std::string problem;
  ASSERT_EQ(blocking.Start(path_, data_, &problem), 0u) << problem;
  const uint32_t remote = GL_FLAG_REMOTE;
  // Made-up names count as much as accounts do; the allowed source never.
  for (const char* user : {"alice", "nosuchname", "root"}) {
    EXPECT_EQ(Ask(path_, GL_KIND_AUTHFAIL, user, remote, "2001:db8:1:2::7"), 0);
    EXPECT_EQ(Ask(path_, GL_KIND_AUTHFAIL, user, remote, "10.9.1.1"), 0);
  }
  struct Case {
    uint16_t kind;
    const char* user;
    const char* source;
    int answer;
  };
  // IPv6 sources are judged by their /64. 2001:db8:1:2:ffff::1 shares the first 64 bits with the
  // failing address and is refused, while 2001:db8:1:3::7 differs in the fourth group and is
  // allowed. carol has no failure of her own, so her refusals come from the source alone.
  for (const Case& c : std::vector<Case>{
           {GL_KIND_PREAUTH, "root", "2001:db8:1:2::7", GL_ANSWER_BLOCKED},
           {GL_KIND_PREAUTH, "carol", "2001:db8:1:2:ffff::1", GL_ANSWER_BLOCKED},  // its /64
           {GL_KIND_ACCOUNT, "carol", "2001:db8:1:2::7", GL_ANSWER_BLOCKED},
           {GL_KIND_PREAUTH, "carol", "2001:db8:1:3::7", GL_ANSWER_ALLOW},
           {GL_KIND_PREAUTH, "carol", "10.9.1.1", GL_ANSWER_ALLOW}}) {
    SCOPED_TRACE(std::string(c.user) + " from " + c.source);
    EXPECT_EQ(Ask(path_, c.kind, c.user, remote, c.source), c.answer);
  }
  const std::vector<SourceBlocks::Block> blocks = blocking.blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].group, "2001:db8:1:2::/64");
  const std::string bytes = platform::ReadAll(blocking.locksPath());
  EXPECT_EQ(gl_locks_find(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                          GL_LOCK_SOURCE, "2001:db8:1:2::/64"),
            1);
  const PamFigures f = blocking.figures();
  EXPECT_EQ(f.sourcesBlocked, 1u);
  // The three questions from the blocked /64. The six failures below are three names times two
  // sources, so the exempt network's failures are reported too.
  EXPECT_EQ(f.refusedWhileBlocked, 3u);
  EXPECT_EQ(f.failuresReported, 6u);  // every failure is still reported
  const std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Source 2001:db8:1:2::/64 Blocked, 3 Accounts Failed");
  {
    std::lock_guard<std::mutex> guard(events.mu);
    ASSERT_EQ(events.seen.size(), 1u);
    const AccountEvent& e = events.seen[0];
    EXPECT_EQ(e.kind, AccountEvent::Kind::kSourceBlock);
    EXPECT_EQ(e.address, "2001:db8:1:2::/64");
    EXPECT_EQ(e.failures, 3u);
    // The event must carry the block's own end and start, so that a notification agrees with what
    // blocks() shows.
    EXPECT_EQ(e.until, blocks[0].until);
    EXPECT_EQ(e.time, blocks[0].since);
  }
  // Searched for instead of taken by index, since only the first line's place is certain: the
  // block has to be logged before the refusals it causes.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Logon Of carol From 2001:db8:1:2:ffff::1 By sshd Refused, Source Blocked"),
            lines.end());
}

TEST_F(PamListenerTest, BlocksOutliveARestart) {
  listener_.Stop();
  data_.settings.resetTime = 86400;
  data_.settings.forgiveTime = 120;
  const std::string blocks = dir_.Join("blocks");
  auto post = [this](std::string line) {
    std::lock_guard<std::mutex> guard(linesMutex_);
    lines_.push_back(std::move(line));
  };
  std::string problem;
  {
    // With a limit of 2, the failures of alice and bob are enough. No blocks file exists yet, so
    // nothing is restored at this start.
    PamListener first(lan_, post, SourcePolicy{2, {}, blocks, 30, {}});
    ASSERT_EQ(first.Start(path_, data_, &problem), 0u) << problem;
    EXPECT_EQ(first.restoredBlocks(), 0u);
    for (const char* user : {"alice", "bob"}) {
      EXPECT_EQ(Ask(path_, GL_KIND_AUTHFAIL, user, GL_FLAG_REMOTE, "192.0.2.7"), 0);
    }
    // (The failure's answer goes out before it is counted toward the block.)
    ASSERT_TRUE(platform::WaitFor([&] { return first.blocks().size() == 1; }));
  }  // stopped as a crash would leave it: the files stay
  struct stat st {};
  ASSERT_EQ(stat(blocks.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same blocks path is what carries the block over; the two listeners share no memory of it.
  // The first one left its scope above, so the socket path is free again.
  PamListener second(lan_, post, SourcePolicy{2, {}, blocks, 30, {}});
  ASSERT_EQ(second.Start(path_, data_, &problem), 0u) << problem;
  EXPECT_EQ(second.restoredBlocks(), 1u);
  EXPECT_EQ(Ask(path_, GL_KIND_PREAUTH, "carol", GL_FLAG_REMOTE, "192.0.2.7"),
            static_cast<int>(GL_ANSWER_BLOCKED));
  EXPECT_EQ(Ask(path_, GL_KIND_PREAUTH, "carol", GL_FLAG_REMOTE, "192.0.2.8"),
            static_cast<int>(GL_ANSWER_ALLOW));
  const std::string bytes = platform::ReadAll(second.locksPath());
  EXPECT_EQ(gl_locks_find(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                          GL_LOCK_SOURCE, "192.0.2.7"),
            1);
}

// A clear ends the block everywhere the module looks (the socket and the
// locks file) and in the blocks' own file, so a restart does not bring it
// back; the other block stays.
TEST_F(PamListenerTest, AClearedBlockIsLiftedAndStaysLiftedAfterARestart) {
  listener_.Stop();
  data_.settings.resetTime = 86400;
  data_.settings.forgiveTime = 120;
  const std::string blocks = dir_.Join("blocks");
  auto post = [](std::string) {};
  std::string problem;
  {
    PamListener first(lan_, post, SourcePolicy{2, {}, blocks, 30, {}});
    ASSERT_EQ(first.Start(path_, data_, &problem), 0u) << problem;
    // Two names from each of two sources bring both to the limit of 2, which makes two blocks: one
    // to clear and one that must stay.
    for (const char* source : {"192.0.2.7", "2001:db8:1:2::9"}) {
      for (const char* user : {"alice", "bob"}) {
        EXPECT_EQ(Ask(path_, GL_KIND_AUTHFAIL, user, GL_FLAG_REMOTE, source), 0);
      }
    }
    ASSERT_TRUE(platform::WaitFor([&] { return first.BlockedSources().size() == 2; }));
    std::string group;
    // A source without a block gives false. Any address inside a blocked group clears it: the
    // failures came from ::9, the clear names ::1, and both lie in 2001:db8:1:2::/64, which is
    // handed back in group.
    EXPECT_FALSE(first.ClearSource("198.51.100.1", &group));
    ASSERT_TRUE(first.ClearSource("2001:db8:1:2::1", &group));
    EXPECT_EQ(group, "2001:db8:1:2::/64");
    ASSERT_EQ(first.BlockedSources().size(), 1u);
    EXPECT_EQ(Ask(path_, GL_KIND_PREAUTH, "carol", GL_FLAG_REMOTE, "2001:db8:1:2::9"),
              static_cast<int>(GL_ANSWER_ALLOW));
    EXPECT_EQ(Ask(path_, GL_KIND_PREAUTH, "carol", GL_FLAG_REMOTE, "192.0.2.7"),
              static_cast<int>(GL_ANSWER_BLOCKED));
    const std::string bytes = platform::ReadAll(first.locksPath());
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(gl_locks_find(b, bytes.size(), GL_LOCK_SOURCE, "2001:db8:1:2::/64"), 0);
    EXPECT_EQ(gl_locks_find(b, bytes.size(), GL_LOCK_SOURCE, "192.0.2.7"), 1);
  }
  PamListener second(lan_, post, SourcePolicy{2, {}, blocks, 30, {}});
  ASSERT_EQ(second.Start(path_, data_, &problem), 0u) << problem;
  // One block of two comes back. If the clear had changed only the running listener and not the
  // file, this would be 2.
  EXPECT_EQ(second.restoredBlocks(), 1u);
  EXPECT_EQ(Ask(path_, GL_KIND_PREAUTH, "carol", GL_FLAG_REMOTE, "2001:db8:1:2::9"),
            static_cast<int>(GL_ANSWER_ALLOW));
}

// A block and an unfamiliar-scope lock that reach their time end on the
// listener's thread: each is logged and told to the sink, as the forgive
// time's doing.
TEST_F(PamListenerTest, BlocksAndUnfamiliarLocksThatEndAreTold) {
  listener_.Stop();
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  const std::string blocks = dir_.Join("blocks");
  // The block ends 3 s from now: a start that finds it over drops it
  // untold, and one second ahead was crossed when the set-up below ran
  // over a second boundary (seen on a loaded machine).
  ASSERT_EQ(
      platform::ReplaceFileAtomically(
          blocks,
          "192.0.2.7 " + std::to_string(now - 100) + " " + std::to_string(now + 3) + " 10\n", 0600),
      0u);
  data_.settings.forgiveTime = 1;  // minutes
  struct Events final : AccountEventSink {
    bool AccountChanged(const AccountEvent& e) override {
      std::lock_guard<std::mutex> guard(mu);
      seen.push_back(e);
      return true;
    }
    // WaitFor polls this while the listener's thread may be adding an event, so it takes the lock
    // as well.
    size_t size() {
      std::lock_guard<std::mutex> guard(mu);
      return seen.size();
    }
    std::mutex mu;
    std::vector<AccountEvent> seen;
  } events;
  PamListener ending(
      lan_,
      [this](std::string line) {
        std::lock_guard<std::mutex> guard(linesMutex_);
        lines_.push_back(std::move(line));
      },
      SourcePolicy{3, {}, blocks, 30, {}}, ScopePolicy{true, ""});
  ending.SetBlockEvents(&events);
  // The limit of 1 makes this first failure lock at once. It is dated 59 s back and the forgive
  // time is 1 minute, so the lock ends at now - 59 + 60, one second from now.
  ASSERT_TRUE(ending.unfamiliarLocks().Fail("alice", now - 59, 1, 86400).lockedNow);
  std::string problem;
  ASSERT_EQ(ending.Start(path_, data_, &problem), 0u) << problem;
  ASSERT_EQ(ending.restoredBlocks(), 1u);
  ASSERT_TRUE(platform::WaitFor([&] { return events.size() == 2; })) << events.size();
  // The listener must be stopped before the loop below, which reads events.seen without taking the
  // mutex.
  ending.Stop();
  std::vector<std::string> told;
  for (const AccountEvent& e : events.seen) {
    // A source event carries an address and an account event a user, so joining the two fields
    // gives whichever is set. An event of another kind becomes "other" and fails the comparison.
    told.push_back(std::string(e.kind == AccountEvent::Kind::kSourceRelease       ? "source "
                               : e.kind == AccountEvent::Kind::kUnfamiliarRelease ? "unfamiliar "
                                                                                  : "other ") +
                   e.address + e.user + " " + e.reason);
  }
  // Sorted because the order of the two endings is not part of what is tested.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told,
            (std::vector<std::string>{"source 192.0.2.7 forgive", "unfamiliar alice forgive"}));
  const std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Source 192.0.2.7 Released"), lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "User Account alice Enabled For Unfamiliar Sources"),
      lines.end());
}

TEST_F(PamListenerTest, LogonsMakeTheirSourcesFamiliarAndTheyAreKept) {
  listener_.Stop();
  const std::string familiar = dir_.Join("familiar");
  auto post = [](std::string) {};
  std::string problem;
  {
    PamListener first(lan_, post, SourcePolicy{10, {}, {}, 30, familiar});
    ASSERT_EQ(first.Start(path_, data_, &problem), 0u) << problem;
    // Two logons that make one familiar entry: the name is kept in lower case, and ::7 and ::8
    // fall in the same /64.
    EXPECT_EQ(Ask(path_, GL_KIND_ACCOUNT, "Alice", GL_FLAG_REMOTE, "2001:db8:1:2::7"), 0);
    EXPECT_EQ(Ask(path_, GL_KIND_ACCOUNT, "alice", GL_FLAG_REMOTE, "2001:db8:1:2::8"), 0);
    ASSERT_TRUE(platform::WaitFor([&] { return first.figures().familiarSources == 1; }));
    Lock(0, "bob", 1000);
    first.WakeupDone(data_, false);
    EXPECT_EQ(Ask(path_, GL_KIND_ACCOUNT, "bob", GL_FLAG_REMOTE, "192.0.2.7"),
              static_cast<int>(GL_ANSWER_LOCKED));  // a refused logon is none
  }
  // Read after the first listener is gone, so the file is in its final state.
  const std::string text = platform::ReadAll(familiar);
  // "alice " takes up indexes 0 to 5, so the search from 6 starts at the address and stops at the
  // space behind it. What follows on the line is left out of the comparison.
  EXPECT_EQ(text.substr(0, text.find(' ', 6)), "alice 2001:db8:1:2::/64") << text;
  EXPECT_EQ(text.find("bob"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(familiar.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PamListener second(lan_, post, SourcePolicy{10, {}, {}, 30, familiar});
  ASSERT_EQ(second.Start(path_, data_, &problem), 0u) << problem;
  ModuleFigures m;
  ASSERT_TRUE(second.Figures(&m));
  EXPECT_EQ(m.familiarSources, 1u);
}

// Each file the listener keeps in the state directory is read back only when
// no other user could have written it: one with another owner or that
// others can write is not used (a line names it and says why), and the
// listener serves on without what it held.
TEST_F(PamListenerTest, AFileAnotherUserCouldHaveWrittenIsNotUsed) {
  listener_.Stop();
  data_.settings.resetTime = 86400;
  data_.settings.forgiveTime = 120;
  const std::string blocks = dir_.Join("blocks");
  const std::string familiar = dir_.Join("familiar");
  const std::string unfamiliar = dir_.Join("unfamiliar");
  const SourcePolicy policy{2, {}, blocks, 30, familiar};
  const ScopePolicy scope{true, unfamiliar};
  auto post = [this](std::string line) {
    std::lock_guard<std::mutex> guard(linesMutex_);
    lines_.push_back(std::move(line));
  };
  // What each file holds, as the restarted listener has it.
  auto held = [](PamListener& l, const std::string& file) -> size_t {
    ModuleFigures m;
    EXPECT_TRUE(l.Figures(&m));
    if (file == "blocks") return m.blockedSources;
    if (file == "familiar") return m.familiarSources;
    return m.unfamiliarLocked;
  };
  std::string problem;
  {
    PamListener first(lan_, post, policy, scope);
    ASSERT_EQ(first.Start(path_, data_, &problem), 0u) << problem;
    // One step for each file: this logon makes a familiar source, the two failures below reach the
    // block limit of 2, and the Fail call sets the unfamiliar-scope lock.
    EXPECT_EQ(Ask(path_, GL_KIND_ACCOUNT, "alice", GL_FLAG_REMOTE, "127.0.0.3"), GL_ANSWER_ALLOW);
    for (const char* user : {"bob", "carol"}) {
      EXPECT_EQ(Ask(path_, GL_KIND_AUTHFAIL, user, GL_FLAG_REMOTE, "192.0.2.7"), 0);
    }
    ASSERT_TRUE(platform::WaitFor(
        [&] { return first.blocks().size() == 1 && first.figures().familiarSources == 1; }));
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_TRUE(first.unfamiliarLocks().Fail("alice", now, 1, 86400).lockedNow);
    first.WakeupDone(data_, false);
  }
  struct Case {
    const char* file;
    const char* tamper;
    uid_t owner;  // -1: this user's
    mode_t mode;
    const char* why;
  };
  // Each case breaks one rule and keeps the other: either the right owner with mode 0666, or mode
  // 0600 with a foreign owner. With an owner of -1, chown leaves the owner as it is. For a foreign
  // owner the log line must contain the user id.
  for (const Case& c : std::vector<Case>{
           {"blocks", "mode 0666", static_cast<uid_t>(-1), 0666, "other users can write it"},
           {"blocks", "owner 65534", 65534, 0600, "65534"},
           {"familiar", "mode 0666", static_cast<uid_t>(-1), 0666, "other users can write it"},
           {"familiar", "owner 65534", 65534, 0600, "65534"},
           {"unfamiliar", "mode 0666", static_cast<uid_t>(-1), 0666, "other users can write it"},
           {"unfamiliar", "owner 65534", 65534, 0600, "65534"}}) {
    SCOPED_TRACE(std::string(c.file) + " with " + c.tamper);
    const std::string file = dir_.Join(c.file);
    const std::string saved = platform::ReadAll(file);
    ASSERT_FALSE(saved.empty());
    {  // sound, it is used
      // The control for the case: the same contents are taken when owner and mode are right, so
      // the 0 further down comes from the tampering alone.
      PamListener sound(lan_, post, policy, scope);
      ASSERT_EQ(sound.Start(path_, data_, &problem), 0u) << problem;
      EXPECT_EQ(held(sound, c.file), 1u);
    }
    // The listener just stopped may have rewritten the file, so the saved bytes are put back
    // before owner and mode are changed.
    ASSERT_EQ(platform::ReplaceFileAtomically(file, saved, 0600), 0u);
    ASSERT_EQ(chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    {
      std::lock_guard<std::mutex> guard(linesMutex_);
      // Drops the lines of earlier listeners, so that a "Not Used" line found below comes from
      // this start.
      lines_.clear();
    }
    {
      PamListener tampered(lan_, post, policy, scope);
      ASSERT_EQ(tampered.Start(path_, data_, &problem), 0u) << problem;
      EXPECT_EQ(held(tampered, c.file), 0u);
      EXPECT_EQ(Ask(path_, GL_KIND_PREAUTH, "dave", GL_FLAG_REMOTE, "198.51.100.1"),
                GL_ANSWER_ALLOW);  // serving on
      const std::vector<std::string> lines = Lines();
      const auto named = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(file + " Not Used (") != std::string::npos;
      });
      // Has to end the test on failure, because the next line dereferences named.
      ASSERT_NE(named, lines.end()) << testing::PrintToString(lines);
      EXPECT_NE(named->find(c.why), std::string::npos) << *named;
    }
    // Put back as it was, for the next case.
    ASSERT_EQ(platform::ReplaceFileAtomically(file, saved, 0600), 0u);
  }
}

TEST_F(PamListenerTest, UnfamiliarScopeLockRefusesOnlyUnfamiliarSourcesAndIsKept) {
  listener_.Stop();
  const SourcePolicy policy{0, {}, "", kDefaultFamiliarDays, dir_.Join("familiar")};
  const ScopePolicy scope{true, dir_.Join("unfamiliar")};
  auto post = [this](std::string line) {
    std::lock_guard<std::mutex> guard(linesMutex_);
    lines_.push_back(std::move(line));
  };
  const std::string locks = path_ + ".locks";
  data_.settings.resetTime = 86400;
  data_.settings.forgiveTime = 120;  // the lock lasts past the test
  {
    PamListener scoped(lan_, post, policy, scope);
    std::string problem;
    ASSERT_EQ(scoped.Start(path_, data_, &problem), 0u) << problem;
    // The owner's logon makes 127.0.0.3 familiar; a try that is only asked
    // about (preauth) makes nothing familiar.
    EXPECT_EQ(Ask(path_, GL_KIND_ACCOUNT, "alice", GL_FLAG_REMOTE, "127.0.0.3"), GL_ANSWER_ALLOW);
    EXPECT_EQ(Ask(path_, GL_KIND_PREAUTH, "alice", GL_FLAG_REMOTE, "127.0.0.4"), GL_ANSWER_ALLOW);
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_TRUE(scoped.IsFamiliar("alice", "127.0.0.3", now));
    EXPECT_FALSE(scoped.IsFamiliar("alice", "127.0.0.4", now));
    // What the main loop does at the limit, then the wake-up's publishing.
    ASSERT_TRUE(scoped.unfamiliarLocks().Fail("alice", now, 1, 86400).lockedNow);
    scoped.WakeupDone(data_, false);
  }
  PamListener restarted(lan_, post, policy, scope);
  std::string problem;
  ASSERT_EQ(restarted.Start(path_, data_, &problem), 0u) << problem;
  struct Case {
    uint16_t kind;
    const char* user;
    const char* source;
    int answer;
  };
  for (const Case& c : std::vector<Case>{
           {GL_KIND_PREAUTH, "alice", "127.0.0.3", GL_ANSWER_ALLOW},  // the owner goes on
           {GL_KIND_PREAUTH, "ALICE", "127.0.0.2", GL_ANSWER_LOCKED},
           {GL_KIND_ACCOUNT, "alice", "127.0.0.4", GL_ANSWER_LOCKED},
           {GL_KIND_PREAUTH, "bob", "127.0.0.2", GL_ANSWER_ALLOW}}) {
    SCOPED_TRACE(std::string(c.user) + " from " + c.source);
    EXPECT_EQ(Ask(path_, c.kind, c.user, GL_FLAG_REMOTE, c.source), c.answer);
  }
  EXPECT_EQ(restarted.figures().refusedUnfamiliar, 2u);
  // On an outage the module reads the same answer from the locks file.
  struct Listed {
    const char* user;
    const char* source;
    int listed;
  };
  const std::string bytes = platform::ReadAll(locks);
  for (const Listed& c : std::vector<Listed>{
           {"alice", "127.0.0.3", 0}, {"Alice", "127.0.0.2", 1}, {"bob", "127.0.0.2", 0}}) {
    SCOPED_TRACE(std::string(c.user) + " from " + c.source);
    // Takes both name and source: it gives 1 only when the account has such a lock and the source
    // is not familiar to it. The file must therefore carry alice's familiar sources along with her
    // lock.
    EXPECT_EQ(gl_locks_refuse_unfamiliar(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), c.user, c.source),
              c.listed);
  }
  const std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Logon Of ALICE From 127.0.0.2 By sshd Refused While Locked For Unfamiliar "
                      "Sources"),
            lines.end());
}

// Past the limit each failure only changes a count: the locks file (written
// and synced on the thread that answers the module) stays as it is until
// what it lists changes.
TEST_F(PamListenerTest, LocksFileIsWrittenOnlyWhenWhatItListsChanges) {
  listener_.Stop();
  const ScopePolicy scope{true, dir_.Join("unfamiliar")};
  data_.settings.resetTime = 86400;
  data_.settings.forgiveTime = 120;  // the locks last past the test
  PamListener scoped(
      lan_, [](std::string) {}, SourcePolicy{}, scope);
  std::string problem;
  ASSERT_EQ(scoped.Start(path_, data_, &problem), 0u) << problem;
  const std::string locks = path_ + ".locks";
  // Each write puts a new file in the old one's place, which shows as a changed inode number. The
  // same number therefore means that nothing was written, which comparing the contents could not
  // show.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(stat(locks.c_str(), &st), 0);
    return st.st_ino;
  };
  // What the main loop does with a failure, its wake-up's publishing, and a
  // question, so the listener's own round has run too.
  auto fail = [&](const char* user) {
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    const UnfamiliarLocks::Failure f = scoped.unfamiliarLocks().Fail(user, now, 1, 86400);
    scoped.WakeupDone(data_, false);
    EXPECT_EQ(Ask(path_, GL_KIND_PREAUTH, "nobody-here"), static_cast<int>(GL_ANSWER_ALLOW));
    return f;
  };
  ASSERT_TRUE(fail("alice").lockedNow);
  const ino_t locked = inode();
  // With a limit of 1 the first failure has locked alice, so these three raise her count only.
  // Each still goes through WakeupDone and a question, the two occasions on which the file might
  // be rewritten.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail("alice").alreadyLocked);
  EXPECT_EQ(inode(), locked);
  const std::string bytes = platform::ReadAll(locks);
  // Guards against passing for the wrong reason: the untouched file must still hold alice's lock.
  EXPECT_EQ(gl_locks_refuse_unfamiliar(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       "alice", "127.0.0.2"),
            1);
  ASSERT_TRUE(fail("carol").lockedNow);  // a second lock is a change
  EXPECT_NE(inode(), locked);
}

TEST_F(PamListenerTest, StopRemovesTheSocketButKeepsTheLocks) {
  listener_.Stop();
  struct stat st {};
  // A missing socket is how the module meets an outage, and it then reads the locks file, so that
  // file has to survive the stop.
  EXPECT_NE(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(stat(listener_.locksPath().c_str(), &st), 0);
  listener_.Stop();  // twice is fine
}

}  // namespace
}  // namespace gravelock::service
