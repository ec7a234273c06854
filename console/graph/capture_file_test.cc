/*
 * Checks appending to capture files and viewing them, against real files in a temporary directory.
 * Most tests start from one drawable record, change what they need, and put it on disk either
 * through AppendCapture or as raw bytes, which allows damaged and cut files that appending would
 * not produce. CaptureFile then reads the result back, and the tests compare result codes, record
 * numbers and contents. The fixture also sets the time zone to UTC, since contents lines show the
 * capture time as text.
 */
#include "console/graph/capture_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::console {
namespace {

// A record inside all drawing limits: 2 samples of 30 divisions, graph time 10, maximum 9. Tests
// alter a single field of it, so a refusal has one possible cause. Samples are filled from index
// 1, and snprintf cuts a server name that is too long for its array.
GraphCapture Capture(int32_t when, const char* server = "\\\\SRV") {
  GraphCapture c;
  c.formatVersion = kCaptureFileVersion;
  std::snprintf(c.serverName.data(), c.serverName.size(), "%s", server);
  c.captureTime = when;
  c.graphTime = 10;
  c.graphDivisions = 30;
  c.sampleCount = 2;
  c.sampleMax = 9;
  c.samples[1] = {4, 1};
  c.samples[2] = {9, 0};
  return c;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// test reads the file. An existing file is replaced, which lets the loops below reuse one path.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Bytes(const GraphCapture& c) {
  const GraphCaptureBytes b = EncodeGraphCapture(c);
  // The length is passed because a record contains zero bytes, at which a plain C string would
  // end.
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class CaptureFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    tz_.emplace("TZ", "UTC");
    // The C library takes up a changed TZ when tzset is called.
    tzset();
  }
  void TearDown() override {
    // The override must end before tzset runs, or the library would go on using UTC in later
    // tests. Holding it in an optional makes that order possible.
    tz_.reset();
    tzset();
  }
  std::string Path(const char* name) const { return dir_.Join(name); }

  platform::TempDir dir_;
  std::optional<platform::ScopedEnv> tz_;
};

TEST_F(CaptureFileTest, CapturingTwiceGivesTwoRecordsWithTheLaterTimeSecond) {
  const std::string path = Path("GRVK.GPH");
  // Starts at 99 so that the 0 expected below shows that a successful append writes the code
  // itself.
  uint32_t code = 99;
  ASSERT_EQ(AppendCapture(path, Capture(1000), &code), AppendResult::kAppended);
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(AppendCapture(path, Capture(1060), &code), AppendResult::kAppended);
  const std::string all = platform::ReadAll(path);
  // Two records of 596 bytes with nothing before, between or after them; the next check compares
  // them byte for byte.
  ASSERT_EQ(all.size(), 1192u);
  EXPECT_EQ(all, Bytes(Capture(1000)) + Bytes(Capture(1060)));

  CaptureFile file;
  ASSERT_EQ(file.Open(path, &code), CaptureFile::OpenResult::kOpened);
  EXPECT_EQ(file.recordCount(), 2u);
  EXPECT_EQ(file.currentRecord(), 1u);
  EXPECT_EQ(file.capture().captureTime, 1000);
  ASSERT_EQ(file.Show(2), 0u);
  EXPECT_EQ(file.capture().captureTime, 1060);
}

TEST_F(CaptureFileTest, ANonCaptureFileIsRefusedAndLeftUnchanged) {
  GraphCapture version2 = Capture(5);
  version2.formatVersion = 2;
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"a text file", "just some notes\nnothing to see\n"},
      {"an empty file", ""},
      {"a short file with the magic", Bytes(Capture(5)).substr(0, 595)},
      {"a record of version 2", Bytes(version2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("notes.GPH");
    WriteFile(path, c.content);
    uint32_t code = 0;
    EXPECT_EQ(AppendCapture(path, Capture(7), &code), AppendResult::kNotCompatible);
    // The refusal comes after the file has been opened for appending, so the contents are compared
    // to show that nothing was written.
    EXPECT_EQ(platform::ReadAll(path), c.content);
  }
}

