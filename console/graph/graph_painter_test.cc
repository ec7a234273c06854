/*
 * Runs the painters against a surface that records drawing calls, then compares the recorded
 * texts, lines and boxes with coordinates worked out by hand. Running builds a live graph from a
 * list of bars and CaptureOf turns the same graph into a record, so live, viewer and print output
 * can be checked against one set of counts. The step and layout arithmetic is tested on its own
 * first, because the box coordinates further down rest on it. The painting tests use a fixture
 * that fixes the time zone, since captured pictures carry a local time text.
 */
#include "console/graph/graph_painter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "console/graph/testing/recording_surface.h"

namespace gravelock::console {
namespace {

using C = GraphColour;
using testing::BoxOp;
using testing::DrawOp;
using testing::LineOp;
using testing::RecordingSurface;
using testing::TextOp;

// A 400 x 300 window whose font is 12 high: bottom 22, top 278, a plot of
// 256 units (unit 25, the lowest 6 bands one taller), grid lines at these y.
constexpr int kCx = 400;
constexpr int kCy = 300;
constexpr int kGridY[9] = {48, 74, 100, 126, 152, 178, 203, 228, 253};

// The given bars go in from slot 1, where DrawGraph starts; slot 0 is not set. The maximum is
// passed separately instead of being computed from the bars, which lets a test make the two
// disagree.
LiveGraph Running(uint32_t divisions, uint32_t maximum, std::vector<GraphSample> slots,
                  uint32_t graphTime = 10) {
  LiveGraph live;
  live.graphIdle = false;
  live.samplerRunning = true;
  live.graphTime = graphTime;
  live.graphDivisions = divisions;
  live.block.sampleMax = maximum;
  live.block.sampleCount = static_cast<uint32_t>(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) live.block.samples[i + 1] = slots[i];
  return live;
}

// Carries the live graph's settings and block over unchanged, so a difference between the two
// pictures comes from the painter kind. snprintf cuts a name that is too long and still terminates
// it.
GraphCapture CaptureOf(const LiveGraph& live, const char* server, int32_t when) {
  GraphCapture c;
  c.formatVersion = kCaptureFileVersion;
  std::snprintf(c.serverName.data(), c.serverName.size(), "%s", server);
  c.captureTime = when;
  c.graphTime = static_cast<int32_t>(live.graphTime);
  c.graphDivisions = live.graphDivisions;
  c.sampleCount = live.block.sampleCount;
  c.sampleMax = live.block.sampleMax;
  c.samples = live.block.samples;
  return c;
}

class GraphPainterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    // hadTz_ tells an unset variable from an empty one, so TearDown can put either back.
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable; TearDown needs the same call after
    // restoring it.
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

// The loop divides only while the value is above 10, hence the jumps after powers of ten: 10 is
// kept and gives 11 / 10 = 1, while 11 becomes 1 x 10 and gives 20 / 10 = 2. For the largest input
// the rounded total is 5000000000, which no longer fits 32 bits, though the step does.
TEST(GraphStep, ScaleExamples) {
  const struct {
    uint32_t maximum;
    uint32_t step;
  } cases[] = {
      {0, 1},   {7, 1},   {10, 1},    {11, 2},        {95, 10},
      {100, 11}, {250, 30}, {999, 100}, {1000, 110}, {4294967295u, 500000000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maximum);
    EXPECT_EQ(GraphStep(c.maximum), c.step);
  }
}

// Traced for w = 390, n = 3: 130 units per bar split into gap 65 and width 65, leaving 390 - 130 -
// 195 = 65 over. Two gaps take 32 each, giving 97, and the last unit halves to a slack of 0.
TEST(BarLayout, GapWidthAndSlack) {
  const struct {
    int64_t w;
    uint32_t n;
    BarLayout expect;
  } cases[] = {
      {390, 30, {2, 11, 1}},   // gap raised to 2, slack 2 halved
      {390, 10, {4, 35, 2}},
      {390, 60, {2, 4, 16}},
      {390, 3, {97, 65, 0}},   // slack 65 widens each gap by 32
      {390, 2, {385, 2, 0}},   // bars at both ends, raised to width 2
      {390, 1, {0, 195, 97}},  // one bar: half the plot, centred
      {12230, 30, {15, 393, 2}},
      {0, 5, {2, 2, 0}},       // nothing to lay out on: minimum bars, no slack
      {-10, 3, {2, 2, 0}},
      {-10, 1, {0, 2, 0}},
      {390, 0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " / " + std::to_string(c.n));
    const BarLayout l = LayoutBars(c.w, c.n);
    EXPECT_EQ(l.gap, c.expect.gap);
    EXPECT_EQ(l.width, c.expect.width);
    EXPECT_EQ(l.slack, c.expect.slack);
  }
}

// The whole operation list is compared, so drawing order is pinned along with position: labels,
// legend, frame, then grid. The label columns come from integer thirds of the width: 400 - 2 x 133
// = 134 and 400 - 133 = 267.
TEST_F(GraphPainterTest, NoSamplesYetDrawsLabelsLegendFrameAndGridOnly) {
  RecordingSurface s(12);
  ASSERT_TRUE(PaintLiveGraph(s, kCx, kCy, Running(30, 0, {})));
  std::vector<DrawOp> expect = {
      TextOp(5, 5, "Logons", C::kRed),
      TextOp(134, 5, "1 Attempt", C::kRed),
      TextOp(267, 5, "10 Minutes", C::kRed),
      TextOp(5, 283, "Success", C::kGreen),
      TextOp(134, 283, "Failed", C::kRed),
      LineOp(5, 22, 395, 22, C::kBlack),
      LineOp(5, 22, 5, 278, C::kBlack),
      LineOp(5, 278, 395, 278, C::kBlack),
      LineOp(395, 22, 395, 279, C::kBlack),
  };
  for (int y : kGridY) expect.push_back(LineOp(7, y, 393, y, C::kPaleGray));
  EXPECT_EQ(s.ops, expect);
}

TEST_F(GraphPainterTest, LabelsSingularAndPlural) {
  const struct {
    uint32_t maximum;
    uint32_t graphTime;
    const char* attempts;
    const char* minutes;
  } cases[] = {
      {10, 1, "1 Attempt", "1 Minute"},
      {11, 2, "2 Attempts", "2 Minutes"},
      {250, 120, "30 Attempts", "120 Minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    RecordingSurface s;
    ASSERT_TRUE(PaintLiveGraph(s, kCx, kCy, Running(30, c.maximum, {}, c.graphTime)));
    // Operation 0 is the fixed "Logons" label, so the attempts and minutes labels are 1 and 2.
    EXPECT_EQ(s.ops[1], TextOp(134, 5, c.attempts, C::kRed));
    EXPECT_EQ(s.ops[2], TextOp(267, 5, c.minutes, C::kRed));
  }
}

// Maximum 10: step 1, the plot stands for 10. A bar of 3 ends on grid line 3,
// 4 failures on line 4, and 10 at the top, each with its band extras.
TEST_F(GraphPainterTest, BarsOnAnUnevenPlotMeetTheGridLines) {
  const LiveGraph live =
      Running(30, 10, {{3, 0}, {0, 4}, {3, 2}, {0, 0}, {10, 0}});
  RecordingSurface s;
  ASSERT_TRUE(PaintLiveGraph(s, kCx, kCy, live));
  const std::vector<DrawOp> expect = {
      BoxOp(6, 23, 17, kGridY[2], C::kGreen),
      BoxOp(19, 23, 30, kGridY[3], C::kRed),
      BoxOp(32, 23, 43, kGridY[1], C::kRed),     // 2 failures up to line 2
      BoxOp(32, kGridY[1], 43, 151, C::kGreen),  // valid from the failures' top
      BoxOp(45, 23, 56, 23, C::kBlue),           // nothing counted: a line on the axis
      BoxOp(58, 23, 69, 278, C::kGreen),
  };
  EXPECT_EQ(s.Only(DrawOp::kBox), expect);
}

TEST_F(GraphPainterTest, StackedValidSegmentStartsOneHigherInTheCaptureViewer) {
  const LiveGraph live = Running(30, 10, {{3, 2}});
  RecordingSurface liveSurface;
  ASSERT_TRUE(PaintLiveGraph(liveSurface, kCx, kCy, live));
  RecordingSurface captured;
  PaintCapturedGraph(captured, kCx, kCy, CaptureOf(live, "\\\\SRV", 0));
  EXPECT_EQ(liveSurface.Only(DrawOp::kBox),
            (std::vector<DrawOp>{BoxOp(6, 23, 17, 74, C::kRed), BoxOp(6, 74, 17, 151, C::kGreen)}));
  EXPECT_EQ(captured.Only(DrawOp::kBox),
            (std::vector<DrawOp>{BoxOp(6, 23, 17, 74, C::kRed), BoxOp(6, 75, 17, 152, C::kGreen)}));
}

// Maximum 250: step 30, so one logon is under a unit of height.
TEST_F(GraphPainterTest, CountsUnderOneUnitShowAsOneUnitSegments) {
  // One count is 250 x 1 / 30 = 8 tenths, which rounds down to no height, so DrawBar raises the
  // segment by one unit. The bar of 250 is 2083 tenths: 208 units plus all 6 extras, ending at
  // 236.
  const LiveGraph live = Running(30, 250, {{1, 0}, {0, 1}, {1, 1}, {250, 0}});
  RecordingSurface s;
  ASSERT_TRUE(PaintLiveGraph(s, kCx, kCy, live));
  EXPECT_EQ(s.Only(DrawOp::kBox), (std::vector<DrawOp>{
                                      BoxOp(6, 22, 17, 23, C::kGreen),
                                      BoxOp(19, 23, 30, 23, C::kRed),
                                      BoxOp(32, 23, 43, 23, C::kRed),
                                      BoxOp(32, 23, 43, 24, C::kGreen),
                                      BoxOp(45, 23, 56, 236, C::kGreen),
                                  }));
  RecordingSurface captured;
  PaintCapturedGraph(captured, kCx, kCy, CaptureOf(live, "\\\\SRV", 0));
  // Box 3 is the valid part of the {1, 1} bar: the first two bars give one box each, and its own
  // failures come before it.
  EXPECT_EQ(captured.Only(DrawOp::kBox)[3], BoxOp(32, 24, 43, 25, C::kGreen));
}

TEST_F(GraphPainterTest, FewerFilledSlotsThanDivisionsLeaveTheRightEmpty) {
  // The layout follows the ten divisions, not the two filled slots, so bars keep their width and
  // place as the graph fills.
  const LiveGraph live = Running(10, 4, {{4, 0}, {2, 0}});
  RecordingSurface s;
  ASSERT_TRUE(PaintLiveGraph(s, kCx, kCy, live));
  // Gap 4, width 35, slack 2: bars at 7 and 46.
  const std::vector<DrawOp> boxes = s.Only(DrawOp::kBox);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].x0, 7);
  EXPECT_EQ(boxes[0].x1, 42);
  EXPECT_EQ(boxes[1].x0, 46);
  EXPECT_EQ(boxes[1].x1, 81);
}

TEST_F(GraphPainterTest, OneDivisionIsOneCentredBarOfHalfTheWidth) {
  // 390 / 2 = 195 wide with a slack of (390 - 195) / 2 = 97, so the bar runs from 5 + 97 = 102 to
  // 297.
  RecordingSurface s;
  ASSERT_TRUE(PaintLiveGraph(s, kCx, kCy, Running(1, 10, {{10, 0}})));
  EXPECT_EQ(s.Only(DrawOp::kBox), (std::vector<DrawOp>{BoxOp(102, 23, 297, 278, C::kGreen)}));
}

// The plot height is cy less 22 at the bottom and 22 at the top. PaintLiveGraph still returns true
// in these cases, because the labels are drawn before the height is looked at.
TEST_F(GraphPainterTest, PlotLowerThanTenUnitsShowsFrameButNoGridOrBars) {
  const std::vector<GraphSample> slots = {{3, 1}, {0, 0}};
  const struct {
    int cy;
    size_t lines;
  } cases[] = {
      {49, 4},  // plot 5 high: the frame only
      {44, 4},  // plot 0 high
      {30, 0},  // top below bottom: the labels only
      {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cy);
    RecordingSurface s;
    ASSERT_TRUE(PaintLiveGraph(s, kCx, c.cy, Running(30, 4, slots)));
    EXPECT_EQ(s.Only(DrawOp::kText).size(), 5u);
    EXPECT_EQ(s.Only(DrawOp::kLine).size(), c.lines);
    EXPECT_TRUE(s.Only(DrawOp::kBox).empty());
  }
}

// 54 - 44 = 10 gives bands of one unit with nothing left over. Failures take 22 + 5 = 27, and the
// valid part ends at 27 + 5 - 1 = 31.
TEST_F(GraphPainterTest, PlotOfExactlyTenUnitsHasBandsOfOne) {
  RecordingSurface s;
  ASSERT_TRUE(PaintLiveGraph(s, kCx, 54, Running(30, 10, {{5, 5}})));
  const std::vector<DrawOp> lines = s.Only(DrawOp::kLine);
  ASSERT_EQ(lines.size(), 13u);
  // The four frame lines come first, so grid line i is at index 3 + i.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(lines[3 + i].y0, 22 + i);
  EXPECT_EQ(s.Only(DrawOp::kBox),
            (std::vector<DrawOp>{BoxOp(6, 23, 17, 27, C::kRed), BoxOp(6, 27, 17, 31, C::kGreen)}));
}

// The widths 9 and 10 sit on either side of kMinLiveWidth. Besides the return value, the empty
// recording is checked, so a refusal may not leave a partial picture.
TEST_F(GraphPainterTest, LivePainterGuards) {
  const struct {
    const char* name;
    bool idle;
    bool running;
    int cx;
    bool draws;
  } cases[] = {
      {"graph idle", true, true, kCx, false},
      {"no sampler", false, false, kCx, false},
      {"9 wide", false, true, 9, false},
      {"10 wide", false, true, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveGraph live = Running(30, 10, {{1, 1}});
    live.graphIdle = c.idle;
    live.samplerRunning = c.running;
    RecordingSurface s;
    EXPECT_EQ(PaintLiveGraph(s, c.cx, kCy, live), c.draws);
    EXPECT_EQ(s.ops.empty(), !c.draws);
  }
}

// 365 days after the start of 1970 is the first second of 1971, in UTC as set by the fixture. The
// lower texts stand at fifths of the width, 80, 160 and 240, where the live legend uses thirds.
TEST_F(GraphPainterTest, CaptureLegendShowsServerAndCaptureTime) {
  const LiveGraph live = Running(30, 10, {{1, 1}});
  RecordingSurface s;
  PaintCapturedGraph(s, kCx, kCy, CaptureOf(live, "\\\\LANSRV01", 86400 * 365));
  const std::vector<DrawOp> texts = s.Only(DrawOp::kText);
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[3], TextOp(5, 283, "Success", C::kGreen));
  EXPECT_EQ(texts[4], TextOp(80, 283, "Failed", C::kRed));
  EXPECT_EQ(texts[5], TextOp(160, 283, "\\\\LANSRV01", C::kRed));
  EXPECT_EQ(texts[6], TextOp(240, 283, "Fri Jan  1 00:00:00 1971", C::kRed));
}

// A letter page in twips: bottom margin 300, text height 240 whatever the
// surface's font says, legend 30 above the top.
TEST_F(GraphPainterTest, PrintPageGeometry) {
  // The top is 15840 - 300 = 15540, so a band is 1524 units with no remainder. Failures end at 300
  // + 2 x 1524 = 3348 and the valid part at 3348 + 3 x 1524 - 1 = 7919.
  const LiveGraph live = Running(30, 10, {{3, 2}});
  RecordingSurface s(99);
  RenderPrintPage(s, 12240, 15840, CaptureOf(live, "\\\\SRV", 0));
  const std::vector<DrawOp> texts = s.Only(DrawOp::kText);
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[1], TextOp(4080, 5, "1 Attempt", C::kRed));
  EXPECT_EQ(texts[2], TextOp(8160, 5, "10 Minutes", C::kRed));
  EXPECT_EQ(texts[3], TextOp(5, 15570, "Success", C::kGreen));
  EXPECT_EQ(texts[4], TextOp(2448, 15570, "Failed", C::kRed));
  EXPECT_EQ(texts[5], TextOp(4896, 15545, "\\\\SRV", C::kRed));
  EXPECT_EQ(texts[6], TextOp(7344, 15545, "Thu Jan  1 00:00:00 1970", C::kRed));
  EXPECT_EQ(s.Only(DrawOp::kLine)[0], LineOp(5, 300, 12235, 300, C::kBlack));
  // The valid segment sits on the failures' top, as on the live window.
  EXPECT_EQ(s.Only(DrawOp::kBox), (std::vector<DrawOp>{BoxOp(7, 301, 400, 3348, C::kRed),
                                                       BoxOp(7, 3348, 400, 7919, C::kGreen)}));
}

