/*
 * Runs a SambaBackend against a fake directory, a fake event source and a fake way of opening
 * further controllers. The fixture owns the state behind these fakes, so a test can change an
 * account, queue an event or cut a controller off while a backend is open, and a later backend
 * sees the same state. Events go in as Samba's JSON text and come out through the audit read, the
 * figures and the notes. Account changes go in through the user info calls and are checked in the
 * directory's list of changes. Queued events show in the figures after Trail or TakeNow has run.
 */
#include "lanserver/samba/samba_backend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lanserver/audit_entry.h"
#include "lanserver/records.h"
#include "lanserver/samba/testing/fake_directory.h"
#include "platform/coding.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver::samba {
namespace {

// Builds one whole event line. The event id follows from the status, 4624 for NT_STATUS_OK and
// 4625 for the rest, because the parser drops an event whose two do not agree. The names are
// pasted in unescaped, so a caller has to write a backslash as JSON wants it. The timestamp and
// the duration of 4000 are fixed, and the tests on counted failures compute the decision time from
// the same two values.
std::string Json(const char* status, const std::string& mapped, const std::string& client = "",
                 const char* workstation = "WKS07") {
  const bool ok = std::string(status) == "NT_STATUS_OK";
  std::ostringstream s;
  s << R"({"timestamp": "2027-01-01T05:14:58.123766+0000", "type": "Authentication", )"
    << R"("Authentication": {"version": {"major": 1, "minor": 2}, "eventId": )"
    << (ok ? 4624 : 4625) << R"(, "status": ")" << status
    << R"(", "remoteAddress": "ipv4:10.9.8.7:50000", "serviceDescription": "SMB2", )"
    << R"("authDescription": "NTLMSSP", "clientAccount": ")" << client << R"(", "workstation": ")"
    << workstation << R"(", "mappedAccount": ")" << mapped << R"(", "duration": 4000}})";
  return s.str();
}

struct Alerts final : AlertSink {
  uint32_t Raise(const uint8_t*, uint32_t) override { return 0; }
};

// Copies each line into a string of its own, as a string_view is no owner of the text it shows.
struct Notes final : NoteSink {
  std::vector<std::string> lines;
  void Note(std::string_view line) override { lines.emplace_back(line); }
};

// The fakes made by Open point into this fixture's members, and its lambdas hold this, so a
// backend must be gone before the fixture is. The tests keep theirs in locals, which sees to that.
class SambaBackendTest : public ::testing::Test {
 protected:
  // Two plain accounts: dave, who also has a user principal name in another domain than his own,
  // and erin, whose last argument makes her an administrator (see Privilege).
  SambaBackendTest() {
    settings_.stateDirectory = dir_.Join("state");
    settings_.domain = "GL";
    settings_.neverLock = {"svc"};
    directory_.Add("dave", 0x200, 0, false, "d.smith@corp.example");
    directory_.Add("erin", 0x200, 0, true);
  }
  // Each call makes a new backend over the same state directory and the same shared fakes, which
  // is how the tests play a service that is stopped and started again.
  std::unique_ptr<SambaBackend> Open() {
    SambaBackend::Parts parts;
    parts.directory = std::make_unique<FakeDirectory>(&directory_);
    parts.source = std::make_unique<FakeEventSource>(&events_);
    parts.alerts = std::make_unique<Alerts>();
    parts.computer = "COUNTER";
    parts.user = "gravelock";
    parts.openController = [this](const std::string& host, std::unique_ptr<Directory>* out) {
      // The host is recorded before it is looked up, so opened_ shows failed attempts as well as
      // good ones.
      opened_.push_back(host);
      auto it = others_.find(host);
      if (it == others_.end()) return NERR_DCNotFound;
      *out = std::make_unique<FakeDirectory>(it->second);
      return NERR_Success;
    };
    std::unique_ptr<SambaBackend> b;
    std::string message;
    EXPECT_EQ(SambaBackend::Open(settings_, std::move(parts), true, &b, &message), 0u) << message;
    // Every call gives a time one higher than the last, starting at 1001, so the backend's time
    // moves on without the test having to wait.
    b->SetTimeSource([this] { return ++time_; });
    b->SetNoteSink(&notes_);
    return b;
  }
  // Appends to the shared queue, so a backend that is already open finds the event on its next
  // pass.
  void Event(const std::string& json, const char* controller = "DC1") {
    events_.events.push_back(RawEvent{controller, json});
  }
  // The trail, oldest first, as "type user computer".
  static std::vector<std::string> Trail(SambaBackend& b) {
    std::vector<uint8_t> buf(65536);
    AuditHandle h;
    uint32_t n = 0;
    // The handle is new in each call, so the read starts at the oldest entry and gives the whole
    // trail again, not just what came since the last call. Tests therefore compare total counts.
    EXPECT_EQ(b.NetAuditRead(nullptr, &h, 0, buf.data(), buf.size(), &n, nullptr), 0u);
    std::vector<std::string> out;
    for (size_t at = 0; at < n;) {
      AuditEntryView v;
      EXPECT_EQ(ParseAuditEntry(buf.data() + at, n - at, &v), 0u);
      // The view's fields point into buf, so they are joined into a string of their own, which
      // outlives the buffer.
      out.push_back(std::to_string(v.type) + " " + std::string(v.user) + " " +
                    std::string(v.computer));
      // Entries differ in length, and each one's own length leads to the next.
      at += v.length;
    }
    return out;
  }
  // Sends a flags word that holds the disable bit or nothing at all. The account's other bits are
  // not in it, so the backend has to keep them itself.
  uint32_t SetDisabled(SambaBackend& b, const char* user, bool disabled) {
    uint8_t flags[2];
    platform::PutU16(flags, disabled ? UF_ACCOUNTDISABLE : 0);
    return b.NetUserSetInfo(nullptr, user, 2, flags, 2, PARMNUM_FLAGS);
  }

