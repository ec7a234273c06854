// How the sampler turns the service's running totals (valid logons,
// password failures) into per-interval differences. Pure functions over a
// SampleBlock; all count arithmetic is unsigned 32-bit.
#pragma once

#include <cstdint>

#include "console/graph/graph_sample.h"

namespace gravelock::console {

// Empties the graph (sampleCount = sampleMax = 0). Done before the
// baseline reading, so the graph is empty even when that reading fails.
void ClearSamples(SampleBlock& block);

// The baseline: the graph is emptied and slot 0 takes the two totals.
void ApplyBaseline(SampleBlock& block, uint32_t validTotal, uint32_t failedTotal);

// One interval has passed and the service answered validTotal and
// failedTotal. With N = divisions: the next free slot is used, or, when all
// N are filled, the slots shift left by one and slot N is used. The slot
// gets the differences against slot 0, and slot 0 the new totals. A total
// below its baseline (service restarted, counters cleared) empties the graph
// and takes the current totals as the new baseline. sampleMax is
// recomputed. divisions outside 1..60 is taken as the nearest limit.
void ApplySample(SampleBlock& block, uint32_t divisions, uint32_t validTotal,
                 uint32_t failedTotal);

// The largest valid + failed over slots 1..sampleCount; 0 when none.
uint32_t ComputeSampleMax(const SampleBlock& block);

}  // namespace gravelock::console
