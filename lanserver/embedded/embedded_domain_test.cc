// The embedded domain's own promises: missing, damaged, busy and shared
// stores; creating and replacing a store; names it will not hold.
#include "lanserver/embedded/embedded_domain.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "lanserver/audit_entry.h"
#include "lanserver/backend.h"
#include "lanserver/records.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

using platform::ReadAll;

// Runs EmbeddedDomain against real SQLite files in a temporary directory. A test usually makes a
// store at path_ through the fixture, changes it through the class or behind its back, and then
// checks what the class reports. The changes from outside come from raw sqlite3 connections, from
// WriteAll, which replaces a file's whole content, and from removing files. Child processes supply
// what one process cannot: a lock held by somebody else, and a user who does not own the store.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// GoogleTest builds a new fixture for each test, so no store is shared between tests. SetUp only
// chooses the path; the file does not exist until a test creates it.
class EmbeddedDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.Join("domain.db");
  }
  // Creates without force, so it fails if path_ already holds a store. EXPECT_EQ does not stop the
  // test, which is why callers assert that the result is not null before using it.
  std::unique_ptr<EmbeddedDomain> Create() {
    std::unique_ptr<EmbeddedDomain> d;
    std::string message;
    EXPECT_EQ(EmbeddedDomain::Create(path_, "CORP", "\\\\DC1", false, &d, &message), 0u) << message;
    return d;
  }
  platform::TempDir dir_;
  std::string path_;
};

TEST_F(EmbeddedDomainTest, MissingStoreIs2227AndNamesThePathAndTheFix) {
  std::unique_ptr<EmbeddedDomain> d;
  std::string message;
  EXPECT_EQ(EmbeddedDomain::Open(path_, &d, &message), NERR_UASNotStarted);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(message.find(path_), std::string::npos) << message;
  EXPECT_NE(message.find("domainctl init"), std::string::npos) << message;
  // A plain sqlite3_open makes a missing file, so a mistyped path could turn into an empty store;
  // this checks that nothing appeared.
  EXPECT_NE(access(path_.c_str(), F_OK), 0) << "opening must not create a store";
}