// 15240 x 4294967295 needs far more than 32 bits. Divided by the step of 500000000 it gives 130910
// tenths, so the bar ends at 300 + 13091 = 13391.
TEST_F(GraphPainterTest, LargestCountsOnATallPageDoNotWrap) {
  const LiveGraph live = Running(30, UINT32_MAX, {{0, UINT32_MAX}});
  RecordingSurface s;
  RenderPrintPage(s, 12240, 15840, CaptureOf(live, "\\\\SRV", 0));
  EXPECT_EQ(s.Only(DrawOp::kBox), (std::vector<DrawOp>{BoxOp(7, 301, 400, 13391, C::kRed)}));
}

TEST_F(GraphPainterTest, CountsAboveTheRecordMaximumStayInsideThePlot) {
  // A record whose maximum says 10 but whose slot says 1000.
  LiveGraph live = Running(30, 10, {{1000, 0}});
  // Unclamped, 1000 would be 250000 tenths; Tenths holds it at 2500, which with the 6 extras ends
  // exactly at the top, 278.
  RecordingSurface s;
  PaintCapturedGraph(s, kCx, kCy, CaptureOf(live, "\\\\SRV", 0));
  EXPECT_EQ(s.Only(DrawOp::kBox), (std::vector<DrawOp>{BoxOp(6, 23, 17, 278, C::kGreen)}));
}

