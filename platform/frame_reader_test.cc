#include "platform/frame_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace gravelock::platform {
namespace {

// Three frames of 8 bytes fed in cuts of every size: the same three come
// out, whole and in order, and a last partial frame is never complete.
TEST(FrameReaderTest, CutsFramesOutHoweverTheBytesArrive) {
  std::vector<uint8_t> stream;
  for (uint8_t i = 0; i < 3 * 8 + 5; ++i) stream.push_back(i);
  for (size_t cut = 1; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameReader reader(8);
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    while (pos < stream.size()) {
      const size_t n = std::min(cut, stream.size() - pos);
      size_t taken = 0;
      while (taken < n) {
        taken += reader.Feed(stream.data() + pos + taken, n - taken);
        if (reader.complete()) {
          frames.emplace_back(reader.frame(), reader.frame() + reader.frameSize());
          reader.Take();
        }
      }
      pos += n;
    }
    ASSERT_EQ(frames.size(), 3u);
    for (size_t f = 0; f < 3; ++f) {
      for (size_t b = 0; b < 8; ++b) EXPECT_EQ(frames[f][b], f * 8 + b);
    }
    EXPECT_EQ(reader.partial(), 5u);
    EXPECT_FALSE(reader.complete());
  }
}

TEST(FrameReaderTest, ReadsStraightIntoTheFrame) {
  FrameReader reader(4);
  EXPECT_EQ(reader.room(), 4u);
  reader.space()[0] = 7;
  reader.Commit(1);
  EXPECT_EQ(reader.room(), 3u);
  reader.Commit(10);  // never past the frame's end
  EXPECT_TRUE(reader.complete());
  EXPECT_EQ(reader.Feed(reinterpret_cast<const uint8_t*>("x"), 1), 0u);  // full: takes nothing
  EXPECT_EQ(reader.frame()[0], 7);
  reader.Take();
  EXPECT_EQ(reader.room(), 4u);
}

}  // namespace
}  // namespace gravelock::platform
