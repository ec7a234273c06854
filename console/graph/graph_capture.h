// GraphCapture: the live graph frozen at one moment, with the server it was
// sampled from and the moment it was frozen. The unit a capture file stores
// and a print job carries; encoded as a fixed 596-byte little-endian record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/graph/graph_sample.h"
#include "platform/clock.h"

namespace gravelock::console {

constexpr size_t kGraphCaptureSize = 596;
constexpr int32_t kCaptureFileVersion = 1;   // every record written to a file
constexpr int32_t kCapturePrintVersion = 2;  // built only to print the live graph
constexpr size_t kCaptureServerNameSize = 32;

// Record offsets.
namespace capture_offset {
constexpr size_t kMagic = 0;  // "GRVK" and a zero byte; 5..11 reserved
constexpr size_t kFormatVersion = 12;
constexpr size_t kServerName = 16;
constexpr size_t kCaptureTime = 48;
constexpr size_t kGraphTime = 52;
constexpr size_t kGraphDivisions = 56;  // 60..63 reserved
constexpr size_t kSampleCount = 64;
constexpr size_t kSampleMax = 68;  // IEEE 754 double
constexpr size_t kSamples = 76;    // 61 pairs {valid, failed}
constexpr size_t kReservedTail = 564;
}  // namespace capture_offset
static_assert(capture_offset::kSamples + kGraphSlots * 8 == capture_offset::kReservedTail);
static_assert(capture_offset::kReservedTail + 32 == kGraphCaptureSize);

struct GraphCapture {
  int32_t formatVersion = 0;
  // Zero-terminated UNC name ("\\" and the computer name), zero-filled.
  std::array<char, kCaptureServerNameSize> serverName{};
  int32_t captureTime = 0;  // seconds since 1970 UTC
  int32_t graphTime = 0;    // minutes per bar
  uint32_t graphDivisions = 0;
  uint32_t sampleCount = 0;
  double sampleMax = 0;
  std::array<GraphSample, kGraphSlots> samples{};  // as the console held them

  std::string_view ServerName() const;  // up to the terminator
};

using GraphCaptureBytes = std::array<uint8_t, kGraphCaptureSize>;

// The 596 bytes of a record; reserved bytes are zero.
GraphCaptureBytes EncodeGraphCapture(const GraphCapture& capture);

// Reads a record from exactly kGraphCaptureSize bytes. False, with *capture
// untouched, when the size or the magic is wrong. The version and the
// value limits are left to the caller to judge; the server name is always
// terminated.
[[nodiscard]] bool DecodeGraphCapture(const uint8_t* data, size_t size, GraphCapture* capture);

// Builds a record from the live graph at this moment: the sample block is
// copied under its lock; serverName is the console's server, or "\\" and
// this workstation's computer name when none is set; captureTime is now.
// The minutes per bar and the divisions are those the block's intervals
// were taken with (graphTime and graphDivisions, the window's, only for a
// block without them). Callers refuse to build while the graph has no
// filled slot.
GraphCapture BuildGraphCapture(const SharedSampleBlock& samples, uint32_t graphTime,
                               uint32_t graphDivisions, std::string_view serverName,
                               std::string_view computerName, platform::Clock& clock,
                               int32_t formatVersion);

}  // namespace gravelock::console
