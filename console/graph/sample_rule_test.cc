/*
 * Checks how running totals become per-interval differences, feeding readings to ApplyBaseline and
 * ApplySample and comparing the resulting block. A table covers filling, scrolling, falling totals
 * and the numeric limits. Separate tests cover a long scroll over sixty slots, a division count
 * lowered midway, and slots left over above sampleCount. Slot 0 holds the last totals, so expected
 * bars start at slot 1.
 */
#include "console/graph/sample_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gravelock::console {
namespace {

// One row: a baseline reading, then the totals of each later interval, and
// the block expected after the last one.
struct Case {
  const char* name;
  uint32_t divisions;
  GraphSample baseline;
  // Cumulative readings, not differences; each entry is one ApplySample call.
  std::vector<GraphSample> totals;
  std::vector<GraphSample> expectSlots;  // slots 1..sampleCount
  GraphSample expectBase;                // slot 0
  uint32_t expectMax;
};

// The row where failures drop after a valid rise shows the order of the rule. From base {500, 40},
// {510, 41} fills slot 1 with {10, 1}. At {520, 2} the valid difference 10 goes into slot 2, then
// 2 < 41 sets the count to 0, so that bar is lost. {521, 2} then gives {1, 0} in slot 1 and a
// maximum of 1.
TEST(SampleRule, SequencesOfTotals) {
  const Case cases[] = {
      {"first interval shows one bar", 30, {100, 7}, {{103, 9}}, {{3, 2}}, {103, 9}, 5},
      {"filling keeps the oldest on the left", 3, {0, 0}, {{1, 0}, {3, 1}}, {{1, 0}, {2, 1}},
       {3, 1}, 3},
      {"full graph scrolls left by one bar", 3, {0, 0}, {{1, 1}, {3, 1}, {6, 1}, {10, 5}},
       {{2, 0}, {3, 0}, {4, 4}}, {10, 5}, 8},
      {"one division replaces its only slot", 1, {10, 10}, {{15, 10}, {16, 12}, {16, 12}},
       {{0, 0}}, {16, 12}, 0},
      {"one division keeps the newest", 1, {10, 10}, {{15, 10}, {19, 13}}, {{4, 3}}, {19, 13}, 7},
      {"an interval with nothing counted is a zero slot", 30, {5, 5}, {{5, 5}}, {{0, 0}}, {5, 5},
       0},
      {"service restarted empties the graph", 30, {500, 40}, {{510, 41}, {3, 1}}, {}, {3, 1}, 0},
      {"after a restart the next interval is one bar", 30, {500, 40}, {{510, 41}, {3, 1}, {8, 4}},
       {{5, 3}}, {8, 4}, 8},
      {"only failures dropping empties the graph too", 30, {500, 40}, {{510, 41}, {520, 2}}, {},
       {520, 2}, 0},
      {"only failures dropping discards that valid difference", 30, {500, 40},
       {{510, 41}, {520, 2}, {521, 2}}, {{1, 0}}, {521, 2}, 1},
      {"counters cleared to zero restart from zero", 30, {9, 9}, {{12, 9}, {0, 0}, {4, 1}},
       {{4, 1}}, {4, 1}, 5},
      {"totals near the top of 32 bits", 30, {0xFFFFFFF0u, 0}, {{0xFFFFFFFFu, 0xFFFFFFFFu}},
       {{15, 0xFFFFFFFFu}}, {0xFFFFFFFFu, 0xFFFFFFFFu}, 0xFFFFFFFFu},
      {"divisions above 60 are taken as 60", 99, {0, 0}, std::vector<GraphSample>(61, {0, 0}),
       std::vector<GraphSample>(60, {0, 0}), {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleBlock block;
    block.sampleCount = 17;  // stale values from an earlier graph
    block.sampleMax = 99;
    ApplyBaseline(block, c.baseline.valid, c.baseline.failed);
    EXPECT_EQ(block.sampleCount, 0u);
    EXPECT_EQ(block.sampleMax, 0u);
    for (const GraphSample& t : c.totals) ApplySample(block, c.divisions, t.valid, t.failed);
    // Fatal, because the loop below reads as many slots as the row expects, and slots above the
    // count may hold old values.
    ASSERT_EQ(block.sampleCount, c.expectSlots.size());
    for (size_t i = 0; i < c.expectSlots.size(); ++i) {
      SCOPED_TRACE("slot " + std::to_string(i + 1));
      EXPECT_EQ(block.samples[i + 1].valid, c.expectSlots[i].valid);
      EXPECT_EQ(block.samples[i + 1].failed, c.expectSlots[i].failed);
    }
    EXPECT_EQ(block.samples[0].valid, c.expectBase.valid);
    EXPECT_EQ(block.samples[0].failed, c.expectBase.failed);
    EXPECT_EQ(block.sampleMax, c.expectMax);
  }
}

TEST(SampleRule, ScrollingThroughSixtyDivisionsDropsOneBarPerInterval) {
  SampleBlock block;
  ApplyBaseline(block, 0, 0);
  uint32_t valid = 0;
  for (uint32_t i = 1; i <= 65; ++i) {
    // After 65 intervals the five oldest have scrolled off, so slot 1 holds interval 6 and slot 60
    // holds interval 65, which is also the maximum.
    valid += i;  // interval i counts i valid logons
    ApplySample(block, 60, valid, 0);
  }
  ASSERT_EQ(block.sampleCount, 60u);
  for (uint32_t slot = 1; slot <= 60; ++slot) EXPECT_EQ(block.samples[slot].valid, slot + 5);
  EXPECT_EQ(block.sampleMax, 65u);
}

TEST(SampleRule, FewerDivisionsWithoutANewBaselineKeepTheNewestIntervals) {
  SampleBlock block;
  ApplyBaseline(block, 0, 0);
  // The totals 1, 3, 6, 10, 15 differ by 1 to 5, so each slot's value names its interval.
  for (uint32_t v = 1; v <= 5; ++v) ApplySample(block, 30, v * (v + 1) / 2, 0);  // 1..5 each
  // The total 21 adds a difference of 6. Five slots are first cut to the newest three, 3, 4, 5;
  // that is full for three divisions, so they shift left and 6 takes slot 3.
  ApplySample(block, 3, 15 + 6, 0);
  ASSERT_EQ(block.sampleCount, 3u);
  EXPECT_EQ(block.samples[1].valid, 4u);
  EXPECT_EQ(block.samples[2].valid, 5u);
  EXPECT_EQ(block.samples[3].valid, 6u);
}

TEST(SampleRule, StaleSlotsAboveTheCountDoNotCountTowardsTheMaximum) {
  SampleBlock block;
  // Its sum of 2000 would win if the scan went past sampleCount.
  block.samples[2] = {1000, 1000};
  block.samples[1] = {3, 4};
  block.sampleCount = 1;
  // Only slot 1 is within the count: 3 + 4 = 7.
  EXPECT_EQ(ComputeSampleMax(block), 7u);
  // With no slots in use the maximum is 0, although both slots still hold values.
  block.sampleCount = 0;
  EXPECT_EQ(ComputeSampleMax(block), 0u);
}

}  // namespace
}  // namespace gravelock::console
