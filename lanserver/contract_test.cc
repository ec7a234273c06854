// The call shapes every LanServer backend must answer alike, run against
// each backend: the fake that other folders' tests use and the embedded
// domain the programs use.
#include "lanserver/contract_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lanserver/audit_entry.h"
#include "lanserver/records.h"
#include "platform/coding.h"

namespace gravelock::lanserver {
namespace {

class Contract : public ::testing::TestWithParam<BackendMaker> {
 protected:
  void SetUp() override {
    // A new backend for each test: accounts, trail and alerts start empty, so tests can count on
    // exact contents.
    backend_ = GetParam().make();
    ASSERT_NE(backend_, nullptr);
  }
  LanServer& ls() { return backend_->server(); }
  std::unique_ptr<ContractBackend> backend_;
};

// Takes the computer before the user, the reverse of AppendAudit. The buffer is cut to the encoded
// length, so expected entries can be joined and compared byte for byte with what a read returns.
std::vector<uint8_t> Entry(uint32_t time, uint16_t type, const char* computer, const char* user) {
  std::vector<uint8_t> e(kMaxAuditEntrySize);
  size_t n = 0;
  EXPECT_EQ(EncodeAuditEntry(time, type, computer, user, e.data(), e.size(), &n), 0u);
  e.resize(n);
  return e;
}

TEST_P(Contract, UserInfoSizeQueryThenRead) {
  // Stored as "Alice" but asked for as "alice" and "ALICE": lookup ignores case, and the answer
  // keeps the stored spelling.
  backend_->AddUser("Alice", USER_PRIV_ADMIN, 0);
  for (uint16_t level : {uint16_t{2}, uint16_t{11}}) {
    SCOPED_TRACE(level);
    // A value no record has, so the check below fails if the call leaves size alone.
    uint32_t size = 12345;
    EXPECT_EQ(ls().NetUserGetInfo(nullptr, "alice", level, nullptr, 0, &size), NERR_BufTooSmall);
    ASSERT_EQ(size, UserInfoSize(level));
    // One byte short must answer like the size query, not with a cut record.
    std::vector<uint8_t> small(size - 1, 0);
    EXPECT_EQ(ls().NetUserGetInfo(nullptr, "alice", level, small.data(), size - 1, &size),
              NERR_BufTooSmall);
    std::vector<uint8_t> buf(size, 0xEE);
    ASSERT_EQ(ls().NetUserGetInfo(nullptr, "ALICE", level, buf.data(), size, &size), 0u);
    EXPECT_EQ(UserInfoName(buf.data()), "Alice");
    EXPECT_EQ(UserInfoPriv(buf.data(), level), USER_PRIV_ADMIN);
    // The flags word is read at level 2 only; level 11 is checked for name and privilege.
    if (level == 2) {
      EXPECT_EQ(UserInfoFlags(buf.data()), 0);
    }
  }
}

TEST_P(Contract, UnknownUserIsSizeZeroAnd2221) {
  backend_->AddUser("alice", USER_PRIV_USER, 0);
  // Near misses: a name that merely begins with a known one, an empty name, and one of 25
  // characters. They must all read as unknown and not as bad parameters.
  const char* names[] = {"bob", "alicex", "", "a_name_longer_than_twenty"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    uint32_t size = 77;
    EXPECT_EQ(ls().NetUserGetInfo(nullptr, name, 2, nullptr, 0, &size), NERR_UserNotFound);
    EXPECT_EQ(size, 0u);
    uint8_t buf[kUserInfo2Size];
    // Set again because the first call has already made it 0; otherwise the second check would
    // prove nothing.
    size = 77;
    EXPECT_EQ(ls().NetUserGetInfo(nullptr, name, 2, buf, sizeof buf, &size), NERR_UserNotFound);
    EXPECT_EQ(size, 0u);
  }
  uint32_t size = 0;
  // The level is refused even though alice exists, and a null name is a bad parameter, unlike the
  // empty name above.
  EXPECT_EQ(ls().NetUserGetInfo(nullptr, "alice", 1, nullptr, 0, &size), ERROR_INVALID_LEVEL);
  EXPECT_EQ(ls().NetUserGetInfo(nullptr, nullptr, 2, nullptr, 0, &size), NERR_InvalidParameter);
}

TEST_P(Contract, SetInfoWritesOnlyTheFlagsWord) {
  backend_->AddUser("carol", USER_PRIV_ADMIN, 0x0200);
  uint8_t flags[2];
  platform::PutU16(flags, 0x0202);
  ASSERT_EQ(ls().NetUserSetInfo(nullptr, "CAROL", 2, flags, 2, PARMNUM_FLAGS), 0u);
  uint8_t buf[kUserInfo2Size];
  uint32_t size = 0;
  // Masks the expected values to the bits a backend can store. With only UF_ACCOUNTDISABLE kept,
  // 0x0202 is expected back as 0x0002 and 0x0200 as 0; a backend that keeps the whole word must
  // return both unchanged.
  const uint16_t kept = backend_->FlagBitsKept();
  ASSERT_EQ(ls().NetUserGetInfo(nullptr, "carol", 2, buf, sizeof buf, &size), 0u);
  EXPECT_EQ(UserInfoFlags(buf), 0x0202 & kept);
  // Privilege and name are read back to show that a two-byte write touched nothing else in the
  // record.
  EXPECT_EQ(UserInfoPriv(buf, 2), USER_PRIV_ADMIN);
  EXPECT_EQ(UserInfoName(buf), "carol");

  struct Case {
    const char* what;
    const char* user;
    uint16_t level;
    uint16_t parm;
    uint32_t size;
    uint32_t code;
  };
  // Each row is wrong in exactly one respect, so its code can only come from that check.
  const Case refused[] = {
      {"other parameter", "carol", 2, 1, 2, NERR_InvalidParameter},
      {"other level", "carol", 1, PARMNUM_FLAGS, 2, ERROR_INVALID_LEVEL},
      {"short buffer", "carol", 2, PARMNUM_FLAGS, 1, NERR_InvalidParameter},
      {"unknown user", "dave", 2, PARMNUM_FLAGS, 2, NERR_UserNotFound},
  };
  // Differs from the word now stored, so a refused call that wrote anyway would show in the check
  // after the loop.
  platform::PutU16(flags, 0);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ls().NetUserSetInfo(nullptr, c.user, c.level, flags, c.size, c.parm), c.code);
  }
  EXPECT_EQ(backend_->Flags("carol"), 0x0202 & kept) << "a refused call changed the account";

