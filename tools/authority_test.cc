// The administrator authority check over the in-memory LAN Server.
#include "tools/authority.h"

#include <gtest/gtest.h>

#include <vector>

#include "lanserver/testing/fake_lanserver.h"

namespace gravelock::tools {
namespace {

using lanserver::FakeLanServer;
using Op = lanserver::FakeLanServer::Op;

// Passes every call to the fake, notes what the check asked, and may
// answer the user-information size query with a chosen result and size.
class Spy : public lanserver::LanServer {
 public:
  explicit Spy(FakeLanServer* fake) : fake_(fake) {}
  Spy(FakeLanServer* fake, uint32_t code, uint32_t size)
      : fake_(fake), answerSizeQuery_(true), code_(code), size_(size) {}

  std::string dcDomain;    // domain of the last NetGetDCName
  std::string userServer;  // server of the last NetUserGetInfo
  // Buffer sizes passed, in call order (0 for no buffer).
  std::vector<uint32_t> wkstaSizes, dcSizes, userSizes;
  // When set, the workstation size query answers 0 (not 2123) with this size.
  bool wkstaQueryAnswersSuccess = false;
  uint32_t wkstaQuerySize = 0;

  uint32_t NetAuditRead(const char* s, lanserver::AuditHandle* h, uint32_t f, uint8_t* b,
                        uint32_t n, uint32_t* r, uint32_t* t) override {
    return fake_->NetAuditRead(s, h, f, b, n, r, t);
  }
  uint32_t NetUserGetInfo(const char* s, const char* u, uint16_t l, uint8_t* b, uint32_t n,
                          uint32_t* t) override {
    userServer = s != nullptr ? s : "";
    userSizes.push_back(b != nullptr ? n : 0);
    if (b == nullptr && answerSizeQuery_) {
      *t = size_;
      return code_;
    }
    return fake_->NetUserGetInfo(s, u, l, b, n, t);
  }
  uint32_t NetUserSetInfo(const char* s, const char* u, uint16_t l, const uint8_t* b, uint32_t n,
                          uint16_t p) override {
    return fake_->NetUserSetInfo(s, u, l, b, n, p);
  }
  uint32_t NetAlertRaise(const char* e, const uint8_t* b, uint32_t n, uint32_t t) override {
    return fake_->NetAlertRaise(e, b, n, t);
  }
  uint32_t NetWkstaGetInfo(const char* s, uint16_t l, uint8_t* b, uint32_t n,
                           uint32_t* t) override {
    wkstaSizes.push_back(b != nullptr ? n : 0);
    if (b == nullptr && wkstaQueryAnswersSuccess) {
      *t = wkstaQuerySize;
      return lanserver::NERR_Success;
    }
    return fake_->NetWkstaGetInfo(s, l, b, n, t);
  }
  uint32_t NetGetDCName(const char* s, const char* d, uint8_t* b, uint32_t n) override {
    dcDomain = d != nullptr ? d : "";
    dcSizes.push_back(n);
    return fake_->NetGetDCName(s, d, b, n);
  }

