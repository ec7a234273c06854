/*
 * Checks the QPainter surface by drawing into small in-memory images and reading the pixels back.
 * The fixture supplies the Qt application that fonts need, a white image and an exact-colour pixel
 * counter. The tests cover the colour table, the flip from bottom-up y to Qt's top-down rows, the
 * text height, and a whole live graph painted both running and idle. Painters that draw are closed
 * by an inner scope before their image is examined.
 */
#include "console/graph/qt/qpainter_surface.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <memory>

namespace gravelock::console {
namespace {

class QPainterSurfaceTest : public ::testing::Test {
 protected:
  // Qt allows one application object per process, so an existing one is reused. The platform
  // variable must be set before construction, which is when Qt picks its platform plugin.
  static void SetUpTestSuite() {
    if (QGuiApplication::instance() == nullptr) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
      // QGuiApplication keeps a reference to argc and uses argv for its whole life, so these must
      // outlive this function.
      static int argc = 1;
      static char name[] = "console_graph_qt_test";
      static char* argv[] = {name, nullptr};
      app_ = new QGuiApplication(argc, argv);
    }
  }
  static QGuiApplication* app_;

  QImage Blank(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
  }
  // Counts exact matches only; a blended edge pixel would not be counted.
  static int Count(const QImage& image, const QColor& colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == colour;
    }
    return n;
  }
};
QGuiApplication* QPainterSurfaceTest::app_ = nullptr;

TEST_F(QPainterSurfaceTest, ColourTable) {
  EXPECT_EQ(GraphQColor(GraphColour::kRed), QColor(255, 0, 0));
  EXPECT_EQ(GraphQColor(GraphColour::kGreen), QColor(0, 255, 0));
  EXPECT_EQ(GraphQColor(GraphColour::kBlue), QColor(0, 0, 255));
  EXPECT_EQ(GraphQColor(GraphColour::kBlack), QColor(0, 0, 0));
  EXPECT_EQ(GraphQColor(GraphColour::kPaleGray), QColor(204, 204, 204));
}

TEST_F(QPainterSurfaceTest, BoxCornersAreInsideAndYCountsFromTheBottom) {
  QImage image = Blank(40, 30);
  {
    QPainter p(&image);
    QPainterSurface s(p, 30);
    s.Box(6, 2, 9, 5, GraphColour::kGreen);  // rows 2..5 from the bottom
    s.Box(20, 0, 20, 0, GraphColour::kBlue);  // one pixel, bottom row
  }
  // Row 29 is the bottom of a 30-row image, so y = 2 is read at row 27 and y = 5 at row 24.
  const QColor green(0, 255, 0);
  EXPECT_EQ(image.pixelColor(6, 29 - 2), green);
  EXPECT_EQ(image.pixelColor(9, 29 - 5), green);
  // One pixel beyond each side must stay unpainted, which catches a box grown by one.
  EXPECT_NE(image.pixelColor(5, 29 - 3), green);
  EXPECT_NE(image.pixelColor(10, 29 - 3), green);
  EXPECT_NE(image.pixelColor(7, 29 - 1), green);
  EXPECT_NE(image.pixelColor(7, 29 - 6), green);
  // Columns 6..9 and rows 2..5 are four each, since both corners are included.
  EXPECT_EQ(Count(image, green), 4 * 4);
  EXPECT_EQ(image.pixelColor(20, 29), QColor(0, 0, 255));
  EXPECT_EQ(Count(image, QColor(0, 0, 255)), 1);
}

TEST_F(QPainterSurfaceTest, LinesFlipToo) {
  QImage image = Blank(40, 30);
  {
    QPainter p(&image);
    QPainterSurface s(p, 30);
    s.Line(2, 3, 30, 3, GraphColour::kBlack);
  }
  // 30 - 1 - 3 = 26. The rows on either side stay white, so the line is one pixel thick.
  EXPECT_EQ(image.pixelColor(15, 26), QColor(0, 0, 0));
  EXPECT_EQ(image.pixelColor(15, 25), QColor(255, 255, 255));
  EXPECT_EQ(image.pixelColor(15, 27), QColor(255, 255, 255));
}

TEST_F(QPainterSurfaceTest, TextHeightIsTheFontsAscent) {
  QImage image = Blank(40, 30);
  QPainter p(&image);
  QFont font = p.font();
  // An explicit size set on the painter shows that the surface measures the painter's current font
  // rather than a default one.
  font.setPixelSize(17);
  p.setFont(font);
  QPainterSurface s(p, 30);
  EXPECT_EQ(s.TextHeight(), QFontMetrics(font).ascent());
  EXPECT_GT(s.TextHeight(), 0);
}

TEST_F(QPainterSurfaceTest, LiveGraphShowsBarsOnlyWhileRunning) {
  LiveGraph live;
  live.graphIdle = false;
  live.samplerRunning = true;
  live.graphTime = 10;
  live.graphDivisions = 30;
  live.block.sampleCount = 3;
  live.block.sampleMax = 12;
  live.block.samples[1] = {7, 5};
  // An interval with no counts, between two with bars.
  live.block.samples[2] = {0, 0};
  live.block.samples[3] = {12, 0};
  QImage image = Blank(400, 300);
  {
    QPainter p(&image);
    PaintLiveGraphOn(p, 400, 300, QColor(255, 255, 255), live);
  }
  // Lower bounds rather than exact counts, so the test does not hang on the precise bar layout.
  EXPECT_GT(Count(image, QColor(0, 255, 0)), 500);
  EXPECT_GT(Count(image, QColor(255, 0, 0)), 200);
  EXPECT_GT(Count(image, QColor(0, 0, 255)), 5);  // the empty interval's line

  // The samples stay in the block, so only the idle flag can keep the bars away.
  live.graphIdle = true;
  QImage idle(400, 300, QImage::Format_RGB32);
  // Starting from black means each white pixel counted below was painted by the erase.
  idle.fill(Qt::black);
  {
    QPainter p(&idle);
    PaintLiveGraphOn(p, 400, 300, QColor(255, 255, 255), live);
  }
  EXPECT_EQ(Count(idle, QColor(255, 255, 255)), 400 * 300);  // erased, nothing drawn
}

}  // namespace
}  // namespace gravelock::console
