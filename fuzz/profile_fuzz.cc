// libFuzzer harness for the profile reader: any bytes must read without a
// crash, and whatever was kept must write out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gravelock::platform::Profile profile;
  std::string message;
  (void)profile.LoadFromText(text, &message);

  // Exercise the queries on a key that may or may not be there.
  size_t valueSize = 0;
  if (profile.QuerySize("Gravedesk", "Position", &valueSize)) {
    uint8_t buf[16];
    size_t n = sizeof buf;
    (void)profile.QueryData("Gravedesk", "Position", buf, &n);
  }
  (void)profile.QueryString("Gravedesk", "ServerName", "");

  // The text the store writes must read back cleanly to the same store.
  const std::string written = profile.ToText();
  gravelock::platform::Profile again;
  std::string secondMessage;
  if (!again.LoadFromText(written, &secondMessage)) std::abort();
  if (again.ToText() != written) std::abort();
  return 0;
}
