// The sampler's update rule.
#include "console/graph/sample_rule.h"

#include <algorithm>

namespace gravelock::console {

void ClearSamples(SampleBlock& block) {
  block.sampleCount = 0;
  block.sampleMax = 0;
}

void ApplyBaseline(SampleBlock& block, uint32_t validTotal, uint32_t failedTotal) {
  ClearSamples(block);
  block.samples[0].valid = validTotal;
  block.samples[0].failed = failedTotal;
}

void ApplySample(SampleBlock& block, uint32_t divisions, uint32_t validTotal,
                 uint32_t failedTotal) {
  const uint32_t n = std::clamp<uint32_t>(divisions, 1, kMaxGraphDivisions);
  // A count above N (the divisions went down without a new baseline) would
  // break sampleCount <= N; the newest N intervals are the ones kept.
  if (block.sampleCount > n) {
    const uint32_t drop = block.sampleCount - n;
    for (uint32_t i = 1; i <= n; ++i) block.samples[i] = block.samples[i + drop];
    block.sampleCount = n;
  }

  uint32_t slot;
  if (block.sampleCount < n) {
    slot = ++block.sampleCount;
  } else {
    for (uint32_t i = 1; i < n; ++i) block.samples[i] = block.samples[i + 1];
    slot = n;
  }

  GraphSample& base = block.samples[0];
  if (validTotal < base.valid) {
    base.valid = validTotal;
    base.failed = 0;  // so the failure total below becomes the new baseline
    block.sampleCount = 0;
  } else {
    block.samples[slot].valid = validTotal - base.valid;
    base.valid = validTotal;
  }
  if (failedTotal < base.failed) {
    base.failed = failedTotal;
    block.sampleCount = 0;
  } else {
    block.samples[slot].failed = failedTotal - base.failed;
    base.failed = failedTotal;
  }
  block.sampleMax = ComputeSampleMax(block);
}

uint32_t ComputeSampleMax(const SampleBlock& block) {
  uint32_t best = 0;
  const uint32_t count = std::min(block.sampleCount, kMaxGraphDivisions);
  for (uint32_t i = 1; i <= count; ++i) {
    // Unsigned 32-bit like every count; a sum past 2^32 - 1 is held at the
    // top instead of wrapping to a small number.
    const GraphSample& s = block.samples[i];
    const uint32_t sum = s.valid > UINT32_MAX - s.failed ? UINT32_MAX : s.valid + s.failed;
    best = std::max(best, sum);
  }
  return best;
}

}  // namespace gravelock::console
