// A network API module with only its first procedure, for the console's
// test of a missing procedure.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) uint32_t NETUSERGETINFO(
    const char*, const char*, uint16_t, uint8_t*, uint32_t, uint32_t* totalAvailable) {
  if (totalAvailable != nullptr) *totalAvailable = 0;
  return 2221;
}