TEST_F(CaptureFileTest, AnOpenFailureReportsItsCode) {
  uint32_t code = 0;
  EXPECT_EQ(AppendCapture(Path("no/such/dir/GRVK.GPH"), Capture(1), &code),
            AppendResult::kOpenFailed);
  // A missing directory gives 3 (path not found), while a missing file in an existing directory
  // gives 2 (file not found).
  EXPECT_EQ(code, 3u);
  CaptureFile file;
  EXPECT_EQ(file.Open(Path("missing.GPH"), &code), CaptureFile::OpenResult::kOpenFailed);
  EXPECT_EQ(code, 2u);
  EXPECT_FALSE(file.open());
}

TEST_F(CaptureFileTest, AFileHeldByAnotherCaptureIsAShareViolation) {
  const std::string path = Path("GRVK.GPH");
  uint32_t code = 0;
  ASSERT_EQ(AppendCapture(path, Capture(1), &code), AppendResult::kAppended);
  int other = -1;
  // Stands in for a second capture in progress. The deny-write hold has to work between two opens
  // of the same process too, and the append then fails with 32, a sharing violation, leaving the
  // single record as it was.
  ASSERT_EQ(platform::OpenForAppend(path, platform::ShareMode::kDenyWrite, &other), 0u);
  EXPECT_EQ(AppendCapture(path, Capture(2), &code), AppendResult::kOpenFailed);
  EXPECT_EQ(code, 32u);
  platform::CloseFile(other);
  EXPECT_EQ(platform::ReadAll(path).size(), kGraphCaptureSize);
}

