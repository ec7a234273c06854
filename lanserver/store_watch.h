// The seam through which the service notices that the store behind its
// LanServer was replaced underneath it (deleted and made again, or
// replaced by another file), so it reads and changes the new one instead
// of an orphaned file. A backend with such a store implements it beside
// LanServer; the service finds it with dynamic_cast and, without it,
// checks nothing.
#pragma once

#include <cstdint>

namespace gravelock::lanserver {

enum class StoreCheck {
  kSame,          // the store opened is the one at the path
  kReopened,      // it was replaced; the new one is open and used from now on
  kGone,          // nothing at the path: the old store is still used
  kReopenFailed,  // replaced, but the new one cannot be opened (yet): the old is still used
};

class StoreWatch {
 public:
  virtual ~StoreWatch() = default;
  // Compares the file at the store's path with the one open (device and
  // inode), and opens a replacement. Cheap when nothing changed (one
  // stat). *code (when given) is the open's code for kReopenFailed, else 0.
  // Thread-safe like the backend's calls.
  virtual StoreCheck CheckStore(uint32_t* code) = 0;
};

}  // namespace gravelock::lanserver