  // Clearing the bit enables the account again.
  platform::PutU16(flags, 0x0200);
  ASSERT_EQ(ls().NetUserSetInfo(nullptr, "carol", 2, flags, 2, PARMNUM_FLAGS), 0u);
  EXPECT_EQ(backend_->Flags("carol"), 0x0200 & kept);
}

TEST_P(Contract, WorkstationInfoLevel1) {
  uint32_t size = 0;
  uint32_t rc = ls().NetWkstaGetInfo(nullptr, 1, nullptr, 0, &size);
  EXPECT_EQ(rc, NERR_BufTooSmall);
  // The needed size is the fixed part alone: the three names lie inside the record and no text
  // follows it.
  ASSERT_EQ(size, kWkstaInfo1Size);
  // The same 45 extra bytes that ReadWorkstationNames asks for, so a buffer larger than needed
  // must be accepted.
  std::vector<uint8_t> buf(size + 45, 0);
  ASSERT_EQ(ls().NetWkstaGetInfo(nullptr, 1, buf.data(), buf.size(), &size), 0u);
  EXPECT_EQ(WkstaComputer(buf.data()), backend_->Computer());
  EXPECT_EQ(WkstaUser(buf.data()), backend_->User());
  EXPECT_EQ(WkstaDomain(buf.data()), backend_->Domain());
  EXPECT_EQ(ls().NetWkstaGetInfo(nullptr, 10, buf.data(), buf.size(), &size), ERROR_INVALID_LEVEL);
}

