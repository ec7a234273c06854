// Layouts of user, workstation, controller and alert records, and the
// server-name rule.
#include "lanserver/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/coding.h"

namespace gravelock::lanserver {
namespace {

// Checks the records from two sides: through the module's own readers, and at literal byte
// offsets, so that an encoder and a reader that drift together still fail. Buffers are filled with
// 0xEE first, which shows both that unnamed bytes were zeroed and that nothing past the record was
// written. The later tests cover size queries, name limits, server matching and damaged alerts.
// Each test builds its own data, so their order does not matter.
TEST(Records, UserInfoLevelsPutPrivilegeAndFlagsInTheirPlaces) {
  std::vector<uint8_t> buf(64, 0xEE);
  uint32_t total = 0;
  ASSERT_EQ(EncodeUserInfo(2, "Alice", USER_PRIV_ADMIN, UF_ACCOUNTDISABLE, buf.data(),
                           kUserInfo2Size, &total),
            0u);
  EXPECT_EQ(total, kUserInfo2Size);
  EXPECT_EQ(UserInfoName(buf.data()), "Alice");
  EXPECT_EQ(platform::GetU16(buf.data() + 38), 2);
  EXPECT_EQ(platform::GetU16(buf.data() + 40), 2);
  EXPECT_EQ(buf[kUserInfo2Size], 0xEE) << "wrote past the level's size";
  EXPECT_EQ(buf[30], 0) << "unnamed fields are zero";

  // Refilled so that bytes left by the level 2 record cannot satisfy the level 11 checks.
  std::fill(buf.begin(), buf.end(), 0xEE);
  ASSERT_EQ(EncodeUserInfo(11, "bob", USER_PRIV_USER, UF_ACCOUNTDISABLE, buf.data(),
                           kUserInfo11Size, &total),
            0u);
  EXPECT_EQ(total, kUserInfo11Size);
  EXPECT_EQ(platform::GetU16(buf.data() + 30), USER_PRIV_USER);
  EXPECT_EQ(UserInfoPriv(buf.data(), 11), USER_PRIV_USER);
  EXPECT_EQ(buf[kUserInfo11Size], 0xEE);
}

TEST(Records, UserInfoSizeQueryAndBadLevel) {
  uint32_t total = 0;
  EXPECT_EQ(EncodeUserInfo(2, "a", 1, 0, nullptr, 0, &total), NERR_BufTooSmall);
  EXPECT_EQ(total, kUserInfo2Size);
  // One byte short of the record. A partial write would put 'a' in the first byte, so the 0 there
  // shows nothing was written.
  uint8_t small[kUserInfo2Size - 1] = {};
  EXPECT_EQ(EncodeUserInfo(2, "a", 1, 0, small, sizeof small, &total), NERR_BufTooSmall);
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(EncodeUserInfo(1, "a", 1, 0, nullptr, 0, &total), ERROR_INVALID_LEVEL);
}

TEST(Records, WorkstationInfoLevel1) {
  std::vector<uint8_t> buf(kWkstaInfo1Size + 45, 0xEE);
  uint32_t total = 0;
  EXPECT_EQ(EncodeWkstaInfo(1, "PC1", "alice", "DOMAIN", nullptr, 0, &total), NERR_BufTooSmall);
  EXPECT_EQ(total, kWkstaInfo1Size);
  ASSERT_EQ(EncodeWkstaInfo(1, "PC1", "alice", "DOMAIN", buf.data(), buf.size(), &total), 0u);
  EXPECT_EQ(std::memcmp(buf.data() + 0, "PC1\0", 4), 0);
  EXPECT_EQ(std::memcmp(buf.data() + 16, "alice\0", 6), 0);
  EXPECT_EQ(std::memcmp(buf.data() + 49, "DOMAIN\0", 7), 0);
  EXPECT_EQ(WkstaUser(buf.data()), "alice");
  EXPECT_EQ(buf[kWkstaInfo1Size], 0xEE);
  // This name has 16 characters, one more than the field takes beside its NUL; the buffer is large
  // enough, so only the name can be the cause.
  EXPECT_EQ(EncodeWkstaInfo(1, "SIXTEENCHARSLONG", "a", "D", buf.data(), buf.size(), &total),
            NERR_InternalError);
}

TEST(Records, ControllerNameNeedsNameLengthPlusThree) {
  uint8_t buf[18];
  EXPECT_EQ(EncodeDCName("\\\\FIFTEENCHARSXX", buf, 18), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "\\\\FIFTEENCHARSXX");
  // Three letters, two backslashes and a NUL make 6 bytes, so 6 is the smallest size that works
  // and 5 must fail.
  EXPECT_EQ(EncodeDCName("SRV", buf, 6), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "\\\\SRV");
  EXPECT_EQ(EncodeDCName("SRV", buf, 5), NERR_BufTooSmall);
  EXPECT_EQ(EncodeDCName("\\\\", buf, 18), NERR_DCNotFound);
}

TEST(Records, ServerNameRule) {
  struct Case {
    const char* server;
    bool served;
  };
  // The literals are escaped: "\\\\pc1" is two backslashes and a name, while "\\PC1" has just one,
  // which is not stripped and so matches nothing. The controller is passed with its prefix, yet
  // "dc" must match.
  const Case cases[] = {
      {nullptr, true}, {"", true},           {"PC1", true},   {"\\\\pc1", true},   {"\\\\DC", true},
      {"dc", true},    {"\\\\OTHER", false}, {"\\\\", false}, {"\\\\PC1X", false}, {"\\PC1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server == nullptr ? "(null)" : c.server);
    EXPECT_EQ(IsServedHere(c.server, "PC1", "\\\\DC"), c.served);
  }
  EXPECT_FALSE(IsServedHere("\\\\X", "PC1", "")) << "no controller matches nothing else";
}

TEST(Records, AlertRoundTripsAndDecodingStaysInsideTheRecord) {
  AlertFields in;
  in.time = 1700000000;
  in.event = "ADMIN";
  in.service = "Gravelock";
  in.messageNumber = 3614;
  in.strings = {"User a.b disabled due to 3 bad password entries.",
                "Account Will be re-activated In 10 minutes."};
  // Left uninitialized on purpose of the check below: EncodeAlert itself has to clear the record.
  uint8_t rec[kAlertSize];
  EncodeAlert(in, rec);
  EXPECT_EQ(platform::GetU16(rec + 38), 3614);
  EXPECT_EQ(platform::GetU16(rec + 40), 2);
  // The event field covers bytes 4 to 20 and the service starts at 22, so byte 21 belongs to
  // neither and must still be 0.
  EXPECT_EQ(rec[21], 0);
  AlertFields out;
  DecodeAlert(rec, kAlertSize, &out);
  EXPECT_EQ(out.time, in.time);
  EXPECT_EQ(out.event, "ADMIN");
  EXPECT_EQ(out.service, "Gravelock");
  EXPECT_EQ(out.messageNumber, 3614);
  EXPECT_EQ(out.strings, in.strings);

  // A hostile record: unterminated fields and a huge string count.
  std::memset(rec, 'x', sizeof rec);
  // Set after the fill, which would otherwise overwrite the count.
  platform::PutU16(rec + 40, 0xFFFF);
  DecodeAlert(rec, kAlertSize, &out);
  EXPECT_EQ(out.event.size(), kAlertEventSize);
  EXPECT_EQ(out.service.size(), kAlertServiceSize);
  // With no NUL to stop it, the first string takes all the bytes to the record's end, so none
  // remain for the other 65534.
  ASSERT_EQ(out.strings.size(), 1u);
  EXPECT_EQ(out.strings[0].size(), kAlertSize - kAlertStrings);

  // A short record reads as if zero-padded.
  DecodeAlert(rec, 10, &out);
  // Ten bytes hold the time and six bytes of the event; the service at 22 and the count at 40 lie
  // beyond them and read as 0.
  EXPECT_EQ(out.service, "");
  EXPECT_TRUE(out.strings.empty());
  // An empty record (an empty blob in the store) has no bytes at all.
  DecodeAlert(nullptr, 0, &out);
  // The same output was filled by the decodes above, so these values also show that old contents
  // are replaced.
  EXPECT_EQ(out.time, 0u);
  EXPECT_EQ(out.event, "");
}

}  // namespace
}  // namespace gravelock::lanserver
