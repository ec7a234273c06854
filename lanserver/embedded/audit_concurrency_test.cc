// A reader never sees a torn or out-of-order audit trail while another
// process, or another thread, appends to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/audit_entry.h"
#include "lanserver/embedded/embedded_domain.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

constexpr uint32_t kBase = 1700000000;
constexpr int kEntries = 1000;
constexpr int kBatch = 100;

// Built with append rather than "literal" + string: GCC 12 at -O3 warns
// falsely (-Wrestrict) about the latter.
std::string UserOf(int i) { return std::string("u").append(std::to_string(i)); }
std::string ComputerOf(int i) { return std::string("WS").append(std::to_string(i % 10)); }
uint16_t TypeOf(int i) { return i % 3 == 0 ? AE_LOGON : AE_BADPW; }

uint32_t Append(EmbeddedDomain& d, int i) {
  return d.AppendAudit(kBase + i, TypeOf(i), UserOf(i).c_str(), ComputerOf(i).c_str());
}

// Reads the whole trail through the LanServer interface and checks that
// it is entry i-1, i-2, ..., 0 for some i, each entry whole and
// consistent. Returns the number of entries, or -1 after a failure.
int ReadAndCheck(LanServer& ls, std::vector<uint8_t>* buf) {
  AuditHandle h;  // 0, 0, -1, -1 before every read
  uint32_t n = 0, total = 0;
  uint32_t rc = ls.NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf->data(),
                                static_cast<uint32_t>(buf->size()), &n, &total);
  if (rc != 0) {
    ADD_FAILURE() << "read returned " << rc;
    return -1;
  }
  if (total != n) {
    ADD_FAILURE() << "total " << total << " differs from the bytes read " << n;
    return -1;
  }
  std::vector<AuditEntryView> entries;
  for (uint32_t pos = 0; pos < n;) {
    AuditEntryView v;
    if (ParseAuditEntry(buf->data() + pos, n - pos, &v) != 0) {
      ADD_FAILURE() << "torn entry at byte " << pos << " of " << n;
      return -1;
    }
    entries.push_back(v);
    pos += v.length;
  }
  int count = static_cast<int>(entries.size());
  for (int k = 0; k < count; ++k) {
    int i = count - 1 - k;  // newest first
    const AuditEntryView& v = entries[k];
    if (v.time != kBase + i || v.type != TypeOf(i) || v.user != UserOf(i) ||
        v.computer != ComputerOf(i)) {
      ADD_FAILURE() << "entry " << k << " of " << count << " is out of order or wrong: time "
                    << v.time - kBase << " user " << v.user;
      return -1;
    }
  }
  return count;
}

TEST(AuditConcurrency, ReaderProcessNeverSeesATornOrOutOfOrderTrail) {
  platform::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("domain.db");
  std::unique_ptr<EmbeddedDomain> reader;
  std::string message;
  ASSERT_EQ(EmbeddedDomain::Create(path, "CORP", "DC1", false, &reader, &message), 0u) << message;

  // The writer appends in batches; before each further batch it waits for
  // a token the reader sends once it has seen the previous batch whole,
  // so reads are known to happen part-way through.
  int tokens[2];
  ASSERT_EQ(pipe(tokens), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(tokens[1]);
    std::unique_ptr<EmbeddedDomain> d;
    std::string m;
    if (EmbeddedDomain::Open(path, &d, &m) != 0) _exit(10);
    for (int i = 0; i < kEntries; ++i) {
      if (i > 0 && i % kBatch == 0) {
        char c;
        if (read(tokens[0], &c, 1) != 1) _exit(11);
      }
      if (Append(*d, i) != 0) _exit(12);
    }
    _exit(0);
  }
  close(tokens[0]);

  LanServer& ls = *reader;
  std::vector<uint8_t> buf(32768);
  int reads = 0, last = 0, batchesSeen = 0;
  bool writerDone = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!writerDone && waitpid(writer, &status, WNOHANG) == writer) writerDone = true;
    int count = ReadAndCheck(ls, &buf);
    ASSERT_GE(count, 0);
    ++reads;
    ASSERT_GE(count, last) << "a read went back in time";
    last = count;
    if (count >= (batchesSeen + 1) * kBatch && batchesSeen + 1 < kEntries / kBatch) {
      ++batchesSeen;
      char c = 't';
      ASSERT_EQ(write(tokens[1], &c, 1), 1);
    }
    if (writerDone) break;
  }
  close(tokens[1]);
  ASSERT_TRUE(writerDone) << "the writer did not finish in time";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAndCheck(ls, &buf), kEntries);
  EXPECT_EQ(batchesSeen, kEntries / kBatch - 1) << "reads did not see each batch";
  EXPECT_GT(reads, batchesSeen);
}

TEST(AuditConcurrency, TwoThreadsShareOneConnection) {
  platform::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::unique_ptr<EmbeddedDomain> d;
  std::string message;
  ASSERT_EQ(EmbeddedDomain::Create(dir.Join("domain.db"), "CORP", "DC1", false, &d, &message), 0u)
      << message;
  ASSERT_EQ(d->AddAccount("alice", USER_PRIV_USER, 0), 0u);
  constexpr int kCount = 200;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(Append(*d, i), 0u);
      uint8_t flags[2] = {static_cast<uint8_t>(i & 2), 0};
      EXPECT_EQ(d->NetUserSetInfo(nullptr, "alice", 2, flags, 2, PARMNUM_FLAGS), 0u);
    }
    done = true;
  });
  std::vector<uint8_t> buf(32768);
  int last = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    bool finished = done;
    int count = ReadAndCheck(*d, &buf);
    EXPECT_GE(count, last);
    if (count < 0) break;
    last = count;
    uint8_t info[kUserInfo2Size];
    uint32_t size = 0;
    EXPECT_EQ(d->NetUserGetInfo(nullptr, "alice", 2, info, sizeof info, &size), 0u);
    if (finished) break;
  }
  writer.join();
  EXPECT_EQ(last, kCount);
}

}  // namespace
}  // namespace gravelock::lanserver
