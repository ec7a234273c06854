/*
 * Checks the capture record from both ends: literal bytes at literal offsets pin the encoded
 * layout, and records read back or damaged on purpose pin what decoding accepts. Offsets are
 * written as numbers instead of the header's constants, so a moved field fails here even when
 * encoder and decoder still agree. The codec tests start from one hand-filled record, while the
 * builder tests share a fixture with a filled sample block and a fake clock.
 */
#include "console/graph/graph_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/testing/fake_clock.h"

namespace gravelock::console {
namespace {

// The larger values are made of differing bytes, so a swapped order shows, and the samples include
// the first and last slots and values with the top bit set.
GraphCapture Sample() {
  GraphCapture c;
  c.formatVersion = 1;
  // Six bytes: the two backslashes, SRV and the literal's terminator.
  std::memcpy(c.serverName.data(), "\\\\SRV", 6);
  c.captureTime = 0x12345678;
  c.graphTime = 10;
  c.graphDivisions = 30;
  c.sampleCount = 3;
  c.sampleMax = 7.0;
  c.samples[0] = {0x01020304, 0x0A0B0C0D};
  c.samples[1] = {5, 2};
  c.samples[60] = {0xFFFFFFFF, 0x80000000};
  return c;
}

TEST(GraphCapture, EncodesByteForByte) {
  // Starts as zeros, so the comparison also checks the bytes not listed below: the reserved
  // ranges, the rest of the name and the untouched slots.
  GraphCaptureBytes expect{};
  const auto put = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) expect[at++] = b;
  };
  put(0, {'G', 'R', 'V', 'K', 0});
  put(12, {1, 0, 0, 0});
  put(16, {'\\', '\\', 'S', 'R', 'V'});
  put(48, {0x78, 0x56, 0x34, 0x12});
  put(52, {10, 0, 0, 0});
  put(56, {30, 0, 0, 0});
  put(64, {3, 0, 0, 0});
  put(68, {0, 0, 0, 0, 0, 0, 0x1C, 0x40});  // 7.0
  put(76, {0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A});
  put(84, {5, 0, 0, 0, 2, 0, 0, 0});
  put(76 + 60 * 8, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80});
  EXPECT_EQ(EncodeGraphCapture(Sample()), expect);
}

TEST(GraphCapture, SignedFieldsAndDoubleAreLittleEndian) {
  GraphCapture c = Sample();
  c.formatVersion = -2;
  c.graphTime = -1;
  // Both 32-bit halves are nonzero here, unlike 7.0, whose low half is zero, so the byte order
  // inside the low half is checked too.
  c.sampleMax = 4294967295.0;  // 0x41EFFFFFFFE00000
  const GraphCaptureBytes b = EncodeGraphCapture(c);
  EXPECT_EQ(std::memcmp(b.data() + 12, "\xFE\xFF\xFF\xFF", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 52, "\xFF\xFF\xFF\xFF", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 68, "\x00\x00\xE0\xFF\xFF\xFF\xEF\x41", 8), 0);
}

TEST(GraphCapture, NothingBehindTheNameTerminatorIsWritten) {
  GraphCapture c = Sample();
  std::memset(c.serverName.data(), 'x', c.serverName.size());
  c.serverName[3] = '\0';
  const GraphCaptureBytes b = EncodeGraphCapture(c);
  EXPECT_EQ(std::memcmp(b.data() + 16, "xxx", 3), 0);
  // 19 is the name's offset 16 plus its three characters.
  for (size_t i = 19; i < 48; ++i) EXPECT_EQ(b[i], 0) << i;
  // A name filling all 32 bytes keeps its terminator in the record.
  c.serverName.fill('y');
  EXPECT_EQ(EncodeGraphCapture(c)[47], 0);
}

TEST(GraphCapture, DecodeReadsBackWhatWasEncoded) {
  const GraphCapture in = Sample();
  const GraphCaptureBytes b = EncodeGraphCapture(in);
  GraphCapture out;
  ASSERT_TRUE(DecodeGraphCapture(b.data(), b.size(), &out));
  EXPECT_EQ(out.formatVersion, 1);
  EXPECT_EQ(out.ServerName(), "\\\\SRV");
  EXPECT_EQ(out.captureTime, 0x12345678);
  EXPECT_EQ(out.graphTime, 10);
  EXPECT_EQ(out.graphDivisions, 30u);
  EXPECT_EQ(out.sampleCount, 3u);
  EXPECT_EQ(out.sampleMax, 7.0);
  for (size_t i = 0; i < kGraphSlots; ++i) {
    EXPECT_EQ(out.samples[i].valid, in.samples[i].valid) << i;
    EXPECT_EQ(out.samples[i].failed, in.samples[i].failed) << i;
  }
}

