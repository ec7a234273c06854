/* The parts of pam_gravelock.so that need no PAM handle: its options, the
 * source of a login, the locks file's name and check, and the texts it
 * logs. Plain C over libc, so the module stays small and the tests and the
 * fuzz harness call the very code the module runs. */
#ifndef GRAVELOCK_PAM_MODULE_LOGIC_H
#define GRAVELOCK_PAM_MODULE_LOGIC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GL_DEFAULT_SOCKET "/run/gravelock/GRVKPAM"
#define GL_DEFAULT_TIMEOUT_MS 200u
#define GL_MAX_TIMEOUT_MS 10000u
#define GL_SOCKET_PATH_SIZE 108u /* sun_path */
/* The refusal takes as long as a wrong password does under pam_unix. */
#define GL_REFUSAL_DELAY_US 2000000u

enum gl_stage { GL_STAGE_ACCOUNT = 0, GL_STAGE_PREAUTH = 1, GL_STAGE_AUTHFAIL = 2 };

struct gl_options {
  int stage;                        /* enum gl_stage; auth lines name theirs */
  unsigned timeout_ms;              /* timeout=, 1..GL_MAX_TIMEOUT_MS */
  int fail_closed;                  /* fail=closed */
  int nodelay;                      /* nodelay: no refusal delay */
  char socket[GL_SOCKET_PATH_SIZE]; /* socket= */
};

/* Reads the module's arguments. 0, or -1 with bad[] naming the first
 * argument that is unknown or whose value is out of range (the defaults
 * stay in *o). */
int gl_parse_options(int argc, const char** argv, struct gl_options* o, char* bad, size_t bad_size);

/* The source of a login, as the service counts it:
 * - rhost given: a numeric address in its canonical text, an IPv4-mapped
 *   IPv6 address as IPv4 ("::ffff:10.0.0.1" -> "10.0.0.1"), a zone index
 *   dropped; a name (sshd's UseDNS) is replaced by the address in
 *   ssh_connection ("ADDR PORT LADDR LPORT") when that is numeric, else
 *   kept, lower case. *remote = 1.
 * - otherwise the calling user: "local:" and ruser when given, else
 *   "local:" and caller_name, else "local:uid=" and the uid. *remote = 0.
 * Never the tty. 0, or -1 when the result does not fit out_size. */
int gl_source_of(const char* rhost, const char* ssh_connection, const char* ruser,
                 const char* caller_name, uid_t caller_uid, char* out, size_t out_size,
                 int* remote);

/* The locks file the service publishes beside its socket: the socket's
 * path and ".locks". -1 when it does not fit. */
int gl_locks_path(const char* socket, char* out, size_t out_size);

/* Whether the locks file at path lists user as locked, as locked for
 * unfamiliar sources with source's group not among its familiar ones, or
 * the group of source (gl_source_group; NULL: none) as blocked: 1
 * listed, 0 not, -1
 * when the file cannot be trusted or read (missing, not a regular file,
 * not root's, writable by others, too large, damaged). */
int gl_locks_file_lists(const char* path, const char* user, const char* source);

/* text made safe for one log line: control bytes and bytes above 126 as
 * \xNN, cut to fit out_size with its NUL. */
void gl_printable(const char* text, char* out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* GRAVELOCK_PAM_MODULE_LOGIC_H */