  // Declared first and so destroyed last, after the members that follow it.
  platform::TempDir dir_;
  SambaSettings settings_;
  FakeDirectory::Shared directory_;
  FakeEventSource::Shared events_;
  Notes notes_;
  uint32_t time_ = 1000;
  // The pointers are not owned. A test declares the controller's state before its backend, so that
  // the state is destroyed after it.
  std::map<std::string, FakeDirectory::Shared*> others_;  // by DNS name
  std::vector<std::string> opened_;
  bool Noted(const std::string& text) const {
    for (const std::string& l : notes_.lines) {
      if (l.find(text) != l.npos) return true;
    }
    return false;
  }
};

TEST_F(SambaBackendTest, EveryNameFormIsOneAccount) {
  auto b = Open();
  Event(Json("NT_STATUS_WRONG_PASSWORD", "DAVE"));
  Event(Json("NT_STATUS_WRONG_PASSWORD", "", "GL\\\\dave"));  // JSON "GL\\dave"
  Event(Json("NT_STATUS_WRONG_PASSWORD", "dave@gl.test", "dave@GL.TEST", ""), "DC2");
  Event(Json("NT_STATUS_WRONG_PASSWORD", "d.smith@CORP.example"));
  Event(Json("NT_STATUS_OK", "Dave"));
  const std::vector<std::string> want = {"3 dave WKS07", "3 dave WKS07", "3 dave 10.9.8.7",
                                         "3 dave WKS07", "14 dave WKS07"};
  EXPECT_EQ(Trail(*b), want);
  EXPECT_EQ(b->figures().failures, 4u);
  EXPECT_EQ(b->figures().logons, 1u);
}

TEST_F(SambaBackendTest, NamesThatAreNoAccountAreOnlyCounted) {
  auto b = Open();
  Event(Json("NT_STATUS_NO_SUCH_USER", "zed"));
  Event(Json("NT_STATUS_NOT_FOUND", "dave@GL.TEST"));
  Event(Json("NT_STATUS_WRONG_PASSWORD", "gone"));  // deleted since
  Event(Json("NT_STATUS_ACCOUNT_DISABLED", "dave"));
  EXPECT_TRUE(Trail(*b).empty());
  EXPECT_EQ(b->figures().invalidNameFailures, 3u);
  EXPECT_EQ(b->figures().failures, 0u);
}