// The first four bytes separate the two refusals. An empty file is therefore "not a graph file" to
// the viewer, although AppendCapture calls it not compatible; "GRVK" alone has the magic but no
// whole record behind it.
TEST_F(CaptureFileTest, ViewerOpenRefusals) {
  GraphCapture version3 = Capture(5);
  version3.formatVersion = 3;
  GraphCapture tooManyBars = Capture(5);
  tooManyBars.sampleCount = 31;  // above its 30 divisions
  const struct {
    const char* name;
    std::string content;
    CaptureFile::OpenResult expect;
  } cases[] = {
      {"text", "hello world, this is text\n", CaptureFile::OpenResult::kNotGraphFile},
      {"empty", "", CaptureFile::OpenResult::kNotGraphFile},
      {"version 3", Bytes(version3), CaptureFile::OpenResult::kNotCompatible},
      {"out of limits", Bytes(tooManyBars), CaptureFile::OpenResult::kNotCompatible},
      {"magic only", "GRVK", CaptureFile::OpenResult::kNotCompatible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("view.GPH");
    WriteFile(path, c.content);
    CaptureFile file;
    uint32_t code = 0;
    EXPECT_EQ(file.Open(path, &code), c.expect);
    EXPECT_FALSE(file.open());
  }
}

TEST(CaptureLimits, RecordsOutsideTheLimitsAreNotDrawable) {
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so each row can carry its own
    // change to a fresh record.
    void (*change)(GraphCapture&);
    bool ok;
  } cases[] = {
      {"as built", [](GraphCapture&) {}, true},
      {"divisions 0", [](GraphCapture& c) { c.graphDivisions = 0; }, false},
      {"divisions 61", [](GraphCapture& c) { c.graphDivisions = 61; }, false},
      {"divisions 60", [](GraphCapture& c) { c.graphDivisions = 60; }, true},
      {"count 0", [](GraphCapture& c) { c.sampleCount = 0; }, false},
      {"count equal to divisions", [](GraphCapture& c) { c.sampleCount = 30; }, true},
      {"count above divisions", [](GraphCapture& c) { c.sampleCount = 31; }, false},
      {"graph time 0", [](GraphCapture& c) { c.graphTime = 0; }, false},
      {"graph time 121", [](GraphCapture& c) { c.graphTime = 121; }, false},
      {"graph time -1", [](GraphCapture& c) { c.graphTime = -1; }, false},
      {"maximum not whole", [](GraphCapture& c) { c.sampleMax = 2.5; }, false},
      {"maximum negative", [](GraphCapture& c) { c.sampleMax = -1; }, false},
      {"maximum NaN", [](GraphCapture& c) { c.sampleMax = std::nan(""); }, false},
      {"maximum 2^32", [](GraphCapture& c) { c.sampleMax = 4294967296.0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphCapture capture = Capture(1);
    c.change(capture);
    EXPECT_EQ(CaptureWithinLimits(capture), c.ok);
  }
}

// Cuts three records, 1788 bytes, at every length from 0 to the full size, so each boundary is met
// from both sides.
TEST_F(CaptureFileTest, EveryTruncationLengthIsHandled) {
  const std::string full = Bytes(Capture(100)) + Bytes(Capture(200)) + Bytes(Capture(300));
  for (size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE(len);
    const std::string path = Path("cut.GPH");
    WriteFile(path, full.substr(0, len));
    CaptureFile file;
    uint32_t code = 0;
    const CaptureFile::OpenResult r = file.Open(path, &code);
    if (len < 4) {
      EXPECT_EQ(r, CaptureFile::OpenResult::kNotGraphFile);
      continue;
    }
    if (len < kGraphCaptureSize) {
      EXPECT_EQ(r, CaptureFile::OpenResult::kNotCompatible);
      continue;
    }
    ASSERT_EQ(r, CaptureFile::OpenResult::kOpened);
    // At 1300 bytes there are 2 whole records and a tail of 108. Show(3) must give 38, while the
    // contents list has 3 lines: (1300 + 595) / 596, rounded down. The capture times 100, 200 and
    // 300 identify the record by its number.
    const uint32_t whole = static_cast<uint32_t>(len / kGraphCaptureSize);
    EXPECT_EQ(file.recordCount(), whole);
    for (uint32_t i = 1; i <= whole; ++i) {
      ASSERT_EQ(file.Show(i), 0u);
      EXPECT_EQ(file.capture().captureTime, static_cast<int32_t>(i * 100));
    }
    // Past the whole records: refused, the record on display kept.
    EXPECT_EQ(file.Show(whole + 1), 38u);
    EXPECT_EQ(file.currentRecord(), whole);
    std::vector<std::string> lines;
    ASSERT_EQ(file.ContentsLines(&lines), 0u);
    EXPECT_EQ(lines.size(), (len + kGraphCaptureSize - 1) / kGraphCaptureSize);
  }
}

TEST_F(CaptureFileTest, ContentsListsServerAndTimeInColumns) {
  const std::string path = Path("five.GPH");
  uint32_t code = 0;
  // The names test the 13-character field: shorter than it, exactly filling it, and longer than
  // it. Capture times are a day apart, starting from 1 January 1970, so each line has its own
  // date.
  const char* servers[] = {"\\\\A", "\\\\LANSERVER01", "\\\\AVERYLONGSERVERNAME", "\\\\B", "\\\\C"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(AppendCapture(path, Capture(86400 * i, servers[i]), &code), AppendResult::kAppended);
  }
  CaptureFile file;
  ASSERT_EQ(file.Open(path, &code), CaptureFile::OpenResult::kOpened);
  // Moves off the first record before listing, so that the checks at the end would notice if
  // listing changed the display.
  ASSERT_EQ(file.Show(4), 0u);
  std::vector<std::string> lines;
  ASSERT_EQ(file.ContentsLines(&lines), 0u);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "\\\\A          Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(lines[1], "\\\\LANSERVER01Fri Jan  2 00:00:00 1970");
  EXPECT_EQ(lines[2], "\\\\AVERYLONGSESat Jan  3 00:00:00 1970");  // cut by the time
  EXPECT_EQ(file.currentRecord(), 4u);  // listing does not move the display
  EXPECT_EQ(file.capture().captureTime, 86400 * 3);
}

// Open examines only the first record and counts the others by file size, so the bad one comes to
// light when Show reaches it. The display stays on record 1, and record 3 can still be shown: a
// bad record does not block those after it.
TEST_F(CaptureFileTest, ABadRecordInsideTheFileIsRefusedWhenSteppedOnto) {
  GraphCapture bad = Capture(2);
  bad.graphDivisions = 0;
  const std::string path = Path("mixed.GPH");
  WriteFile(path, Bytes(Capture(1)) + Bytes(bad) + Bytes(Capture(3)));
  CaptureFile file;
  uint32_t code = 0;
  ASSERT_EQ(file.Open(path, &code), CaptureFile::OpenResult::kOpened);
  EXPECT_EQ(file.Show(2), 13u);
  EXPECT_EQ(file.currentRecord(), 1u);
  EXPECT_EQ(file.capture().captureTime, 1);
  ASSERT_EQ(file.Show(3), 0u);
}

}  // namespace
}  // namespace gravelock::console
