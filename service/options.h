// The service's command line: twelve options read into ServiceSettings,
// then the defaults for members that are still 0.
#pragma once

#include <cstdint>

#include "service/state.h"

namespace gravelock::service {

constexpr size_t kMaxArgumentLength = 255;

enum class OptionsResult {
  kOk,
  kDatedWithoutLocation,  // /M without /L=: beep 880/100, exit 255
  kArgumentTooLong,       // refused: an argument longer than 255 characters
};

// The number rule: leading white space skipped, an optional sign, decimal
// digits up to the first other character (none gives 0); the result is
// stored unsigned. A magnitude above 2^32 - 1 reads as 2^32 - 1.
uint32_t ReadNumber(const char* text);

// Reads argv[1..argc) into *settings (which the caller has zeroed) and,
// unless the result is kDatedWithoutLocation or kArgumentTooLong, applies
// the defaults and fastPeriod. *badArgument (when given) gets the index of
// an argument that was too long.
OptionsResult ParseOptions(int argc, const char* const* argv, ServiceSettings* settings,
                           int* badArgument = nullptr);

}  // namespace gravelock::service