TEST_F(EmbeddedDomainTest, DamagedStoreIs2247AndItsBytesAreLeftAlone) {
  {
    std::unique_ptr<EmbeddedDomain> d = Create();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->AddAccount("alice", USER_PRIV_ADMIN, 0), 0u);
    // The 300 entries make the file longer than two pages of 4096 bytes, so that halving it and
    // overwriting its second page both hit real content.
    for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(d->AppendAudit(i, AE_BADPW, "bob", "WS1"), 0u);
  }
  const std::string sound = ReadAll(path_);
  ASSERT_GT(sound.size(), 8192u);

  // A foreign SQLite database: sound as a file, but not a domain store.
  std::string foreign = dir_.Join("foreign.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = sound;
  // Inverts 104 bytes from the start of the second 4096-byte page. Inverting changes every byte in
  // the range whatever it held, which writing a fixed value would not promise.
  for (size_t i = 4096; i < 4200; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  const Case cases[] = {
      {"garbage", std::string(5000, 'g')},
      {"empty file", ""},
      {"truncated to half", sound.substr(0, sound.size() / 2)},
      {"header only", sound.substr(0, 100)},
      {"second page overwritten", flipped},
      {"foreign database", ReadAll(foreign)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A -wal file left from the sound store could supply good pages in place of the damaged ones
    // and hide the damage from the open.
    for (const char* suffix : {"-wal", "-shm"}) unlink((path_ + suffix).c_str());
    WriteAll(path_, c.bytes);
    std::unique_ptr<EmbeddedDomain> d;
    std::string message;
    EXPECT_EQ(EmbeddedDomain::Open(path_, &d, &message), NERR_InvalidDatabase);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(message.find("damaged"), std::string::npos) << message;
    EXPECT_NE(message.find(path_), std::string::npos) << message;
    // Compared inside EXPECT_TRUE so that a failure does not print both files' bytes.
    EXPECT_TRUE(ReadAll(path_) == c.bytes) << "the damaged file was changed";
    // Creating without --force refuses it as well.
    EXPECT_EQ(EmbeddedDomain::Create(path_, "CORP", "DC1", false, &d, &message), ERROR_FILE_EXISTS);
    EXPECT_TRUE(ReadAll(path_) == c.bytes);
  }
}

TEST_F(EmbeddedDomainTest, CreateRefusesAnExistingStoreUnlessForced) {
  std::unique_ptr<EmbeddedDomain> first = Create();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->AddAccount("alice", USER_PRIV_ADMIN, 0), 0u);
  ASSERT_EQ(first->AppendAudit(1, AE_LOGON, "alice", "PC"), 0u);

  std::unique_ptr<EmbeddedDomain> second;
  std::string message;
  EXPECT_EQ(EmbeddedDomain::Create(path_, "OTHER", "DC2", false, &second, &message),
            ERROR_FILE_EXISTS);
  EmbeddedDomain::Account a;
  // The first connection still finds alice, so the refusal came before anything was emptied.
  EXPECT_EQ(first->GetAccount("alice", &a), 0u) << "a refused create changed the store";

  // Forced: emptied in place, so a connection already open sees the new
  // domain at once.
  ASSERT_EQ(EmbeddedDomain::Create(path_, "OTHER", "DC2", true, &second, &message), 0u) << message;
  EXPECT_EQ(second->domainName(), "OTHER");
  // The controller was given as DC2 and comes back with two leading backslashes; the fixture
  // passes them itself, and both forms are accepted.
  EXPECT_EQ(second->controllerName(), "\\\\DC2");
  // Asked through the connection opened before the forced create, which must not go on answering
  // from the old rows.
  EXPECT_EQ(first->GetAccount("alice", &a), NERR_UserNotFound);
  std::vector<EmbeddedDomain::AuditRow> rows;
  ASSERT_EQ(first->ListAudit(0, &rows), 0u);
  EXPECT_TRUE(rows.empty());

  // Forced over a file that is no store: replaced.
  second.reset();
  // Both connections are closed before the file's bytes are replaced, so no open connection works
  // on a file rewritten under it.
  first.reset();
  WriteAll(path_, "not a database at all, just text");
  ASSERT_EQ(EmbeddedDomain::Create(path_, "THIRD", "DC3", true, &second, &message), 0u) << message;
  EXPECT_EQ(second->domainName(), "THIRD");
}

// The identity the service's state is tied to: the same at every open of
// one store, another for a store made again, and given by its owner's
// first open to a store made before stores had one.
TEST_F(EmbeddedDomainTest, StoreIdentityIsTheStoresOwn) {
  std::unique_ptr<EmbeddedDomain> d = Create();
  ASSERT_NE(d, nullptr);
  const std::string id = d->StoreIdentity();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(d->ServiceStatePath(), path_ + ".gravemon-state");
  // Closed and opened again, so the identity must come from the file and not from the object that
  // made it.
  d.reset();
  std::string message;
  ASSERT_EQ(EmbeddedDomain::Open(path_, &d, &message), 0u) << message;
  EXPECT_EQ(d->StoreIdentity(), id);
  std::unique_ptr<EmbeddedDomain> again;
  // A forced create at the same path counts as a new store although the file is reused, so state
  // kept for the old identity no longer matches.
  ASSERT_EQ(EmbeddedDomain::Create(path_, "CORP", "DC1", true, &again, &message), 0u) << message;
  EXPECT_NE(again->StoreIdentity(), id);
  EXPECT_EQ(again->StoreIdentity().size(), 32u);
  again.reset();
  d.reset();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  // Removing the row turns the store into one made before identities existed.
  ASSERT_EQ(sqlite3_exec(raw, "DELETE FROM meta WHERE key = 'store_id'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_EQ(EmbeddedDomain::Open(path_, &d, &message), 0u) << message;
  const std::string given = d->StoreIdentity();
  EXPECT_EQ(given.size(), 32u);
  // The second open must return the same value, which shows that the first one saved the identity
  // instead of making up a new one per connection.
  d.reset();
  ASSERT_EQ(EmbeddedDomain::Open(path_, &d, &message), 0u) << message;
  EXPECT_EQ(d->StoreIdentity(), given);
}

TEST_F(EmbeddedDomainTest, CreateChecksNamesAndMakesReadableFiles) {
  std::unique_ptr<EmbeddedDomain> d;
  std::string message;
  EXPECT_EQ(EmbeddedDomain::Create(path_, "", "DC", false, &d, &message), NERR_InvalidParameter);
  // This domain name has 16 characters and is refused for its length, as the empty one above is
  // for having none.
  EXPECT_EQ(EmbeddedDomain::Create(path_, "SIXTEEN_LETTERSX", "DC", false, &d, &message),
            NERR_InvalidParameter);
  // The controller is two backslashes and nothing else, so no name is left after the prefix.
  EXPECT_EQ(EmbeddedDomain::Create(path_, "D", "\\\\", false, &d, &message), NERR_InvalidParameter);
  // The refused names must not leave a file behind, or a later create without force would meet an
  // existing store.
  EXPECT_NE(access(path_.c_str(), F_OK), 0);

  // With this umask, files would come out as 0600 and directories as 0700. The modes expected
  // below, 0644 and 0755, therefore have to be set by Create itself.
  mode_t old = umask(077);
  // Neither a nor b exists yet, so Create also has to make the directories on the way.
  std::string nested = dir_.Join("a/b/domain.db");
  ASSERT_EQ(EmbeddedDomain::Create(nested, "D", "DC", false, &d, &message), 0u) << message;
  // The umask belongs to the whole process, so it is put back before the checks.
  umask(old);
  d.reset();  // the -wal and -shm files stay behind for readers
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st;
    ASSERT_EQ(stat((nested + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  struct stat st;
  ASSERT_EQ(stat(dir_.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(EmbeddedDomainTest, NamesLanServerCannotHoldAreRefusedOrReadAsAbsent) {
  std::unique_ptr<EmbeddedDomain> d = Create();
  ASSERT_NE(d, nullptr);
  // One character over each limit: a user name has at most 20 and a computer name at most 15.
  const std::string user21(21, 'u'), computer16(16, 'c');
  EXPECT_EQ(d->AddAccount(user21, USER_PRIV_USER, 0), NERR_InvalidParameter);
  EXPECT_EQ(d->AddAccount("", USER_PRIV_USER, 0), NERR_InvalidParameter);
  // Privileges run from 0 to USER_PRIV_ADMIN, which is 2, so 3 is the first one refused.
  EXPECT_EQ(d->AddAccount("x", 3, 0), NERR_InvalidParameter);
  EXPECT_EQ(d->AppendAudit(1, AE_BADPW, user21.c_str(), "PC"), NERR_InvalidParameter);
  EXPECT_EQ(d->AppendAudit(1, AE_BADPW, "bob", computer16.c_str()), NERR_InvalidParameter);
  ASSERT_EQ(d->AddAccount("Alice", USER_PRIV_USER, 0), 0u);
  // Names that differ only in case are one account, so the second spelling collides with the
  // first.
  EXPECT_EQ(d->AddAccount("ALICE", USER_PRIV_USER, 0), NERR_UserExists);

  // A row written behind the store's back with an over-long name.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  // The domain's own connection is still open, so the raw one waits up to 5 seconds for a lock
  // instead of failing at once.
  sqlite3_busy_timeout(raw, 5000);
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO audit(time, type, user, computer, size)"
                         " VALUES(7, 3, 'administrator_and_more', 'PC', 0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  uint8_t buf[256];
  uint32_t n = 0;
  AuditHandle h;
  // The stored user has 22 characters. The entry is still returned with its time and computer, but
  // its user counts as absent; cut to 20 characters it could name some other account.
  ASSERT_EQ(d->NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, nullptr), 0u);
  AuditEntryView v;
  ASSERT_EQ(ParseAuditEntry(buf, n, &v), 0u);
  EXPECT_EQ(v.time, 7u);
  EXPECT_FALSE(v.hasUser) << "an over-long name must not be cut to another account's";
  EXPECT_EQ(v.computer, "PC");
}

TEST_F(EmbeddedDomainTest, TrailSizeFollowsAppendsClearsAndOtherTools) {
  std::unique_ptr<EmbeddedDomain> d = Create();
  ASSERT_NE(d, nullptr);
  // Asks for the trail's size with a null buffer of length 0. The total starts at 12345, so a call
  // that leaves it unwritten fails the comparisons below.
  auto total = [&] {
    uint32_t n = 0, t = 12345;
    AuditHandle h;
    uint32_t rc = d->NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, nullptr, 0, &n, &t);
    EXPECT_EQ(rc, t == 0 ? 0u : NERR_BufTooSmall) << "a size query of an empty trail is 0";
    return t;
  };
  ASSERT_EQ(d->AppendAudit(1, AE_BADPW, "bob", "WS1"), 0u);      // 26 bytes
  // Both sizes fit 18 fixed bytes plus each name with its terminator: 18 + 4 + 4 = 26 for bob at
  // WS1, and 18 + 6 = 24 for alice, as a null computer takes no room.
  ASSERT_EQ(d->AppendAudit(2, AE_LOGON, "alice", nullptr), 0u);  // 24 bytes
  EXPECT_EQ(total(), 50u);
  ASSERT_EQ(d->ClearAudit(), 0u);
  EXPECT_EQ(total(), 0u);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  // Written by another connection after d has reported 0, so a total that d had merely remembered
  // would now be wrong.
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO audit(time, type, user, computer, size)"
                         " VALUES(3, 14, 'carol', NULL, 24)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(total(), 24u);
}

TEST_F(EmbeddedDomainTest, TrailKeepsItsMaximumAndDropsTheOldestFirst) {
  std::unique_ptr<EmbeddedDomain> d = Create();
  ASSERT_NE(d, nullptr);
  uint32_t max = 0;
  ASSERT_EQ(d->GetAuditMax(&max), 0u);
  EXPECT_EQ(max, EmbeddedDomain::kDefaultAuditMax);
  EXPECT_EQ(d->SetAuditMax(EmbeddedDomain::kMinAuditMax - 1), NERR_InvalidParameter);
  // The entry times 0 to 1499 double as serial numbers, so the checks below can tell which entries
  // were dropped.
  for (uint32_t i = 0; i < 1500; ++i) ASSERT_EQ(d->AppendAudit(i, AE_BADPW, "bob", "WS1"), 0u);
  // Lowering the maximum drops the oldest at once; every append then
  // drops one more, also for rows written by another tool.
  ASSERT_EQ(d->SetAuditMax(1000), 0u);
  ASSERT_EQ(d->GetAuditMax(&max), 0u);
  EXPECT_EQ(max, 1000u);
  // ListAudit returns the newest entry first, so front is the newest and back the oldest. A failed
  // ASSERT in here leaves the lambda only; the test itself goes on.
  auto check = [&](uint32_t oldestTime, uint32_t newestTime) {
    std::vector<EmbeddedDomain::AuditRow> rows;
    ASSERT_EQ(d->ListAudit(0, &rows), 0u);
    ASSERT_EQ(rows.size(), 1000u);
    EXPECT_EQ(rows.front().time, newestTime);
    EXPECT_EQ(rows.back().time, oldestTime);
    uint32_t n = 0, total = 0;
    AuditHandle h;
    (void)d->NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, nullptr, 0, &n, &total);
    EXPECT_EQ(total, 1000u * 26u) << "the trail's size follows the dropped entries";
  };
  // Of times 0 to 1499, the last 1000 remain: 500 to 1499.
  check(500, 1499);
  ASSERT_EQ(d->AppendAudit(1500, AE_BADPW, "bob", "WS1"), 0u);
  check(501, 1500);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  // The trim is a trigger kept in the store, so an insert from a plain SQLite connection drops the
  // oldest entry as well: 501 goes and 502 becomes the oldest.
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO audit(time, type, user, computer, size)"
                         " VALUES(1501, 3, 'bob', 'WS1', 26)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  check(502, 1501);
}

TEST_F(EmbeddedDomainTest, AStoreWithoutAMaximumGetsTheDefaultFromItsOwner) {
  {
    std::unique_ptr<EmbeddedDomain> d = Create();
    ASSERT_NE(d, nullptr);
  }
  // A store as made before the trail had a maximum.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  // Both parts go, the trigger that trims and the value it works with, so the next open finds
  // neither.
  ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER audit_trim; DELETE FROM meta WHERE key = 'audit_max';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  std::unique_ptr<EmbeddedDomain> d;
  std::string message;
  ASSERT_EQ(EmbeddedDomain::Open(path_, &d, &message), 0u) << message;
  uint32_t max = 0;
  ASSERT_EQ(d->GetAuditMax(&max), 0u);
  // GetAuditMax reads a missing row as 0, so seeing the default here means that the open wrote it.
  EXPECT_EQ(max, EmbeddedDomain::kDefaultAuditMax);
  ASSERT_EQ(d->SetAuditMax(1000), 0u);
  // One append more than the maximum: the last one must push out the first. SetAuditMax above
  // writes the trigger too, so this count covers the open and that call together.
  for (uint32_t i = 0; i < 1001; ++i) ASSERT_EQ(d->AppendAudit(i, AE_BADPW, "bob", "WS1"), 0u);
  std::vector<EmbeddedDomain::AuditRow> rows;
  ASSERT_EQ(d->ListAudit(0, &rows), 0u);
  EXPECT_EQ(rows.size(), 1000u);
}

TEST_F(EmbeddedDomainTest, OpenChecksCheaplyAndTheFullCheckFindsADamagedMiddlePage) {
  {
    std::unique_ptr<EmbeddedDomain> d = Create();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->AddAccount("alice", USER_PRIV_ADMIN, 0), 0u);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    // One recursive query inserts 20000 rows with times 0 to 19999, in one transaction instead of
    // one per append.
    ASSERT_EQ(sqlite3_exec(raw,
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                           " WHERE i < 19999) INSERT INTO audit(time, type, user, computer, size)"
                           " SELECT i, 3, 'bob', 'WS1', 26 FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    std::vector<std::string> problems;
    EXPECT_EQ(d->FullCheck(&problems), 0u);
    EXPECT_TRUE(problems.empty());
  }
  std::string bytes = ReadAll(path_);
  // More than 100 pages, so a page from the middle lies far from the first and last pages of the
  // file.
  ASSERT_GT(bytes.size(), 100u * 4096u);
  // A leaf page of the trail halfway through the file, away from both
  // ends of every table.
  const size_t page = (bytes.size() / 4096 / 2) * 4096;
  // A file of 200 pages gives page index 100, at offset 409600. The first 8 bytes, the length of a
  // leaf page's header in SQLite, are kept, so the page still looks like a leaf but its content is
  // nonsense.
  for (size_t i = page + 8; i < page + 4096; ++i) bytes[i] = static_cast<char>(0xA5);
  for (const char* suffix : {"-wal", "-shm"}) unlink((path_ + suffix).c_str());
  WriteAll(path_, bytes);
  std::unique_ptr<EmbeddedDomain> d;
  std::string message;
  // The open is expected to succeed on this damaged store: its checks do not grow with the file,
  // and finding such a page is left to FullCheck.
  ASSERT_EQ(EmbeddedDomain::Open(path_, &d, &message), 0u)
      << "opening reads only what costs the same at any size: " << message;
  std::vector<std::string> problems;
  EXPECT_EQ(d->FullCheck(&problems), NERR_InvalidDatabase);
  EXPECT_FALSE(problems.empty());
  EXPECT_NE(d->lastError().find("damaged"), std::string::npos) << d->lastError();
}

// A pass that finds nothing new asks for the same bytes again; the answer
// comes without reading the store, and anything written since, by this
// connection or another, is seen at the next read.
TEST_F(EmbeddedDomainTest, ARepeatedTrailReadWithNothingNewReadsNoPage) {
  std::unique_ptr<EmbeddedDomain> d = Create();
  ASSERT_NE(d, nullptr);
  // At 26 bytes an entry the trail has 52000 bytes, more than the 32768-byte buffers below, so a
  // read returns just its newest part.
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(d->AppendAudit(i, AE_BADPW, "bob", "WS1"), 0u);
  std::vector<uint8_t> buf(32768), again(32768);
  auto read = [&](std::vector<uint8_t>* into, uint32_t* bytes, uint64_t* pages) {
    // A new handle starts every read at the newest end again, as a pass that looks for new entries
    // does.
    AuditHandle h;
    uint32_t total = 0;
    // The counter keeps running, so the cost of one read is the difference between its values
    // before and after.
    const uint64_t before = d->PagesLookedAt();
    EXPECT_EQ(d->NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, into->data(), 32768, bytes, &total),
              0u);
    *pages = d->PagesLookedAt() - before;
    return h;
  };
  uint32_t n1 = 0, n2 = 0;
  uint64_t pages = 0;
  (void)read(&buf, &n1, &pages);  // the first read sets up the watch
  EXPECT_GT(pages, 0u);
  const AuditHandle h1 = read(&buf, &n1, &pages);
  const AuditHandle h2 = read(&again, &n2, &pages);
  EXPECT_EQ(pages, 0u) << "nothing new: the store was not read";
  EXPECT_EQ(n1, n2);
  EXPECT_TRUE(buf == again);
  // The handle must match as well as the bytes, since a caller continues from it to older entries.
  EXPECT_EQ(h1.offset, h2.offset);
  EXPECT_EQ(h1.recordOffset, h2.recordOffset);

  struct Case {
    const char* what;
    std::function<void()> write;
    uint32_t newestTime;
  };
  const Case cases[] = {
      {"this connection appends", [&] { ASSERT_EQ(d->AppendAudit(5000, AE_BADPW, "bob", "WS2"), 0u); },
       5000},
      {"another connection appends",
       [&] {
         std::unique_ptr<EmbeddedDomain> other;
         std::string message;
         ASSERT_EQ(EmbeddedDomain::Open(path_, &other, &message), 0u) << message;
         // The entry arrives through a connection opened just for it, so d has to learn of the
         // change from the store and not from its own calls.
         ASSERT_EQ(other->AppendAudit(5001, AE_BADPW, "carol", "WS3"), 0u);
       },
       5001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    uint32_t n = 0;
    (void)read(&again, &n, &pages);
    EXPECT_GT(pages, 0u);
    AuditEntryView newest;
    // Reading backward puts the newest entry first in the buffer, so parsing the start of it is
    // enough.
    ASSERT_EQ(ParseAuditEntry(again.data(), n, &newest), 0u);
    EXPECT_EQ(newest.time, c.newestTime);
  }
}

TEST_F(EmbeddedDomainTest, FactoryOpensTheStoreNamedByTheEnvironment) {
  platform::ScopedEnv env("GRAVELOCK_DOMAIN", path_);
  // Points the configuration at a file that does not exist, so settings on the machine running the
  // test cannot change the outcome.
  platform::ScopedEnv config("GRAVELOCK_CONFIG", path_ + ".no-such.conf");
  std::unique_ptr<LanServer> ls;
  std::string message;
  // No store has been created yet; the factory must pass on the same code as a direct open and
  // give no object.
  EXPECT_EQ(OpenLanServer(&ls, &message), NERR_UASNotStarted);
  EXPECT_EQ(ls, nullptr);
  EXPECT_NE(message.find(path_), std::string::npos) << message;
  {
    std::unique_ptr<EmbeddedDomain> d = Create();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->AddAccount("alice", USER_PRIV_ADMIN, 0), 0u);
  }
  ASSERT_EQ(OpenLanServer(&ls, &message), 0u) << message;
  uint32_t size = 0;
  // A null buffer asks for the size alone: the call answers NERR_BufTooSmall and size holds the
  // bytes needed.
  EXPECT_EQ(ls->NetUserGetInfo(nullptr, "alice", 2, nullptr, 0, &size), NERR_BufTooSmall);
  EXPECT_EQ(size, kUserInfo2Size);
}

// Holds BEGIN EXCLUSIVE on the store in a child process until told to stop.
class ExclusiveHolder {
 public:
  // Two pipes keep the processes in step: the child reports on ready_ and waits on release_. The
  // constructor returns once the child has reported, so locked() is settled by then. If a pipe
  // cannot be made, pid_ stays -1 and locked() is false.
  explicit ExclusiveHolder(const std::string& path) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child opens a connection of its own, because SQLite connections must not be carried
      // across a fork.
      sqlite3* db = nullptr;
      // The byte stays x unless both the open and the BEGIN succeed, so the parent can tell a
      // child that runs from one that holds the lock.
      char c = 'x';
      if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
          sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        c = 'l';
      }
      (void)!write(ready_[1], &c, 1);
      (void)!read(release_[0], &c, 1);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      // _exit skips the exit handlers and buffered output copied from the parent, which would
      // otherwise run or appear twice.
      _exit(0);
    }
    char c = 0;
    locked_ = read(ready_[0], &c, 1) == 1 && c == 'l';
  }
  ~ExclusiveHolder() { Release(); }
  bool locked() const { return locked_; }
  void Release() {
    // The destructor calls this too, so pid_ is set to -1 below and a second call does nothing.
    if (pid_ <= 0) return;
    char c = 'r';
    (void)!write(release_[1], &c, 1);
    int status = 0;
    // Waiting for the child to end means that its lock is gone when Release returns.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(EmbeddedDomainTest, BusyStoreIs54AfterTheBoundedWaitAndReadsGoOn) {
  std::unique_ptr<EmbeddedDomain> d = Create();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->AddAccount("alice", USER_PRIV_USER, 0), 0u);
  ASSERT_EQ(d->AppendAudit(1, AE_BADPW, "alice", "PC"), 0u);
  {
    // The holder lives until the end of this block, and its destructor lets the store go before
    // the last change of the test.
    ExclusiveHolder holder(path_);
    ASSERT_TRUE(holder.locked());
    // The flag word goes over as two bytes, low byte first, which is why the second one is 0.
    uint8_t flags[2] = {UF_ACCOUNTDISABLE, 0};
    EXPECT_EQ(d->NetUserSetInfo(nullptr, "alice", 2, flags, 2, PARMNUM_FLAGS), NERR_NetworkBusy);
    EXPECT_NE(d->lastError().find("busy"), std::string::npos) << d->lastError();
    EXPECT_EQ(d->AppendAudit(2, AE_BADPW, "alice", "PC"), NERR_NetworkBusy);
    uint8_t rec[kAlertSize] = {};
    EXPECT_EQ(d->NetAlertRaise("ADMIN", rec, kAlertSize, 1000), NERR_NetworkBusy);
    // Readers are not held up by a writer.
    uint8_t buf[256];
    uint32_t n = 0;
    AuditHandle h;
    // The lock is held throughout, so the read must work from what was committed before it.
    EXPECT_EQ(d->NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, nullptr), 0u);
    EXPECT_GT(n, 0u);
    uint8_t info[kUserInfo2Size];
    EXPECT_EQ(d->NetUserGetInfo(nullptr, "alice", 2, info, sizeof info, &n), 0u);
    EXPECT_EQ(UserInfoFlags(info), 0) << "the refused change was applied";
  }
  uint8_t flags[2] = {UF_ACCOUNTDISABLE, 0};
  // The same change as the refused one now succeeds on the same connection, so a busy answer
  // leaves d usable.
  EXPECT_EQ(d->NetUserSetInfo(nullptr, "alice", 2, flags, 2, PARMNUM_FLAGS), 0u);
}

// What a user who is not the store's owner may do, checked in a child
// running as nobody: every read works, every change is 5 and leaves the
// store as it was. Run with and without the owner's connection open.
int ReadAsNobody(const std::string& path) {
  std::unique_ptr<EmbeddedDomain> d;
  std::string message;
  // Each check returns its own number, so the child's exit status names the step that failed; 0
  // means all of them passed.
  if (EmbeddedDomain::Open(path, &d, &message) != 0) return 10;
  if (!d->readOnly()) return 11;
  uint8_t buf[4096];
  uint32_t n = 0, total = 0;
  AuditHandle h;
  if (d->NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, &total) != 0) return 12;
  AuditEntryView v;
  // The newest entry must be the one with time 2 for bob, so a test that uses this function has to
  // append that entry last.
  if (n == 0 || ParseAuditEntry(buf, n, &v) != 0 || v.time != 2 || v.user != "bob") return 13;
  if (d->NetUserGetInfo(nullptr, "alice", 2, nullptr, 0, &total) != NERR_BufTooSmall) return 14;
  if (d->NetUserGetInfo(nullptr, "alice", 11, buf, sizeof buf, &total) != 0) return 15;
  if (UserInfoPriv(buf, 11) != USER_PRIV_ADMIN) return 16;
  if (d->NetWkstaGetInfo(nullptr, 1, buf, sizeof buf, &total) != 0) return 17;
  // The workstation's user is the one this process runs as, while the domain comes from the store.
  if (WkstaUser(buf) != "nobody" || WkstaDomain(buf) != "CORP") return 18;
  if (d->NetGetDCName(nullptr, "CORP", buf, 18) != 0) return 19;
  uint8_t flags[2] = {UF_ACCOUNTDISABLE, 0};
  if (d->NetUserSetInfo(nullptr, "alice", 2, flags, 2, PARMNUM_FLAGS) != ERROR_ACCESS_DENIED) {
    return 20;
  }
  if (d->NetAlertRaise("ADMIN", buf, kAlertSize, 1000) != ERROR_ACCESS_DENIED) return 21;
  if (d->AppendAudit(3, AE_BADPW, "x", "y") != ERROR_ACCESS_DENIED) return 22;
  if (d->ClearAudit() != ERROR_ACCESS_DENIED) return 23;
  if (d->DeleteAccount("alice") != ERROR_ACCESS_DENIED) return 24;
  if (d->lastError().find("owner") == std::string::npos) return 25;
  std::unique_ptr<EmbeddedDomain> forced;
  // Force does not get round ownership: somebody else's store may not be emptied either.
  if (EmbeddedDomain::Create(path, "X", "Y", true, &forced, &message) != ERROR_ACCESS_DENIED) {
    return 26;
  }
  return 0;
}

TEST_F(EmbeddedDomainTest, OtherUsersReadButCannotChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  // The child running as nobody needs search permission on the temporary directory to reach the
  // store at all.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::unique_ptr<EmbeddedDomain> owner = Create();
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(owner->AddAccount("alice", USER_PRIV_ADMIN, 0), 0u);
  ASSERT_EQ(owner->AppendAudit(1, AE_LOGON, "alice", "PC"), 0u);
  ASSERT_EQ(owner->AppendAudit(2, AE_BADPW, "bob", "WS1"), 0u);

  EXPECT_EQ(platform::RunInChild([&] { return ReadAsNobody(path_); }, true), 0)
      << "with the owner's connection open";
  {
    // The same reads have to work while another process holds the write lock, and changes must
    // still come back as access denied and not as busy.
    ExclusiveHolder holder(path_);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(platform::RunInChild([&] { return ReadAsNobody(path_); }, true), 0)
        << "while a writer holds the store";
  }
  // Without the owner's connection the reader is the only one, and it depends on the -wal and -shm
  // files that the close leaves behind.
  owner.reset();
  const std::string before = ReadAll(path_);
  EXPECT_EQ(platform::RunInChild([&] { return ReadAsNobody(path_); }, true), 0)
      << "with no other connection open";
  EXPECT_TRUE(ReadAll(path_) == before) << "a reader changed the store";

  std::string message;
  ASSERT_EQ(EmbeddedDomain::Open(path_, &owner, &message), 0u) << message;
  EXPECT_FALSE(owner->readOnly());
  EmbeddedDomain::Account a;
  // The child tried to disable alice, delete her, raise an alert, and append to and clear the
  // trail. Flags of 0, two entries and no alerts show that none of it took effect.
  ASSERT_EQ(owner->GetAccount("alice", &a), 0u);
  EXPECT_EQ(a.flags, 0);
  std::vector<EmbeddedDomain::AuditRow> rows;
  ASSERT_EQ(owner->ListAudit(0, &rows), 0u);
  EXPECT_EQ(rows.size(), 2u);
  std::vector<EmbeddedDomain::AlertRow> alerts;
  ASSERT_EQ(owner->ListAlerts(&alerts), 0u);
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(owner->AppendAudit(3, AE_LOGON, "alice", "PC"), 0u) << "the owner can still write";
}

TEST_F(EmbeddedDomainTest, ReadersWithoutTheWalFilesAreToldHowToRestoreThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  {
    std::unique_ptr<EmbeddedDomain> owner = Create();
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(owner->AddAccount("alice", USER_PRIV_ADMIN, 0), 0u);
    // Time 2 and bob are what ReadAsNobody looks for in the newest entry when it runs at the end
    // of this test.
    ASSERT_EQ(owner->AppendAudit(2, AE_BADPW, "bob", "WS1"), 0u);
  }
  // What a sqlite3 shell does when it closes the store last.
  for (const char* suffix : {"-wal", "-shm"}) ASSERT_EQ(unlink((path_ + suffix).c_str()), 0);
  int rc = platform::RunInChild(
      [&] {
        std::unique_ptr<EmbeddedDomain> d;
        std::string message;
        if (EmbeddedDomain::Open(path_, &d, &message) != ERROR_ACCESS_DENIED) return 1;
        // Exit status 1 means a wrong code and 2 a message that does not mention the owner.
        return message.find("owner") != std::string::npos ? 0 : 2;
      },
      true);
  EXPECT_EQ(rc, 0);
  // A store nobody else may read at all.
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  rc = platform::RunInChild(
      [&] {
        std::unique_ptr<EmbeddedDomain> d;
        std::string message;
        return EmbeddedDomain::Open(path_, &d, &message) == ERROR_ACCESS_DENIED ? 0 : 1;
      },
      true);
  EXPECT_EQ(rc, 0);
  // The mode goes back to 0644 before the owner opens the store, because the files made by that
  // open take their mode from it.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  {
    // The files made again follow the store's mode, not the umask.
    mode_t old = umask(077);
    std::unique_ptr<EmbeddedDomain> owner;
    std::string message;
    uint32_t open = EmbeddedDomain::Open(path_, &owner, &message);
    // The result is kept and the umask restored before the assertion, which would leave the test
    // on failure with the umask still changed.
    umask(old);
    ASSERT_EQ(open, 0u) << message;
  }
  EXPECT_EQ(platform::RunInChild([&] { return ReadAsNobody(path_); }, true), 0)
      << "the owner's open did not restore what readers need";
}

