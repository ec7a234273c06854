// What pam_gravelock.so reads from outside, and what the service reads
// from it: a reply to each kind of request, a locks file, a request, and
// the texts a source is made of, and the group a source falls in. None may
// read past its bytes or crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "pam/frames.h"
#include "pam/module_logic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t answer = 0;
  for (uint16_t kind = GL_KIND_PREAUTH; kind <= GL_KIND_ACCOUNT; ++kind) {
    if (gl_decode_reply(data, size, kind, &answer) == 0 && answer > GL_ANSWER_BAD) __builtin_trap();
  }
  // The locks file: looked up for a name the input ends with.
  std::string name;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size < 64 ? size : 64));
  if (nul != nullptr) name.assign(reinterpret_cast<const char*>(data), nul - data);
  (void)gl_locks_find(data, size, GL_LOCK_ACCOUNT, name.c_str());
  (void)gl_locks_find(data, size, GL_LOCK_SOURCE, name.c_str());
  gl_request r{};
  if (gl_decode_request(data, size, &r) == 0) {
    uint8_t again[GL_REQUEST_SIZE];
    // A request that decodes codes back to the very same bytes.
    if (gl_encode_request(&r, again) != 0 || std::memcmp(again, data, GL_REQUEST_SIZE) != 0) {
      __builtin_trap();
    }
  }
  // A source from three texts the input holds (rhost, SSH_CONNECTION, ruser).
  std::string parts[3];
  size_t part = 0;
  for (size_t i = 0; i < size && part < 3; ++i) {
    if (data[i] == 0) {
      ++part;
    } else {
      parts[part] += static_cast<char>(data[i]);
    }
  }
  char out[GL_SOURCE_SIZE];
  int remote = 0;
  if (gl_source_of(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), "root", 0, out, sizeof out,
                   &remote) == 0 &&
      std::strlen(out) >= sizeof out) {
    __builtin_trap();
  }
  // The group a source is blocked and kept familiar by (both ends).
  char group[GL_LOCK_NAME_SIZE];
  if (gl_source_group(parts[0].c_str(), group, sizeof group) == 0 &&
      std::strlen(group) >= sizeof group) {
    __builtin_trap();
  }
  char printable[256];
  gl_printable(parts[0].c_str(), printable, sizeof printable);
  return 0;
}
