// Files opened with OS/2 sharing modes. "Deny write" is an advisory
// exclusive flock taken with the open; failing to get it is 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gravelock::platform {

enum class ShareMode { kDenyNone, kDenyWrite };

// Opens for reading and writing, creating the file (0644) when missing,
// positioned at the end for appends. 0 with *fd set, or an OS/2 code.
[[nodiscard]] uint32_t OpenForAppend(const std::string& path, ShareMode share, int* fd);

// One write() of the whole buffer; a short write or an error is a failure
// (112 on a full disk).
[[nodiscard]] uint32_t WriteAll(int fd, const void* data, size_t size);

void CloseFile(int fd);

// Replaces path with contents atomically: temporary file, fsync, rename.
[[nodiscard]] uint32_t ReplaceFileAtomically(const std::string& path, const std::string& contents,
                                             unsigned mode = 0644);

}  // namespace gravelock::platform
