/* The frames between pam_gravelock.so and the service's module socket, and
 * the published locks file the module reads when the service does not
 * answer in time. Plain C (the module is C; the service includes it from
 * C++), every field little-endian at a fixed offset, each frame with a
 * magic word and a version.
 *
 * Request (module -> service), one SOCK_SEQPACKET message of
 * GL_REQUEST_SIZE bytes:
 *    0 u32 magic GL_REQUEST_MAGIC      4 u16 version GL_VERSION
 *    6 u16 kind (GL_KIND_*)            8 u32 flags (GL_FLAG_*)
 *   12 u32 reserved (0)
 *   16 user[64]   80 source[64]   144 service[32]   176 tty[32]
 *   208..255 reserved (0)
 * Each text field holds a NUL within it; the bytes after the NUL are 0.
 *
 * Reply (service -> module), GL_REPLY_SIZE bytes:
 *    0 u32 magic GL_REPLY_MAGIC   4 u16 version   6 u16 kind (the request's)
 *    8 u16 answer (GL_ANSWER_*)  10 u16 reserved  12 u32 reserved
 *
 * Locks file (written whole and renamed into place by the service, mode
 * 0600, owner root):
 *    0 u32 magic GL_LOCKS_MAGIC   4 u16 version   6 u16 reserved
 *    8 u32 count                 12 u32 reserved
 *   then count records of GL_LOCK_RECORD_SIZE bytes:
 *    0 u16 kind (GL_LOCK_*)   2 u16 reserved   4 name[64] (NUL within)
 * and nothing after them. An account locked for unfamiliar sources only
 * (GL_LOCK_UNFAMILIAR) is followed by the groups it is familiar with
 * (GL_LOCK_FAMILIAR records, up to the next record of another kind).
 */
#ifndef GRAVELOCK_PAM_FRAMES_H
#define GRAVELOCK_PAM_FRAMES_H

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define GL_VERSION 1u
#define GL_REQUEST_MAGIC 0x4D505647u /* "GVPM" */
#define GL_REPLY_MAGIC 0x52505647u   /* "GVPR" */
#define GL_LOCKS_MAGIC 0x4C505647u   /* "GVPL" */

#define GL_REQUEST_SIZE 256u
#define GL_REPLY_SIZE 16u
#define GL_LOCKS_HEADER_SIZE 16u
#define GL_LOCK_RECORD_SIZE 68u
/* More records than this make a locks file damaged. */
#define GL_MAX_LOCK_RECORDS 16384u

#define GL_USER_SIZE 64u
#define GL_SOURCE_SIZE 64u
#define GL_SERVICE_SIZE 32u
#define GL_TTY_SIZE 32u
#define GL_LOCK_NAME_SIZE 64u

/* Request offsets. */
#define GL_REQ_MAGIC 0u
#define GL_REQ_VERSION 4u
#define GL_REQ_KIND 6u
#define GL_REQ_FLAGS 8u
#define GL_REQ_USER 16u
#define GL_REQ_SOURCE 80u
#define GL_REQ_SERVICE 144u
#define GL_REQ_TTY 176u
#define GL_REQ_TEXT_END 208u

/* Reply offsets. */
#define GL_REP_MAGIC 0u
#define GL_REP_VERSION 4u
#define GL_REP_KIND 6u
#define GL_REP_ANSWER 8u

/* Request kinds. */
#define GL_KIND_PREAUTH 1u  /* may this user try from this source? */
#define GL_KIND_AUTHFAIL 2u /* the password was wrong */
#define GL_KIND_ACCOUNT 3u  /* a logon: is the account locked? if not, counted as a logon */

/* Request flags. */
#define GL_FLAG_FAILED_OPEN 0x1u   /* this login's preauth got no answer and went on */
#define GL_FLAG_AUTHENTICATED 0x2u /* account stage after our preauth let it try */
#define GL_FLAG_REMOTE 0x4u        /* the source is a network address */
#define GL_FLAGS_KNOWN 0x7u