TEST_F(SambaBackendTest, DisableIsOneChangeOfTheBitAndEnableClearsItOnly) {
  directory_.Get("dave")->a.control = 0x10200;  // password never expires
  auto b = Open();
  ASSERT_EQ(SetDisabled(*b, "DAVE", true), 0u);
  ASSERT_EQ(directory_.changes.size(), 1u);
  // The disable bit is 2, so 0x10200 becomes 0x10202 in a single change and the other bits stay.
  EXPECT_EQ(directory_.changes[0].from, 0x10200u);
  EXPECT_EQ(directory_.changes[0].to, 0x10202u);
  // While the account is disabled, the state directory keeps its name and the control value from
  // before the change.
  std::ifstream restore(settings_.stateDirectory + "/restore");
  std::string name;
  uint32_t control = 0;
  restore >> name >> control;
  EXPECT_EQ(name, "dave");
  EXPECT_EQ(control, 0x10200u);

  uint8_t buf[kUserInfo2Size];
  uint32_t total = 0;
  ASSERT_EQ(b->NetUserGetInfo(nullptr, "dave", 2, buf, sizeof buf, &total), 0u);
  EXPECT_EQ(UserInfoFlags(buf) & UF_ACCOUNTDISABLE, UF_ACCOUNTDISABLE);
  // Someone sets another bit meanwhile: enabling keeps it.
  directory_.Get("dave")->a.control |= 0x20;
  ASSERT_EQ(SetDisabled(*b, "dave", false), 0u);
  ASSERT_EQ(directory_.changes.size(), 2u);
  // Enabling starts from the value the directory holds now: 0x10202 with 0x20 added is 0x10222,
  // and without the bit 2 it is 0x10220. Writing back the saved 0x10200 would lose the bit set
  // meanwhile.
  EXPECT_EQ(directory_.changes[1].from, 0x10222u);
  EXPECT_EQ(directory_.changes[1].to, 0x10220u);
  // Once the account is enabled its record is gone, so there is no name left to read.
  std::ifstream after(settings_.stateDirectory + "/restore");
  EXPECT_FALSE(after >> name);
  // As asked already: no change.
  ASSERT_EQ(SetDisabled(*b, "dave", false), 0u);
  EXPECT_EQ(directory_.changes.size(), 2u);
}

// The renamed administrator is known by its RID, the machines and trusts by their control bits,
// and svc by the configured list, which matches SVC too.
TEST_F(SambaBackendTest, AccountsNeverChanged) {
  directory_.Add("boss", 0x200, kRidAdministrator);  // the built-in administrator, renamed
  directory_.Add("krbtgt", 0x202, kRidKrbtgt);
  directory_.Add("DC1$", 0x82000);   // a controller
  directory_.Add("WKS07$", 0x1000);  // a workstation
  directory_.Add("OTHER$", 0x800);   // a trust
  directory_.Add("svc");             // never_lock
  auto b = Open();
  for (const char* name : {"boss", "DC1$", "WKS07$", "OTHER$", "SVC"}) {
    EXPECT_EQ(SetDisabled(*b, name, true), ERROR_ACCESS_DENIED) << name;
  }
  // krbtgt is already disabled (0x202 holds the bit 2), so the refusal is tried with enabling.
  EXPECT_EQ(SetDisabled(*b, "krbtgt", false), ERROR_ACCESS_DENIED);
  // Each refusal comes before a write, so the directory has seen no change at all.
  EXPECT_TRUE(directory_.changes.empty());
  b->TakeNow();
  bool noted = false;
  for (const std::string& l : notes_.lines) noted |= l.find("DC1$ is a machine or trust") != l.npos;
  EXPECT_TRUE(noted);
}

// One pass is enough for the note; no account change has to be asked for first.
TEST_F(SambaBackendTest, AControllerThatIsNotThePdcEmulatorIsNoted) {
  directory_.pdcEmulator = false;
  auto b = Open();
  b->TakeNow();
  bool noted = false;
  for (const std::string& l : notes_.lines) noted |= l.find("is not the PDC emulator") != l.npos;
  EXPECT_TRUE(noted);
}

