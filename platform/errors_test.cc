// The errno to OS/2 code mapping.
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace gravelock::platform {
namespace {

// Expected codes are plain numbers, not the ERROR_ constants, so a constant whose value changes
// fails here even though FromErrno still returns it by name.
TEST(Errors, ErrnoMapsToOs2Codes) {
  struct Case {
    int err;
    ErrnoContext context;
    uint32_t expected;
  };
  // ENOENT, EIO and EAGAIN need a row per context because their result depends on it: EAGAIN has
  // no switch case, so a socket gives 640 and a file ends at 31.
  const Case cases[] = {
      {0, ErrnoContext::kFile, 0},
      {ENOENT, ErrnoContext::kFile, 2},
      {ENOENT, ErrnoContext::kSocket, 3},
      {ECONNREFUSED, ErrnoContext::kSocket, 3},
      {ENOTDIR, ErrnoContext::kFile, 3},
      {EACCES, ErrnoContext::kFile, 5},
      {EPERM, ErrnoContext::kSocket, 5},
      {ENOMEM, ErrnoContext::kFile, 8},
      {ENOSPC, ErrnoContext::kFile, 112},
      {EINTR, ErrnoContext::kFile, 95},
      {EINTR, ErrnoContext::kSocket, 95},
      {EPIPE, ErrnoContext::kSocket, 109},
      {ECONNRESET, ErrnoContext::kSocket, 109},
      {EAGAIN, ErrnoContext::kSocket, 640},
      {EMFILE, ErrnoContext::kSocket, 4},
      {ENFILE, ErrnoContext::kFile, 4},
      {EHOSTUNREACH, ErrnoContext::kSocket, 53},
      {EIO, ErrnoContext::kFile, 31},
      {EIO, ErrnoContext::kSocket, 59},
      {EAGAIN, ErrnoContext::kFile, 31},
  };
  for (const Case& c : cases) {
    // The trace tells which row failed, since EXPECT lets the loop go on after a mismatch.
    SCOPED_TRACE(testing::Message()
                 << "errno " << c.err << " socket " << (c.context == ErrnoContext::kSocket));
    EXPECT_EQ(FromErrno(c.err, c.context), c.expected);
  }
}

}  // namespace
}  // namespace gravelock::platform