/* Reply answers. */
#define GL_ANSWER_ALLOW 0u
#define GL_ANSWER_LOCKED 1u  /* the account is locked */
#define GL_ANSWER_BLOCKED 2u /* the source is blocked */
#define GL_ANSWER_BAD 3u     /* the request was not understood */

/* Locks file record kinds. */
#define GL_LOCK_ACCOUNT 1u
#define GL_LOCK_SOURCE 2u
#define GL_LOCK_UNFAMILIAR 3u /* the account, locked for unfamiliar sources */
#define GL_LOCK_FAMILIAR 4u   /* a group the account before it is familiar with */

static inline uint16_t gl_get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t gl_get32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void gl_put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static inline void gl_put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

/* Copies text into a field of size bytes, NUL-padded. Returns 0, or -1
 * when the text does not fit with its NUL (nothing useful written). */
static inline int gl_put_text(uint8_t* field, size_t size, const char* text) {
  size_t n = text != NULL ? strlen(text) : 0;
  memset(field, 0, size);
  if (n >= size) return -1;
  if (n > 0) memcpy(field, text, n);
  return 0;
}

/* A field is sound when it holds a NUL and only zeros after it. */
static inline int gl_text_sound(const uint8_t* field, size_t size) {
  const void* nul = memchr(field, 0, size);
  size_t i;
  if (nul == NULL) return 0;
  for (i = (size_t)((const uint8_t*)nul - field); i < size; ++i) {
    if (field[i] != 0) return 0;
  }
  return 1;
}

struct gl_request {
  uint16_t kind;
  uint32_t flags;
  char user[GL_USER_SIZE];
  char source[GL_SOURCE_SIZE];
  char service[GL_SERVICE_SIZE];
  char tty[GL_TTY_SIZE];
};

/* Encodes r into out[GL_REQUEST_SIZE]; -1 when a text does not fit. */
static inline int gl_encode_request(const struct gl_request* r, uint8_t* out) {
  memset(out, 0, GL_REQUEST_SIZE);
  gl_put32(out + GL_REQ_MAGIC, GL_REQUEST_MAGIC);
  gl_put16(out + GL_REQ_VERSION, (uint16_t)GL_VERSION);
  gl_put16(out + GL_REQ_KIND, r->kind);
  gl_put32(out + GL_REQ_FLAGS, r->flags);
  if (gl_put_text(out + GL_REQ_USER, GL_USER_SIZE, r->user) != 0) return -1;
  if (gl_put_text(out + GL_REQ_SOURCE, GL_SOURCE_SIZE, r->source) != 0) return -1;
  if (gl_put_text(out + GL_REQ_SERVICE, GL_SERVICE_SIZE, r->service) != 0) return -1;
  if (gl_put_text(out + GL_REQ_TTY, GL_TTY_SIZE, r->tty) != 0) return -1;
  return 0;
}

/* Checks a received request of size bytes and decodes it: 0, or -1 when
 * it is not a whole, sound request of this version (wrong size, magic or
 * version, unknown kind or flags, a text without its NUL, reserved bytes
 * not 0, an empty user). */