// The holder of the PDC emulator role takes every change, and the account
// is read back there; while it cannot be reached the named controller does.
TEST_F(SambaBackendTest, ChangesGoToThePdcEmulator) {
  // A copy, so both controllers know dave and erin, but from here on a change on one does not show
  // on the other, like controllers that have not replicated yet.
  FakeDirectory::Shared holder = directory_;
  holder.name = "DC1";
  directory_.name = "DC2";
  directory_.pdcEmulator = false;
  directory_.pdcHost = "dc1.gl.test";
  others_["dc1.gl.test"] = &holder;
  auto b = Open();
  b->TakeNow();
  EXPECT_TRUE(Noted("DC1 holds it: changes are made and read back on fake directory DC1"));
  ASSERT_EQ(SetDisabled(*b, "dave", true), 0u);
  ASSERT_EQ(holder.changes.size(), 1u);
  EXPECT_TRUE(directory_.changes.empty());
  uint8_t buf[kUserInfo2Size];
  uint32_t total = 0;
  // Reading from DC2 would show dave still enabled, and a caller that had just disabled him would
  // take the change for lost.
  ASSERT_EQ(b->NetUserGetInfo(nullptr, "dave", 2, buf, sizeof buf, &total), 0u);
  EXPECT_EQ(UserInfoFlags(buf) & UF_ACCOUNTDISABLE, UF_ACCOUNTDISABLE);  // DC2 has not seen it
  holder.away = true;
  ASSERT_EQ(SetDisabled(*b, "erin", true), 0u);
  // The one change here is erin's, made after the holder went away. That of dave went to the
  // holder and is not repeated.
  ASSERT_EQ(directory_.changes.size(), 1u);
  EXPECT_EQ(directory_.changes[0].name, "erin");
  EXPECT_TRUE(Noted("the PDC emulator fake directory DC1 cannot be reached"));
  // The holder was opened once and its connection kept for the later calls.
  EXPECT_EQ(opened_, std::vector<std::string>{"dc1.gl.test"});
}

// The host is not in others_, so opening it gives NERR_DCNotFound. The change still succeeds, on
// the directory the backend was opened with.
TEST_F(SambaBackendTest, AHolderThatCannotBeOpenedLeavesChangesOnTheNamedController) {
  directory_.pdcEmulator = false;
  directory_.pdcHost = "dc9.gl.test";  // no such controller to open
  auto b = Open();
  ASSERT_EQ(SetDisabled(*b, "dave", true), 0u);
  EXPECT_EQ(directory_.changes.size(), 1u);
  EXPECT_TRUE(Noted("its holder dc9.gl.test cannot be opened"));
}

// A wrong password is counted unless the controller where it was tried
// shows it counted none then: its last counted failure is older than the
// event's decision (the event's time less its duration, less a second).
TEST_F(SambaBackendTest, WrongPasswordsTheirControllerDidNotCountArePassedOver) {
  // The event's time less its duration of 4000 microseconds. The further second of slack is left
  // out here, so the cases can sit on either side of it: 500000 before is within the second and
  // counts, 3000000 before is not and is passed over.
  const int64_t decided = ParseEventTime("2027-01-01T05:14:58.123766+0000") - 4000;
  const std::string dn = directory_.Get("dave")->a.dn;
  struct Case {
    const char* what;
    int64_t last;  // badPasswordTime on DC1 (0: none recorded)
    // Whether the controller keeps failures at all. If it does not, a time of 0 says nothing about
    // this try, and the event counts.
    bool kept;
    // Reading the record fails. In doubt the failure counts, so that a controller that does not
    // answer hides no guess.
    bool recordsAway;
    bool counted;
  } cases[] = {
      {"counted one at the decision", decided + 10, true, false, true},
      {"counted one a little before", decided - 500000, true, false, true},
      {"last counted long before", decided - 3000000, true, false, false},
      {"none ever counted", 0, true, false, false},
      {"no lockout threshold: nothing recorded", 0, false, false, true},
      {"its record cannot be read", 0, true, true, true},
  };
  for (const Case& c : cases) {
    directory_.badPasswords[dn] = BadPasswordRecord{true, c.last};
    directory_.keepsFailures = c.kept;
    directory_.recordsAway = c.recordsAway;
    // Clears both the queue and the read position, so each case's new backend sees just the one
    // event queued below.
    events_ = {};
    notes_.lines.clear();
    auto b = Open();
    Event(Json("NT_STATUS_WRONG_PASSWORD", "dave"));
    EXPECT_EQ(Trail(*b).size(), c.counted ? 1u : 0u) << c.what;
    EXPECT_EQ(b->figures().failures, c.counted ? 1u : 0u) << c.what;
    EXPECT_EQ(b->figures().previousPasswordsPassedOver, c.counted ? 0u : 1u) << c.what;
    // An event passed over leaves no entry, so the note is where it can be seen, and it must
    // appear in those cases alone.
    EXPECT_EQ(Noted("that DC1 did not count"), !c.counted) << c.what;
    EXPECT_EQ(Noted("DC1 records no failures"), !c.kept) << c.what;
  }
}