// The slots are empty, yet a slot within the count still draws its blue axis line, so the boxes
// count the bars visited. With zero divisions DrawGraph returns before LayoutBars is reached.
TEST_F(GraphPainterTest, RecordCountsBeyondTheSlotsDrawAtMostSixtyBars) {
  GraphCapture c = CaptureOf(Running(30, 1, {}), "\\\\SRV", 0);
  c.graphDivisions = 4000000000u;
  c.sampleCount = 4000000000u;
  RecordingSurface s;
  PaintCapturedGraph(s, kCx, kCy, c);
  EXPECT_EQ(s.Only(DrawOp::kBox).size(), 60u);
  c.graphDivisions = 0;
  RecordingSurface none;
  PaintCapturedGraph(none, kCx, kCy, c);
  EXPECT_TRUE(none.Only(DrawOp::kBox).empty());
}

// Converting a NaN or an out-of-range double to an integer is undefined, so those inputs must be
// caught before the cast. 4294967294.9 is the near miss that still goes through it.
TEST(PictureOfCapture, MaximumIsTruncatedTowardZero) {
  const struct {
    double sampleMax;
    uint32_t maximum;
  } cases[] = {
      {10.9, 10},
      {0.0, 0},
      {-3.5, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, UINT32_MAX},
      {4294967295.0, UINT32_MAX},
      {4294967294.9, 4294967294u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampleMax);
    GraphCapture capture;
    capture.sampleMax = c.sampleMax;
    EXPECT_EQ(PictureOfCapture(capture).maximum, c.maximum);
  }
}

}  // namespace
}  // namespace gravelock::console