TEST(GraphCapture, DecodeRefusesWrongMagicAndWrongSize) {
  GraphCaptureBytes b = EncodeGraphCapture(Sample());
  GraphCapture out;
  // A marker value: it must survive the refused decodes, which shows that the output is left
  // alone.
  out.graphTime = 77;
  EXPECT_FALSE(DecodeGraphCapture(b.data(), b.size() - 1, &out));
  b[4] = 'X';  // the magic's zero byte
  EXPECT_FALSE(DecodeGraphCapture(b.data(), b.size(), &out));
  // Restored, so that the next refusal can come from the first byte alone.
  b[4] = 0;
  b[0] = 'g';
  EXPECT_FALSE(DecodeGraphCapture(b.data(), b.size(), &out));
  EXPECT_EQ(out.graphTime, 77);
  // The size is right, so the null pointer is what gets refused.
  EXPECT_FALSE(DecodeGraphCapture(nullptr, kGraphCaptureSize, &out));
}

TEST(GraphCapture, DecodeTerminatesAnUnterminatedName) {
  GraphCaptureBytes b = EncodeGraphCapture(Sample());
  std::memset(b.data() + 16, 'N', 32);
  GraphCapture out;
  ASSERT_TRUE(DecodeGraphCapture(b.data(), b.size(), &out));
  EXPECT_EQ(out.ServerName(), std::string(31, 'N'));
}

class BuildCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Slot i holds {3i + 1, i}, slot 60 for example {181, 60}, so a shifted, swapped or dropped
    // slot shows. The count of 30 is below the 61 slots, so a copy that stopped at the filled ones
    // would fail.
    samples_.Update([](SampleBlock& b) {
      for (uint32_t i = 0; i < kGraphSlots; ++i) b.samples[i] = {i * 3 + 1, i};
      b.sampleCount = 30;
      b.sampleMax = 123;
    });
  }
  SharedSampleBlock samples_;
  platform::FakeClock clock_{1765000000};
};

TEST_F(BuildCaptureTest, CopiesAllSixtyOneSlotsAndTheGraphSettings) {
  const GraphCapture c =
      BuildGraphCapture(samples_, 15, 45, "\\\\LANSRV", "WKS1", clock_, kCaptureFileVersion);
  EXPECT_EQ(c.formatVersion, 1);
  EXPECT_EQ(c.sampleCount, 30u);
  EXPECT_EQ(c.sampleMax, 123.0);
  EXPECT_EQ(c.graphTime, 15);
  EXPECT_EQ(c.graphDivisions, 45u);
  EXPECT_EQ(c.captureTime, 1765000000);
  EXPECT_EQ(c.ServerName(), "\\\\LANSRV");
  for (uint32_t i = 0; i < kGraphSlots; ++i) {  // slots 31..60 too, as the console held them
    EXPECT_EQ(c.samples[i].valid, i * 3 + 1) << i;
    EXPECT_EQ(c.samples[i].failed, i) << i;
  }
}

TEST_F(BuildCaptureTest, NoServerConfiguredNamesThisWorkstation) {
  const GraphCapture c = BuildGraphCapture(samples_, 10, 30, "", "WKS1", clock_, 2);
  EXPECT_EQ(c.ServerName(), "\\\\WKS1");
  EXPECT_EQ(c.formatVersion, 2);
}

TEST_F(BuildCaptureTest, ReservedBytesAreZeroAndTheTimeIsTheMomentOfBuilding) {
  const GraphCapture first = BuildGraphCapture(samples_, 10, 30, "", "WKS1", clock_, 1);
  clock_.Advance(5);
  const GraphCapture second = BuildGraphCapture(samples_, 10, 30, "", "WKS1", clock_, 1);
  EXPECT_EQ(second.captureTime, first.captureTime + 5);
  const GraphCaptureBytes b = EncodeGraphCapture(second);
  for (size_t i = 5; i < 12; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 60; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 564; i < 596; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 16 + 6; i < 48; ++i) EXPECT_EQ(b[i], 0) << i;  // behind "\\WKS1"
}

TEST_F(BuildCaptureTest, ALongServerNameIsCutToFitWithItsTerminator) {
  // 42 characters; the 32-byte field has room for 31 of them and the terminator.
  const std::string longName = "\\\\" + std::string(40, 'S');
  const GraphCapture c = BuildGraphCapture(samples_, 10, 30, longName, "WKS1", clock_, 1);
  EXPECT_EQ(c.ServerName(), longName.substr(0, 31));
}

}  // namespace
}  // namespace gravelock::console
