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
// A symbolic link as the last component is never followed (5): a link
// planted at the name must not lead the writes, or a new file, elsewhere.
// kDenyWrite: 32 when a process of this same user (another writer) holds
// the file's lock; a lock held only by other users' processes (readers,
// who cannot write the file anyway) does not stop the open, which then
// goes on without the lock.
[[nodiscard]] uint32_t OpenForAppend(const std::string& path, ShareMode share, int* fd);

// Appends one whole record in one write(). When the write stops short (a
// full disk), the part that was written is cut off again, so a later
// record never continues a torn one; when even that fails, *torn is set
// and the next AppendWhole first ends the torn piece with "\r\n". 0 or
// the write's code (112 on a full disk).
[[nodiscard]] uint32_t AppendWhole(int fd, const void* data, size_t size, bool* torn);

// Drops and takes again the deny-write lock of an OpenForAppend file, so
// that the same file can be opened afresh (SIGHUP) without this process
// taking its own lock for another writer's.
void ReleaseShareLock(int fd);
void RetakeShareLock(int fd);

// One line saying why OpenForAppend(path) failed with rc, for the person
// who must mend it: "it is a symbolic link, never followed", ...
std::string DescribeOpenFailure(const std::string& path, uint32_t rc);

// One write() of the whole buffer; a short write or an error is a failure
// (112 on a full disk).
[[nodiscard]] uint32_t WriteAll(int fd, const void* data, size_t size);

void CloseFile(int fd);

// Replaces path with contents atomically: temporary file, fsync, rename.
[[nodiscard]] uint32_t ReplaceFileAtomically(const std::string& path, const std::string& contents,
                                             unsigned mode = 0644);

}  // namespace gravelock::platform
