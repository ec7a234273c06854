// Reading the service's command line (see options.h).
#include "service/options.h"

#include <cstring>

namespace gravelock::service {

// Parses an optionally signed decimal after leading white space and stops at the first other
// character, so "12x" gives 12 and text without digits gives 0. Digits too large for 32 bits
// saturate at 4294967295 before the sign is applied; "-1" wraps to that same value.
uint32_t ReadNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu + uint64_t{1};  // stays above the limit
  }
  if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
  const uint32_t v = static_cast<uint32_t>(value);
  return negative ? 0u - v : v;
}

// Applies the arguments from left to right, so a repeated option's last value wins. Flags are only
// ever set to 1 and zero fields are taken as not given, so s must come in initialised. On
// kArgumentTooLong, earlier options are already stored but no defaults are.
OptionsResult ParseOptions(int argc, const char* const* argv, ServiceSettings* s,
                           int* badArgument) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const size_t length = std::strlen(arg);
    if (length > kMaxArgumentLength) {
      if (badArgument != nullptr) *badArgument = i;
      return OptionsResult::kArgumentTooLong;
    }
    if (length < 2) continue;
    // Only the second character selects the option: "/e=5" and "-E=5" are the same.
    char letter = arg[1];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    const char* equals = std::strchr(arg, '=');
    // Null without '=', which leaves a value option unchanged; flags ignore the value, so "/M=0"
    // still sets datedLogs.
    const char* value = equals != nullptr ? equals + 1 : nullptr;
    switch (letter) {
      case 'E':
        if (value) s->failureLimit = ReadNumber(value);
        break;
      case 'W':
        if (value) {
          // Like every number, stored unsigned before the range is forced:
          // a negative value wraps far above 60.
          uint32_t seconds = ReadNumber(value);
          if (seconds < kMinWatchPeriodSeconds) seconds = kMinWatchPeriodSeconds;
          if (seconds > kMaxWatchPeriodSeconds) seconds = kMaxWatchPeriodSeconds;
          s->watchPeriod = seconds * 1000;
        }
        break;
      case 'F':
        if (value) s->forgiveTime = ReadNumber(value);
        break;
      case 'R':
        if (value) {
          // Minutes become seconds in 64 bits, so 71582789 gives 4294967340 and is capped instead
          // of wrapping to 44.
          const uint64_t seconds = static_cast<uint64_t>(ReadNumber(value)) * 60;
          s->resetTime = seconds > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
        }
        break;
      case 'L':
        if (value) {
          if (*value == ' ') ++value;
          // An argument is at most 255 characters, so the value always fits.
          std::memset(s->logLocation, 0, sizeof s->logLocation);
          // Copies no terminator; the zero fill above supplies it.
          std::memcpy(s->logLocation, value, std::strlen(value));
        }
        break;
      case 'M':
        s->datedLogs = 1;
        break;
      case 'N':
        s->noClearOnLogon = 1;
        break;
      case 'V':
        s->logValidLogons = 1;
        break;
      case 'Q':
        s->noAlerts = 1;
        break;
      case 'I':
        s->noRemoteTermination = 1;
        break;
      case 'S':
        s->noRemoteCommands = 1;
        break;
      case 'H':
        s->noRemoteCommunication = 1;
        break;
      default:
        break;
    }
  }
  // Must run before the default name is filled in below, or the location would never be empty
  // here.
  if (s->datedLogs == 1 && s->logLocation[0] == '\0') return OptionsResult::kDatedWithoutLocation;
  // An explicit "/E=0" gets the default too.
  if (s->failureLimit == 0) s->failureLimit = kDefaultFailureLimit;
  if (s->watchPeriod == 0) s->watchPeriod = kDefaultWatchPeriodMs;
  if (s->forgiveTime == 0) s->forgiveTime = kDefaultForgiveMinutes;
  if (s->resetTime == 0) s->resetTime = kDefaultResetSeconds;
  if (s->logLocation[0] == '\0') std::strcpy(s->logLocation, "GraveMON.LOG");
  s->fastPeriod = kFastPeriodMs;
  return OptionsResult::kOk;
}

}  // namespace gravelock::service