TEST_P(Contract, ControllerNameInto18Bytes) {
  uint8_t buf[18];
  std::string domain = backend_->Domain();
  ASSERT_EQ(ls().NetGetDCName(nullptr, domain.c_str(), buf, sizeof buf), 0u);
  std::string dc(reinterpret_cast<char*>(buf));
  // Strips the backslashes from the expected name and puts them back, so a backend may give
  // Controller() with or without them.
  EXPECT_EQ(dc, "\\\\" + std::string(StripUnc(backend_->Controller())));
  // One byte short, as the closing NUL needs room too: "\\DC1" has 5 characters and takes 6 bytes.
  EXPECT_EQ(ls().NetGetDCName(nullptr, domain.c_str(), buf, dc.size()), NERR_BufTooSmall);
  EXPECT_EQ(ls().NetGetDCName(nullptr, "NOSUCHDOMAIN", buf, sizeof buf), NERR_DCNotFound);
  // The user info of the controller itself is served here.
  backend_->AddUser("alice", USER_PRIV_ADMIN, 0);
  uint32_t size = 0;
  // The controller name just returned must work as a server name. 2123 is the success here, since
  // it means the record was found.
  EXPECT_EQ(ls().NetUserGetInfo(dc.c_str(), "alice", 2, nullptr, 0, &size), NERR_BufTooSmall);
}

TEST_P(Contract, OtherServersGet53) {
  backend_->AddUser("alice", USER_PRIV_ADMIN, 0);
  const char* other = "\\\\NOT-THIS-ONE";
  uint8_t buf[512];
  uint32_t n = 0, total = 0;
  AuditHandle h;
  EXPECT_EQ(ls().NetAuditRead(other, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, &total),
            NERR_BadNetPath);
  EXPECT_EQ(ls().NetUserGetInfo(other, "alice", 2, nullptr, 0, &n), NERR_BadNetPath);
  EXPECT_EQ(ls().NetUserSetInfo(other, "alice", 2, buf, 2, PARMNUM_FLAGS), NERR_BadNetPath);
  EXPECT_EQ(ls().NetWkstaGetInfo(other, 1, nullptr, 0, &n), NERR_BadNetPath);
  // The domain is null as well, yet the answer must still be about the server.
  EXPECT_EQ(ls().NetGetDCName(other, nullptr, buf, 18), NERR_BadNetPath);
  // This computer's own name in UNC form counts as local, in lower case too. Without this check a
  // backend that refused every named server would pass.
  std::string local = "\\\\" + backend_->Computer();
  for (char& c : local) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(ls().NetUserGetInfo(local.c_str(), "alice", 2, nullptr, 0, &n), NERR_BufTooSmall);
}

TEST_P(Contract, AlertIsStored) {
  AlertFields a;
  a.time = 42;
  a.event = "ADMIN";
  a.service = "Gravelock";
  a.messageNumber = 3614;
  a.strings = {"one", "two"};
  uint8_t rec[kAlertSize];
  EncodeAlert(a, rec);
  ASSERT_EQ(ls().NetAlertRaise("ADMIN", rec, kAlertSize, 1000), 0u);
  std::vector<std::vector<uint8_t>> stored = backend_->Alerts();
  ASSERT_EQ(stored.size(), 1u);
  // The record must be kept byte for byte, not decoded and built again.
  EXPECT_EQ(stored[0], std::vector<uint8_t>(rec, rec + kAlertSize));
  EXPECT_EQ(ls().NetAlertRaise("", rec, kAlertSize, 1000), NERR_BadEventName);
  EXPECT_EQ(ls().NetAlertRaise("ADMIN", nullptr, kAlertSize, 1000), NERR_InvalidParameter);
  // Still one: neither of the two refused calls left anything behind.
  EXPECT_EQ(backend_->Alerts().size(), 1u);
}

