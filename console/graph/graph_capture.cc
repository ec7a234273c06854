// The capture record's byte layout and its builder.
#include "console/graph/graph_capture.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "platform/coding.h"

namespace gravelock::console {
namespace {

// Converts a GraphCapture to a fixed-size byte record and back, and fills one from the shared
// samples. Encoding and decoding place each field by the same capture_offset constants, so the
// struct's own padding never reaches the record. BuildGraphCapture gathers samples, settings and a
// name, stamps the time and returns a capture in the form the encoder takes. The maximum travels
// as the bit pattern of a double, which is why the format of double is checked at compile time.
static_assert(std::numeric_limits<double>::is_iec559, "the record holds an IEEE 754 double");
// sizeof counts the closing zero, so both directions handle five bytes, not four.
constexpr char kMagic[5] = {'G', 'R', 'V', 'K', '\0'};

using platform::GetU32;
using platform::PutU32;

}  // namespace

std::string_view GraphCapture::ServerName() const {
  return platform::FieldText(serverName.data(), serverName.size());
}

GraphCaptureBytes EncodeGraphCapture(const GraphCapture& capture) {
  namespace off = capture_offset;
  GraphCaptureBytes out{};
  std::memcpy(out.data() + off::kMagic, kMagic, sizeof kMagic);
  PutU32(out.data() + off::kFormatVersion, static_cast<uint32_t>(capture.formatVersion));
  // Whatever follows the terminator in memory is not written.
  platform::PutFieldText(out.data() + off::kServerName, kCaptureServerNameSize,
                         capture.ServerName());
  PutU32(out.data() + off::kCaptureTime, static_cast<uint32_t>(capture.captureTime));
  PutU32(out.data() + off::kGraphTime, static_cast<uint32_t>(capture.graphTime));
  PutU32(out.data() + off::kGraphDivisions, capture.graphDivisions);
  PutU32(out.data() + off::kSampleCount, capture.sampleCount);
  // The double is split into two 32-bit halves, low half first: 1.0 has the bits
  // 0x3FF0000000000000, so 0 goes to kSampleMax and 0x3FF00000 four bytes on.
  const uint64_t bits = std::bit_cast<uint64_t>(capture.sampleMax);
  PutU32(out.data() + off::kSampleMax, static_cast<uint32_t>(bits));
  PutU32(out.data() + off::kSampleMax + 4, static_cast<uint32_t>(bits >> 32));
  for (size_t i = 0; i < kGraphSlots; ++i) {
    uint8_t* p = out.data() + off::kSamples + i * 8;
    PutU32(p, capture.samples[i].valid);
    PutU32(p + 4, capture.samples[i].failed);
  }
  return out;
}

bool DecodeGraphCapture(const uint8_t* data, size_t size, GraphCapture* capture) {
  namespace off = capture_offset;
  // Both refusals come before *capture is touched, so the caller's record survives a failure. The
  // version and the value ranges are not judged here.
  if (data == nullptr || size != kGraphCaptureSize) return false;
  if (std::memcmp(data + off::kMagic, kMagic, sizeof kMagic) != 0) return false;
  GraphCapture c;
  c.formatVersion = static_cast<int32_t>(GetU32(data + off::kFormatVersion));
  std::memcpy(c.serverName.data(), data + off::kServerName, kCaptureServerNameSize);
  // The stored field may lack a terminator; overwriting its last byte makes the text end inside
  // the array.
  c.serverName.back() = '\0';
  c.captureTime = static_cast<int32_t>(GetU32(data + off::kCaptureTime));
  c.graphTime = static_cast<int32_t>(GetU32(data + off::kGraphTime));
  c.graphDivisions = GetU32(data + off::kGraphDivisions);
  c.sampleCount = GetU32(data + off::kSampleCount);
  const uint64_t bits = static_cast<uint64_t>(GetU32(data + off::kSampleMax)) |
                        static_cast<uint64_t>(GetU32(data + off::kSampleMax + 4)) << 32;
  c.sampleMax = std::bit_cast<double>(bits);
  for (size_t i = 0; i < kGraphSlots; ++i) {
    const uint8_t* p = data + off::kSamples + i * 8;
    c.samples[i].valid = GetU32(p);
    c.samples[i].failed = GetU32(p + 4);
  }
  *capture = c;
  return true;
}

GraphCapture BuildGraphCapture(const SharedSampleBlock& samples, uint32_t graphTime,
                               uint32_t graphDivisions, std::string_view serverName,
                               std::string_view computerName, platform::Clock& clock,
                               int32_t formatVersion) {
  GraphCapture c;
  c.formatVersion = formatVersion;
  // Samples, count, maximum and settings all come from this one copy, so a later change to the
  // shared block cannot mix into the record.
  const SampleBlock block = samples.Snapshot();
  c.samples = block.samples;
  c.sampleCount = block.sampleCount;
  c.sampleMax = static_cast<double>(block.sampleMax);
  const BlockSettings taken = SettingsOf(block, graphTime, graphDivisions);
  c.graphTime = static_cast<int32_t>(taken.graphTime);
  c.graphDivisions = taken.graphDivisions;
  // Without a server name the computer's name is used in UNC form: DESK1 is stored as \\DESK1.
  if (!serverName.empty()) {
    platform::CopyText(c.serverName.data(), c.serverName.size(), serverName);
  } else {
    platform::CopyText(c.serverName.data(), c.serverName.size(),
                       std::string("\\\\").append(computerName));
  }
  c.captureTime = static_cast<int32_t>(clock.Now());
  return c;
}

}  // namespace gravelock::console
