// The figures file's writer: the newest text reaches the file, a storm of
// texts costs one write a gap, and the end writes what is still waiting.
#include "lanserver/host/figures_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(FiguresWriter, WritesTheNewestTextAndSaysWhenItCannot) {
  platform::TempDir dir;
  const std::string path = dir.Join("figures");
  FiguresWriter writer(path, milliseconds(0));
  writer.Submit("failures = 1\n");
  writer.Submit("failures = 2\n");
  EXPECT_EQ(writer.Flush(), 0u);
  EXPECT_EQ(platform::ReadAll(path), "failures = 2\n");
  EXPECT_LE(writer.writes(), 2u);

  FiguresWriter nowhere(dir.Join("missing/figures"), milliseconds(0));
  EXPECT_EQ(nowhere.lastCode(), 0u);
  nowhere.Submit("failures = 1\n");
  EXPECT_NE(nowhere.Flush(), 0u);
  EXPECT_NE(nowhere.lastCode(), 0u);
}

// The first text is written at once; the ones after it within the gap wait,
// and only the newest of them is written, at the end without the gap.
TEST(FiguresWriter, AStormCostsOneWriteAGapAndTheEndWritesTheLast) {
  platform::TempDir dir;
  const std::string path = dir.Join("figures");
  const auto start = steady_clock::now();
  {
    FiguresWriter writer(path, std::chrono::minutes(10));
    writer.Submit("failures = 0\n");
    EXPECT_EQ(writer.Flush(), 0u);
    EXPECT_EQ(platform::ReadAll(path), "failures = 0\n");
    for (int i = 1; i <= 500; ++i) writer.Submit("failures = " + std::to_string(i) + "\n");
    EXPECT_EQ(writer.writes(), 1u);
    EXPECT_EQ(platform::ReadAll(path), "failures = 0\n");
  }
  EXPECT_EQ(platform::ReadAll(path), "failures = 500\n");
  EXPECT_LT(steady_clock::now() - start, std::chrono::minutes(5));  // not the gap
}

}  // namespace
}  // namespace gravelock::lanserver