static inline int gl_decode_request(const uint8_t* in, size_t size, struct gl_request* out) {
  size_t i;
  uint16_t kind;
  uint32_t flags;
  if (size != GL_REQUEST_SIZE) return -1;
  if (gl_get32(in + GL_REQ_MAGIC) != GL_REQUEST_MAGIC) return -1;
  if (gl_get16(in + GL_REQ_VERSION) != GL_VERSION) return -1;
  kind = gl_get16(in + GL_REQ_KIND);
  flags = gl_get32(in + GL_REQ_FLAGS);
  if (kind < GL_KIND_PREAUTH || kind > GL_KIND_ACCOUNT) return -1;
  if ((flags & ~GL_FLAGS_KNOWN) != 0) return -1;
  for (i = 12; i < GL_REQ_USER; ++i) {
    if (in[i] != 0) return -1;
  }
  for (i = GL_REQ_TEXT_END; i < GL_REQUEST_SIZE; ++i) {
    if (in[i] != 0) return -1;
  }
  if (!gl_text_sound(in + GL_REQ_USER, GL_USER_SIZE) ||
      !gl_text_sound(in + GL_REQ_SOURCE, GL_SOURCE_SIZE) ||
      !gl_text_sound(in + GL_REQ_SERVICE, GL_SERVICE_SIZE) ||
      !gl_text_sound(in + GL_REQ_TTY, GL_TTY_SIZE) || in[GL_REQ_USER] == 0) {
    return -1;
  }
  out->kind = kind;
  out->flags = flags;
  memcpy(out->user, in + GL_REQ_USER, GL_USER_SIZE);
  memcpy(out->source, in + GL_REQ_SOURCE, GL_SOURCE_SIZE);
  memcpy(out->service, in + GL_REQ_SERVICE, GL_SERVICE_SIZE);
  memcpy(out->tty, in + GL_REQ_TTY, GL_TTY_SIZE);
  return 0;
}

static inline void gl_encode_reply(uint16_t kind, uint16_t answer, uint8_t* out) {
  memset(out, 0, GL_REPLY_SIZE);
  gl_put32(out + GL_REP_MAGIC, GL_REPLY_MAGIC);
  gl_put16(out + GL_REP_VERSION, (uint16_t)GL_VERSION);
  gl_put16(out + GL_REP_KIND, kind);
  gl_put16(out + GL_REP_ANSWER, answer);
}

/* Checks a reply of size bytes to a request of kind: 0 with *answer, or
 * -1 when it is no sound reply to it (size, magic, version, another kind,
 * an unknown answer, reserved bytes not 0). */
static inline int gl_decode_reply(const uint8_t* in, size_t size, uint16_t kind, uint16_t* answer) {
  size_t i;
  uint16_t a;
  if (size != GL_REPLY_SIZE) return -1;
  if (gl_get32(in + GL_REP_MAGIC) != GL_REPLY_MAGIC) return -1;
  if (gl_get16(in + GL_REP_VERSION) != GL_VERSION) return -1;
  if (gl_get16(in + GL_REP_KIND) != kind) return -1;
  a = gl_get16(in + GL_REP_ANSWER);
  if (a > GL_ANSWER_BAD) return -1;
  for (i = 10; i < GL_REPLY_SIZE; ++i) {
    if (in[i] != 0) return -1;
  }
  *answer = a;
  return 0;
}

/* Writes the locks file header for count records into out[16]. */
static inline void gl_encode_locks_header(uint32_t count, uint8_t* out) {
  memset(out, 0, GL_LOCKS_HEADER_SIZE);
  gl_put32(out, GL_LOCKS_MAGIC);
  gl_put16(out + 4, (uint16_t)GL_VERSION);
  gl_put32(out + 8, count);
}

/* Writes one record into out[GL_LOCK_RECORD_SIZE]; -1 when name is too long. */
static inline int gl_encode_lock_record(uint16_t kind, const char* name, uint8_t* out) {
  memset(out, 0, GL_LOCK_RECORD_SIZE);
  gl_put16(out, kind);
  return gl_put_text(out + 4, GL_LOCK_NAME_SIZE, name);
}

/* Looks for (kind, name) in a whole locks file of size bytes: 1 found, 0
 * not found, -1 when the file is damaged anywhere (header, count against size, a
 * record's kind or name not sound). Names compared exactly for sources,
 * ignoring ASCII case for accounts (as the service's table does). */