 private:
  FakeLanServer* fake_;
  bool answerSizeQuery_ = false;
  uint32_t code_ = 0;
  uint32_t size_ = 0;
};

TEST(Authority, AdministratorPassesAndTheNamesAreLearnt) {
  FakeLanServer lan;
  lan.SetWorkstation("WKS07", "alice", "SALES");
  lan.SetDCName("\\\\PDC1");
  ASSERT_TRUE(lan.AddUser("ALICE", lanserver::USER_PRIV_ADMIN));
  AuthorityNames names;
  EXPECT_EQ(CheckAdministratorAuthority(lan, &names), 0);
  EXPECT_EQ(names.computerName, "WKS07");
  EXPECT_EQ(names.userName, "alice");
  EXPECT_EQ(names.domainName, "SALES");
  EXPECT_EQ(names.dcName, "\\\\PDC1");
  // The privilege is asked of the controller, at level 2, size query first.
  EXPECT_EQ(lan.Calls(Op::kUserGetInfo), 2);
  EXPECT_EQ(lan.Calls(Op::kWkstaGetInfo), 2);
}

TEST(Authority, OnlyAnAdministratorPasses) {
  struct Case {
    const char* name;
    uint16_t priv;
    int result;
  };
  const Case cases[] = {
      {"administrator", lanserver::USER_PRIV_ADMIN, 0},
      {"user", lanserver::USER_PRIV_USER, 1},
      {"guest", lanserver::USER_PRIV_GUEST, 1},
      // Bit value 2 decides; other bits of the word do not matter.
      {"admin with other bits", static_cast<uint16_t>(0x0102 | 0x0001), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLanServer lan;
    ASSERT_TRUE(lan.AddUser("ADMIN", c.priv));
    AuthorityNames names;
    EXPECT_EQ(CheckAdministratorAuthority(lan, &names), c.result);
    EXPECT_EQ(CheckUserIsAdministrator(lan, "\\\\SERVER", "ADMIN", 11) == 0, c.result == 0);
  }
}

TEST(Authority, EveryFailedStepFailsTheCheck) {
  struct Case {
    const char* name;
    Op op;
    uint32_t code;
    int times;
  };
  const Case cases[] = {
      {"workstation size query", Op::kWkstaGetInfo, 2140, 1},
      {"workstation read", Op::kWkstaGetInfo, 2140, 2},
      {"controller unknown", Op::kGetDCName, lanserver::NERR_DCNotFound, 1},
      {"controller unreachable", Op::kUserGetInfo, lanserver::NERR_BadNetPath, 1},
      {"user read", Op::kUserGetInfo, lanserver::NERR_InternalError, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLanServer lan;
    ASSERT_TRUE(lan.AddUser("ADMIN", lanserver::USER_PRIV_ADMIN));
    if (c.times == 2) {
      // Let the first call of this kind through, fail the second (the read).
      lan.SetHook([&lan, &c, seen = 0](Op op) mutable {
        if (op == c.op && ++seen == 1) lan.FailNext(c.op, c.code);
      });
    } else {
      lan.FailNext(c.op, c.code);
    }
    AuthorityNames names;
    EXPECT_EQ(CheckAdministratorAuthority(lan, &names), 1);
  }
}

TEST(Authority, UnknownAccountFails) {
  FakeLanServer lan;  // logged on as ADMIN, but no such account
  AuthorityNames names;
  EXPECT_EQ(CheckAdministratorAuthority(lan, &names), 1);
  EXPECT_EQ(lan.Calls(Op::kUserGetInfo), 1);
}

TEST(Authority, OnlyBufferTooSmallLetsTheUserReadGoOn) {
  struct Case {
    uint32_t code;
    uint32_t size;
    int result;
  };
  const Case cases[] = {
      {lanserver::NERR_BufTooSmall, lanserver::kUserInfo2Size, 0},
      {lanserver::NERR_Success, 0, 1},  // an empty record
      {lanserver::NERR_Success, lanserver::kUserInfo2Size, 1},
      {234, lanserver::kUserInfo2Size, 1},
      // Too short to hold the privilege word.
      {lanserver::NERR_BufTooSmall, lanserver::kUserInfo2Priv, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.size);
    FakeLanServer fake;
    ASSERT_TRUE(fake.AddUser("ADMIN", lanserver::USER_PRIV_ADMIN));
    Spy lan(&fake, c.code, c.size);
    AuthorityNames names;
    EXPECT_EQ(CheckAdministratorAuthority(lan, &names), c.result);
  }
}

TEST(Authority, ToolsAskTheLogonDomainsController) {
  FakeLanServer fake;
  fake.SetWorkstation("WKS07", "ADMIN", "SALES");
  fake.SetDCName("PDC1");
  ASSERT_TRUE(fake.AddUser("ADMIN", lanserver::USER_PRIV_ADMIN));
  Spy lan(&fake);
  AuthorityNames names;
  EXPECT_EQ(CheckAdministratorAuthority(lan, &names), 0);
  EXPECT_EQ(lan.dcDomain, "SALES");
  EXPECT_EQ(lan.userServer, "\\\\PDC1");
}

TEST(Authority, BuffersHaveTheirFixedSizes) {
  for (bool querySucceeds : {false, true}) {
    SCOPED_TRACE(querySucceeds);
    FakeLanServer fake;
    ASSERT_TRUE(fake.AddUser("ADMIN", lanserver::USER_PRIV_ADMIN));
    Spy lan(&fake);
    // A workstation size query may also answer 0; the read still gets
    // the reported size plus 45 bytes.
    lan.wkstaQueryAnswersSuccess = querySucceeds;
    lan.wkstaQuerySize = lanserver::kWkstaInfo1Size + 3;
    AuthorityNames names;
    EXPECT_EQ(CheckAdministratorAuthority(lan, &names), 0);
    const uint32_t reported =
        querySucceeds ? lanserver::kWkstaInfo1Size + 3 : lanserver::kWkstaInfo1Size;
    EXPECT_EQ(lan.wkstaSizes, (std::vector<uint32_t>{0, reported + 45}));
    EXPECT_EQ(lan.dcSizes, (std::vector<uint32_t>{18}));
    EXPECT_EQ(lan.userSizes, (std::vector<uint32_t>{0, lanserver::kUserInfo2Size}));
  }
}

}  // namespace
}  // namespace gravelock::tools