// Each controller is asked about its own failures (they are not
// replicated), found by its name; an event without its time counts.
TEST_F(SambaBackendTest, EachControllerIsAskedAboutItsOwnFailures) {
  // DC2's last counted failure is a minute before the decision, so its first event is passed over,
  // while DC1's is counted.
  const int64_t decided = ParseEventTime("2027-01-01T05:14:58.123766+0000") - 4000;
  FakeDirectory::Shared dc2;
  dc2.name = "DC2";
  const std::string dn = directory_.Get("dave")->a.dn;
  directory_.badPasswords[dn] = BadPasswordRecord{true, decided + 10};  // DC1 counted one
  dc2.badPasswords[dn] = BadPasswordRecord{true, decided - 60000000};   // DC2 none since
  directory_.keepsFailures = dc2.keepsFailures = true;
  directory_.hosts["DC2"] = "dc2.gl.test";
  others_["dc2.gl.test"] = &dc2;
  auto b = Open();
  Event(Json("NT_STATUS_WRONG_PASSWORD", "dave"), "DC2");
  Event(Json("NT_STATUS_WRONG_PASSWORD", "dave"), "DC1");
  // With no timestamp there is no decision time to compare, so the event counts without a question
  // to DC2, whose reads stay at 1.
  Event(R"({"type": "Authentication", "Authentication": {"eventId": 4625, )"
        R"("status": "NT_STATUS_WRONG_PASSWORD", "mappedAccount": "dave"}})",
        "DC2");
  EXPECT_EQ(Trail(*b).size(), 2u);
  EXPECT_EQ(b->figures().previousPasswordsPassedOver, 1u);
  EXPECT_EQ(dc2.badPasswordReads, 1);
  EXPECT_EQ(directory_.badPasswordReads, 1);
  // DC1 is the directory already open, so DC2's host is the only one opened.
  EXPECT_EQ(opened_, std::vector<std::string>{"dc2.gl.test"});
  // A controller that cannot be opened is not asked again for a minute;
  // its failures count meanwhile.
  Event(Json("NT_STATUS_WRONG_PASSWORD", "dave"), "DC3");
  Event(Json("NT_STATUS_WRONG_PASSWORD", "dave"), "DC3");
  // Both DC3 events count, on top of the two before.
  EXPECT_EQ(Trail(*b).size(), 4u);
  EXPECT_EQ(directory_.hostsAsked, 2);  // DC2 once, DC3 once
  EXPECT_TRUE(Noted("cannot open the controller DC3"));
}

// An account that does not exist and a directory that does not answer give different errors. The
// last call also shows that dave's answer from just before is not served again once the directory
// is away.
TEST_F(SambaBackendTest, Privilege) {
  auto b = Open();
  uint8_t buf[kUserInfo2Size];
  uint32_t total = 0;
  ASSERT_EQ(b->NetUserGetInfo(nullptr, "erin", 2, buf, sizeof buf, &total), 0u);
  EXPECT_EQ(UserInfoPriv(buf, 2), USER_PRIV_ADMIN);
  ASSERT_EQ(b->NetUserGetInfo(nullptr, "dave", 2, buf, sizeof buf, &total), 0u);
  EXPECT_EQ(UserInfoPriv(buf, 2), USER_PRIV_USER);
  EXPECT_EQ(b->NetUserGetInfo(nullptr, "nobody", 2, buf, sizeof buf, &total), NERR_UserNotFound);
  directory_.away = true;
  EXPECT_EQ(b->NetUserGetInfo(nullptr, "dave", 2, buf, sizeof buf, &total), NERR_DCNotFound);
}

