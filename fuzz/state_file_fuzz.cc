// Fuzzes the state file's reader. The input is a state file's body: the
// harness puts the header with the right length and checksum before it,
// so the fields themselves are what is tried (and the input as a whole
// file too). A body that reads must write back to bytes that read the same.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/coding.h"
#include "service/state_file.h"

using namespace gravelock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  service::SavedState whole;
  (void)service::DecodeState(input, &whole, nullptr);

  std::string file("GRVKSTAT", 8);
  uint8_t word[4];
  for (uint32_t v : {1u, static_cast<uint32_t>(size),
                     static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size)))}) {
    platform::PutU32(word, v);
    file.append(reinterpret_cast<char*>(word), 4);
  }
  file.append(input);
  service::SavedState s;
  if (service::DecodeState(file, &s, nullptr) != service::StateDecode::kOk) return 0;
  const std::string again = service::EncodeState(s);
  service::SavedState t;
  if (service::DecodeState(again, &t, nullptr) != service::StateDecode::kOk ||
      service::EncodeState(t) != again) {
    std::abort();
  }
  return 0;
}