static inline int gl_locks_find(const uint8_t* in, size_t size, uint16_t kind, const char* name) {
  uint32_t count, i;
  size_t n = strlen(name);
  int found = 0;
  if (size < GL_LOCKS_HEADER_SIZE) return -1;
  if (gl_get32(in) != GL_LOCKS_MAGIC || gl_get16(in + 4) != GL_VERSION) return -1;
  count = gl_get32(in + 8);
  if (count > GL_MAX_LOCK_RECORDS) return -1;
  if (size != GL_LOCKS_HEADER_SIZE + (size_t)count * GL_LOCK_RECORD_SIZE) return -1;
  for (i = 0; i < count; ++i) {
    const uint8_t* r = in + GL_LOCKS_HEADER_SIZE + (size_t)i * GL_LOCK_RECORD_SIZE;
    const uint8_t* text = r + 4;
    uint16_t k = gl_get16(r);
    size_t j;
    if (k < GL_LOCK_ACCOUNT || k > GL_LOCK_FAMILIAR || !gl_text_sound(text, GL_LOCK_NAME_SIZE)) {
      return -1;
    }
    if (k != kind || n >= GL_LOCK_NAME_SIZE || text[n] != 0) continue;
    for (j = 0; j < n; ++j) {
      unsigned char a = (unsigned char)name[j], b = text[j];
      if (kind == GL_LOCK_ACCOUNT || kind == GL_LOCK_UNFAMILIAR) {
        if (a >= 'A' && a <= 'Z') a = (unsigned char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = (unsigned char)(b - 'A' + 'a');
      }
      if (a != b) break;
    }
    if (j == n) found = 1;
  }
  return found;
}

/* Whether a sound locks file refuses user from the source group for an
 * unfamiliar-scope lock: 1 when user is listed GL_LOCK_UNFAMILIAR and
 * group is none of the GL_LOCK_FAMILIAR records after it, 0 when not, -1
 * when the file is damaged. */
static inline int gl_locks_refuse_unfamiliar(const uint8_t* in, size_t size, const char* user,
                                             const char* group) {
  uint32_t count, i;
  size_t n = strlen(user);
  int found = gl_locks_find(in, size, GL_LOCK_UNFAMILIAR, user);
  int mine = 0, refuse = 0;
  if (found != 1) return found;
  count = gl_get32(in + 8);
  for (i = 0; i < count; ++i) {
    const uint8_t* r = in + GL_LOCKS_HEADER_SIZE + (size_t)i * GL_LOCK_RECORD_SIZE;
    const char* text = (const char*)(r + 4);
    uint16_t k = gl_get16(r);
    if (k == GL_LOCK_UNFAMILIAR) {
      size_t j;
      mine = strlen(text) == n;
      for (j = 0; mine && j < n; ++j) {
        unsigned char a = (unsigned char)user[j], b = (unsigned char)text[j];
        if (a >= 'A' && a <= 'Z') a = (unsigned char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = (unsigned char)(b - 'A' + 'a');
        mine = a == b;
      }
      if (mine) refuse = 1;
    } else if (k == GL_LOCK_FAMILIAR) {
      if (mine && strcmp(text, group) == 0) return 0;
    } else {
      mine = 0;
    }
  }
  return refuse;
}

/* The group a source is blocked by: an IPv4 address as it is (/32); an
 * IPv6 address as its /64, "a:b:c:d::/64" in canonical text (one attacker
 * holds a whole /64); anything else ("local:NAME", a host name) as it is.
 * 0, or -1 when the result does not fit out_size. Both ends group alike. */
static inline int gl_source_group(const char* source, char* out, size_t out_size) {
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  size_t n;
  if (strchr(source, ':') != NULL && inet_pton(AF_INET6, source, bytes) == 1) {
    if (memcmp(bytes, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0) {
      /* IPv4-mapped: the IPv4 address. */
      return inet_ntop(AF_INET, bytes + 12, out, (socklen_t)out_size) != NULL ? 0 : -1;
    }
    memset(bytes + 8, 0, 8);
    if (inet_ntop(AF_INET6, bytes, text, sizeof text) == NULL) return -1;
    n = strlen(text);
    if (n + sizeof "/64" > out_size) return -1;
    memcpy(out, text, n);
    memcpy(out + n, "/64", sizeof "/64");
    return 0;
  }
  n = strlen(source);
  if (n >= out_size) return -1;
  memcpy(out, source, n + 1);
  return 0;
}

#endif /* GRAVELOCK_PAM_FRAMES_H */