// While the directory cannot be reached no event is lost: they wait, in
// order, in the saved place too, and a service started later takes them.
TEST_F(SambaBackendTest, EventsWaitForTheDirectory) {
  std::string place;
  {
    // The block ends the first backend before the second opens on the same state directory. The
    // place is taken out as text, as a service would hand it on.
    auto b = Open();
    Event(Json("NT_STATUS_WRONG_PASSWORD", "dave"));
    EXPECT_EQ(Trail(*b).size(), 1u);
    directory_.away = true;
    Event(Json("NT_STATUS_WRONG_PASSWORD", "erin"));
    EXPECT_EQ(Trail(*b).size(), 1u);
    // A controller that answers with an error is no answer either.
    directory_.away = false;
    directory_.failing = true;
    Event(Json("NT_STATUS_WRONG_PASSWORD", "dave", "", "WKS09"));
    EXPECT_EQ(Trail(*b).size(), 1u);
    // A lookup that failed says nothing about the name, so it must not be counted as an invalid
    // one.
    EXPECT_EQ(b->figures().invalidNameFailures, 0u);
    place = b->AuditPlace();
  }
  directory_.failing = false;
  events_.read = 0;  // the new source would read everything again
  auto b = Open();
  // Resumed before anything is taken. The list below then holds each of the four events once: none
  // lost, none doubled by the source starting over, and the held ones ahead of the new logon.
  ASSERT_EQ(b->ResumeAuditPlace(place), 0u);
  Event(Json("NT_STATUS_OK", "dave"));
  const std::vector<std::string> want = {"3 dave WKS07", "3 erin WKS07", "3 dave WKS09",
                                         "14 dave WKS07"};
  EXPECT_EQ(Trail(*b), want);
}

// At most kMaxWaiting events are held (and saved with the place); the
// rest stay in the journals, unread, until the directory answers again.
TEST_F(SambaBackendTest, WhatWaitsIsBounded) {
  auto b = Open();
  directory_.away = true;
  const size_t n = kMaxWaiting + 500;
  for (size_t i = 0; i < n; ++i) {
    // A header line as in Samba's log file goes before each event. It is no JSON object, so it
    // must make no entry, though the source has to read past it.
    Event("[2027/01/01 05:14:58.123649,  2] ../../auth/auth_log.c:647(log_authentication_event)");
    // The two names alternate, so the order can be checked at the end.
    Event(Json("NT_STATUS_WRONG_PASSWORD", i % 2 == 0 ? "dave" : "erin"));
  }
  b->TakeNow();
  b->TakeNow();  // a second pass while it is away reads nothing more
  const std::string place = b->AuditPlace();
  size_t waits = 0;
  // Each held event is a line of its own in the place, starting with "wait ".
  for (size_t at = place.find("\nwait "); at != std::string::npos;
       at = place.find("\nwait ", at + 1)) {
    ++waits;
  }
  EXPECT_GT(waits, 0u);
  EXPECT_LE(waits, kMaxWaiting);
  // Part of the queue is still unread, so the bound holds reading back and throws nothing away.
  EXPECT_LT(events_.read, events_.events.size());
  directory_.away = false;
  size_t entries = 0;
  // One read may take in only part of what is queued, so a few passes are allowed, ending as soon
  // as all n entries are there.
  for (int pass = 0; pass < 10 && entries < n; ++pass) entries = Trail(*b).size();
  EXPECT_EQ(entries, n);
  EXPECT_EQ(b->figures().failures, n);
  const std::vector<std::string> trail = Trail(*b);
  EXPECT_EQ(trail.front(), "3 dave WKS07");
  EXPECT_EQ(trail[1], "3 erin WKS07");
}

TEST_F(SambaBackendTest, BadPlacesAreRefused) {
  auto b = Open();
  for (const char* place : {"", "next 0\nlast 1\nentry \n", "next 1\nlast 1\nentry zz\n",
                            "next 1\nlast 1\nentry \nwait DC1 abc\n"}) {
    EXPECT_EQ(b->ResumeAuditPlace(place), NERR_InvalidParameter) << place;
  }
}

// Each backend is a temporary that is gone at the end of its statement, so the two are not open at
// once. With the directory away, the second can have the identity only from what the first left in
// the shared state directory.
TEST_F(SambaBackendTest, IdentityKeptWhileTheDirectoryIsAway) {
  const std::string first = Open()->StoreIdentity();
  EXPECT_EQ(first, "samba 010400000000000515");
  directory_.away = true;
  EXPECT_EQ(Open()->StoreIdentity(), first);
}

}  // namespace
}  // namespace gravelock::lanserver::samba
