// libsystemd's journal reader, loaded at its first use: these definitions
// stand for the library's own in every program that links the backends,
// and each call goes to the library once it is loaded (dlopen, at the
// first call). So only a process that reads the journal (a host backend
// with audit_source = journal, a Samba backend) maps libsystemd and what
// it brings (libgcrypt, zstd, lz4, xz: about 1 MB resident). Without the
// library every call fails with -ENOSYS, so a journal cannot be opened.
#include <dlfcn.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdint>

namespace {

void* Library() {
  static void* const handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename Function>
Function Find(const char* name) {
  void* library = Library();
  return library != nullptr ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
}

}  // namespace

// Each: the library's function of the same name, looked up once.
#define GRAVELOCK_JOURNAL_CALL(result, name, params, args, failure) \
  extern "C" result name params {                                   \
    static const auto real = Find<result(*) params>(#name);         \
    return real != nullptr ? real args : failure;                   \
  }

GRAVELOCK_JOURNAL_CALL(int, sd_journal_open, (sd_journal * *ret, int flags), (ret, flags), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_open_directory,
                       (sd_journal * *ret, const char* path, int flags), (ret, path, flags),
                       -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_open_files,
                       (sd_journal * *ret, const char** paths, int flags), (ret, paths, flags),
                       -ENOSYS)
GRAVELOCK_JOURNAL_CALL(void, sd_journal_close, (sd_journal * j), (j), void())
GRAVELOCK_JOURNAL_CALL(int, sd_journal_previous, (sd_journal * j), (j), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_next, (sd_journal * j), (j), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_get_realtime_usec, (sd_journal * j, uint64_t* ret), (j, ret),
                       -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_get_monotonic_usec,
                       (sd_journal * j, uint64_t* ret, sd_id128_t* ret_boot_id),
                       (j, ret, ret_boot_id), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_get_data,
                       (sd_journal * j, const char* field, const void** data, size_t* l),
                       (j, field, data, l), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_add_match, (sd_journal * j, const void* data, size_t size),
                       (j, data, size), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_seek_head, (sd_journal * j), (j), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_seek_tail, (sd_journal * j), (j), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_seek_cursor, (sd_journal * j, const char* cursor),
                       (j, cursor), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_get_cursor, (sd_journal * j, char** cursor), (j, cursor),
                       -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_test_cursor, (sd_journal * j, const char* cursor),
                       (j, cursor), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_get_fd, (sd_journal * j), (j), -ENOSYS)
GRAVELOCK_JOURNAL_CALL(int, sd_journal_process, (sd_journal * j), (j), -ENOSYS)

// Without the library an id reads as empty text.
extern "C" char* sd_id128_to_string(sd_id128_t id, char s[SD_ID128_STRING_MAX]) {
  using Function = char* (*)(sd_id128_t, char*);
  static const auto real = Find<Function>("sd_id128_to_string");
  if (real != nullptr) return real(id, s);
  s[0] = '\0';
  return s;
}