TEST_P(Contract, AuditReadOfPasswordErrorsAndLogons) {
  // Only failures and logons with both names, so that each backend can take part, including one
  // whose trail comes from an sshd log.
  backend_->AppendAudit(100, AE_BADPW, "bob", "WS1");
  backend_->AppendAudit(101, AE_LOGON, "alice", "10.1.2.3");
  backend_->AppendAudit(102, AE_BADPW, "bob", "WS1");
  std::vector<uint8_t> all;
  // Listed newest first, 102, 101, 100, which is the order a backward read must give.
  for (const auto& e : {Entry(102, AE_BADPW, "WS1", "bob"), Entry(101, AE_LOGON, "10.1.2.3", "alice"),
                        Entry(100, AE_BADPW, "WS1", "bob")}) {
    all.insert(all.end(), e.begin(), e.end());
  }
  uint8_t buf[256];
  uint32_t n = 0, total = 0;
  AuditHandle h;
  ASSERT_EQ(ls().NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, &total), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), all);
  EXPECT_EQ(total, all.size());
  // A size query changes nothing and hands out nothing.
  h = AuditHandle{};
  EXPECT_EQ(ls().NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, nullptr, 0, &n, &total),
            NERR_BufTooSmall);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(total, all.size());
}

TEST_P(Contract, AuditReadIsNewestFirstWholeEntriesThatFit) {
  if (!backend_->TrailTakesAnyEntry()) {
    GTEST_SKIP() << "this trail is made from real events; AuditReadOfPasswordErrorsAndLogons";
  }
  uint8_t buf[256];
  // Starts at 99 so that the zeros expected of an empty trail must have been written by the call.
  uint32_t n = 99, total = 99;
  AuditHandle h;
  ASSERT_EQ(ls().NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, &total), 0u);
  EXPECT_EQ(n, 0u) << "empty trail";
  EXPECT_EQ(total, 0u);

  backend_->AppendAudit(100, AE_BADPW, "bob", "WS1");
  backend_->AppendAudit(101, AE_LOGON, "alice", nullptr);
  backend_->AppendAudit(99, 7, nullptr, "HOST");  // appended last, older time
  std::vector<uint8_t> e1 = Entry(100, AE_BADPW, "WS1", "bob");
  std::vector<uint8_t> e2 = Entry(101, AE_LOGON, nullptr, "alice");
  std::vector<uint8_t> e3 = Entry(99, 7, "HOST", nullptr);
  std::vector<uint8_t> all;
  // Newest means last appended, not latest time: the expected times run 99, 101, 100. Sorting by
  // time would give 101, 100, 99 and fail.
  for (const auto* e : {&e3, &e2, &e1}) all.insert(all.end(), e->begin(), e->end());

  h = AuditHandle{};
  ASSERT_EQ(ls().NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, &total), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), all);
  EXPECT_EQ(total, all.size());

  // Room for the two newest and part of the third: only whole entries.
  uint32_t room = static_cast<uint32_t>(e3.size() + e2.size() + e1.size() - 1);
  // Marks the buffer so that the byte just past the last whole entry shows whether part of the
  // third was copied.
  std::memset(buf, 0xEE, sizeof buf);
  h = AuditHandle{};
  // The total is optional; a null pointer for it must be accepted.
  ASSERT_EQ(ls().NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, room, &n, nullptr), 0u);
  EXPECT_EQ(n, e3.size() + e2.size());
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), std::vector<uint8_t>(all.begin(), all.begin() + n));
  EXPECT_EQ(buf[n], 0xEE) << "bytes past the whole entries were written";

  // Not even the newest fits; a buffer of nothing is a size query.
  h = AuditHandle{};
  // With room for less than one entry the call must fail. A 0 with no bytes would look like the
  // end of the trail, and a caller reading in a loop would stop early.
  EXPECT_EQ(ls().NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, e3.size() - 1, &n, &total),
            NERR_BufTooSmall);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ls().NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, nullptr, 0, &n, &total),
            NERR_BufTooSmall);
  EXPECT_EQ(total, all.size());

  // Forward reads give the oldest first.
  h = AuditHandle{};
  ASSERT_EQ(ls().NetAuditRead(nullptr, &h, 0, buf, sizeof buf, &n, nullptr), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + e1.size()), e1);
  EXPECT_EQ(ls().NetAuditRead(nullptr, nullptr, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, nullptr),
            NERR_InvalidParameter);
}

