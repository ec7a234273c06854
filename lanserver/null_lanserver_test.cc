// The null LAN Server answers its one code and hands out nothing.
#include "lanserver/null_lanserver.h"

#include <gtest/gtest.h>

namespace gravelock::lanserver {
namespace {

// Asks a null server for each of its calls twice over, once with an error code and once with
// NERR_Success, because a success answer must hand out nothing either. Sizes start at 99, so a 0
// afterwards proves the call wrote it. A server built without a code must answer
// NERR_UASNotStarted.
TEST(NullLanServer, EveryCallAnswersItsCodeAndNothingElse) {
  for (uint32_t code : {NERR_UASNotStarted, NERR_Success}) {
    SCOPED_TRACE(code);
    NullLanServer lan(code);
    AuditHandle handle;
    uint8_t buf[64];
    uint32_t bytes = 99;
    uint32_t total = 99;
    EXPECT_EQ(
        lan.NetAuditRead(nullptr, &handle, LOGFLAGS_BACKWARD, buf, sizeof buf, &bytes, &total),
        code);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(total, 0u);
    total = 99;
    EXPECT_EQ(lan.NetUserGetInfo(nullptr, "ALICE", 2, buf, sizeof buf, &total), code);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(lan.NetUserSetInfo(nullptr, "ALICE", 2, buf, 2, PARMNUM_FLAGS), code);
    EXPECT_EQ(lan.NetAlertRaise("ADMIN", buf, sizeof buf, 1000), code);
    // Set again because the earlier call left 0 here, which would hide a call that writes nothing.
    total = 99;
    EXPECT_EQ(lan.NetWkstaGetInfo(nullptr, 1, buf, sizeof buf, &total), code);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(lan.NetGetDCName(nullptr, "DOMAIN", buf, sizeof buf), code);
  }
  NullLanServer defaulted;
  EXPECT_EQ(defaulted.NetAlertRaise("ADMIN", nullptr, 0, 0), NERR_UASNotStarted);
}

}  // namespace
}  // namespace gravelock::lanserver
