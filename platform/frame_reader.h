// Fixed-size frames out of a byte stream: the network transport carries
// the management pipe's 520-byte messages back to back on one TLS stream,
// and this cuts them out again however the bytes arrive (one at a time,
// several frames at once, a frame split over reads).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace gravelock::platform {

class FrameReader {
 public:
  explicit FrameReader(size_t frameSize) : frame_(frameSize) {}

  // Takes bytes up to the end of the current frame; returns how many were
  // taken. Once complete() the frame must be taken with Take before more
  // is fed (Feed then takes nothing).
  size_t Feed(const uint8_t* data, size_t size) {
    const size_t room = frame_.size() - filled_;
    const size_t n = std::min(room, size);
    if (n > 0) std::memcpy(frame_.data() + filled_, data, n);
    filled_ += n;
    return n;
  }
  // Room left in the current frame, for a read straight into it.
  uint8_t* space() { return frame_.data() + filled_; }
  size_t room() const { return frame_.size() - filled_; }
  // Counts n bytes read into space() (at most room()).
  void Commit(size_t n) { filled_ += std::min(n, room()); }
  bool complete() const { return filled_ == frame_.size(); }
  // Bytes of a frame begun but not ended (a peer that closes mid-frame).
  size_t partial() const { return complete() ? 0 : filled_; }
  const uint8_t* frame() const { return frame_.data(); }
  size_t frameSize() const { return frame_.size(); }
  // Ends the complete frame; the next Feed starts a new one.
  void Take() { filled_ = 0; }

 private:
  std::vector<uint8_t> frame_;
  size_t filled_ = 0;
};

}  // namespace gravelock::platform