// Reads the whole trail through handles, `room` bytes at a time; returns
// the entries' times in the order they came.
std::vector<uint32_t> ReadOn(LanServer& ls, uint32_t flags, uint32_t room, AuditHandle* h,
                             int maxReads, const std::function<void(int)>& between = {}) {
  std::vector<uint32_t> times;
  std::vector<uint8_t> buf(room);
  // The bound keeps a handle that fails to move on from looping for ever; the repeated times then
  // show in the result.
  for (int read = 0; read < maxReads; ++read) {
    uint32_t n = 0;
    // Needs room for at least one whole entry, as a smaller buffer is answered with an error and
    // not with 0.
    EXPECT_EQ(ls.NetAuditRead(nullptr, h, flags, buf.data(), room, &n, nullptr), 0u);
    if (n == 0) break;
    // An entry begins with its own length in 16 bits, which leads to the next one; its time is the
    // 32-bit value at byte 4.
    for (uint32_t at = 0; at < n; at += platform::GetU16(buf.data() + at)) {
      times.push_back(platform::GetU32(buf.data() + at + 4));
    }
    // Runs after each read that gave entries, with 0 for the first, so a test can append while the
    // handle is in mid-trail.
    if (between) between(read);
  }
  return times;
}

TEST_P(Contract, AuditReadReadsOnFromTheHandle) {
  for (uint32_t t = 1; t <= 10; ++t) backend_->AppendAudit(t, AE_BADPW, "bob", "WS1");
  // The entries differ only in their time, so they have one size and a room of 3 * one holds
  // exactly three.
  const uint32_t one = static_cast<uint32_t>(Entry(1, AE_BADPW, "WS1", "bob").size());
  // Three entries a read, newest first: every entry once, in order, and an
  // append between two reads does not move where the next one goes on.
  AuditHandle h;
  // The reads give 10 9 8, then 7 6 5, 4 3 2 and 1, and a fifth finds nothing. Entry 11 arrives
  // after the first read and must stay out: a handle that counted from the newest entry would
  // shift by one and give 8 twice.
  std::vector<uint32_t> times = ReadOn(ls(), LOGFLAGS_BACKWARD, 3 * one, &h, 10, [&](int read) {
    if (read == 0) backend_->AppendAudit(11, AE_BADPW, "bob", "WS1");
  });
  EXPECT_EQ(times, (std::vector<uint32_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // At the trail's start: 0 with nothing, and the handle stays put.
  const AuditHandle end = h;
  uint8_t buf[256];
  uint32_t n = 99;
  EXPECT_EQ(ls().NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, nullptr), 0u);
  EXPECT_EQ(n, 0u);
  // Compares the whole handle, so that asking again at the end can't move it.
  EXPECT_EQ(std::memcmp(&h, &end, sizeof h), 0);
  // A fresh handle starts at the newest again.
  h = AuditHandle{};
  // One read with room for one entry gives the newest, 11, which the older handle never saw.
  EXPECT_EQ(ReadOn(ls(), LOGFLAGS_BACKWARD, one, &h, 1).front(), 11u);

  // Forwards: oldest first, and the entries appended meanwhile follow.
  h = AuditHandle{};
  // The trail holds 11 entries at the start and a twelfth comes after the first read. Here it must
  // be seen, because it lies ahead of a forward handle: 1 to 4, 5 to 8, then 9 to 12.
  times = ReadOn(ls(), 0, 4 * one, &h, 10, [&](int read) {
    if (read == 0) backend_->AppendAudit(12, AE_BADPW, "bob", "WS1");
  });
  EXPECT_EQ(times, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, Contract, ::testing::ValuesIn(ContractBackends()),
                         [](const ::testing::TestParamInfo<BackendMaker>& info) {
                           // Puts the backend's name in place of an index, so a failing test says
                           // which backend broke the contract.
                           return info.param.name;
                         });

}  // namespace gravelock::lanserver