// A store deleted while a connection still has it open, made again at the
// same path: the connection sees the change and works on the new store,
// which holds nothing of the old one.
TEST_F(EmbeddedDomainTest, StoreMadeAgainAtItsPathIsNoticedAndOpened) {
  std::unique_ptr<EmbeddedDomain> service = Create();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->AddAccount("old", USER_PRIV_USER, 0), 0u);
  ASSERT_EQ(service->AppendAudit(5, AE_BADPW, "old", "W"), 0u);
  // Starts at 99 so that a CheckStore that does not write the code is noticed.
  uint32_t code = 99;
  EXPECT_EQ(service->CheckStore(&code), StoreCheck::kSame);
  EXPECT_EQ(code, 0u);
  // The open connection keeps the deleted file alive, so service could go on working on a store
  // that no path leads to; CheckStore has to notice this by looking at the path.
  ASSERT_EQ(unlink(path_.c_str()), 0);  // the -wal and -shm stay
  EXPECT_EQ(service->CheckStore(&code), StoreCheck::kGone);
  // No force is needed, since the store file itself is gone. The old -wal file still lies beside
  // the path, and its content must not find its way into the new store.
  std::unique_ptr<EmbeddedDomain> fresh = Create();
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(fresh->AddAccount("bob", USER_PRIV_USER, 0), 0u);
  EmbeddedDomain::Account a;
  EXPECT_EQ(fresh->GetAccount("old", &a), NERR_UserNotFound);
  // The change is reported once: this call moves service to the new store, and the next one
  // compares with that store and finds it the same.
  EXPECT_EQ(service->CheckStore(&code), StoreCheck::kReopened);
  EXPECT_EQ(service->CheckStore(&code), StoreCheck::kSame);
  // Every call goes to the new store now.
  uint8_t flags[2] = {UF_ACCOUNTDISABLE, 0};
  EXPECT_EQ(service->NetUserSetInfo(nullptr, "bob", 2, flags, 2, PARMNUM_FLAGS), 0u);
  // Read through the other connection, which proves that service wrote to the new file and not to
  // the deleted one.
  ASSERT_EQ(fresh->GetAccount("bob", &a), 0u);
  EXPECT_EQ(a.flags, UF_ACCOUNTDISABLE);
  uint8_t buf[256];
  uint32_t n = 0;
  AuditHandle h;
  ASSERT_EQ(service->NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, nullptr),
            0u);
  EXPECT_EQ(n, 0u) << "the new trail is empty";
}

}  // namespace
}  // namespace gravelock::lanserver
