/* pam_gravelock.so's logic without a PAM handle (see module_logic.h). */
#include "pam/module_logic.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pam/frames.h"

/* Turns module arguments, login details and the locks file into plain values and yes-or-no
   answers. gl_parse_options fills gl_options and accepts a socket path only if gl_locks_path can
   still append its suffix within the same size. gl_source_of reduces a login to one source text, a
   form that gl_locks_file_lists can group and look up after checking and reading the file. The
   functions share no changing state: callers pass the buffers with their sizes, and -1 reports a
   failure. */
static int starts_with(const char* text, const char* prefix, const char** rest) {
  size_t n = strlen(prefix);
  if (strncmp(text, prefix, n) != 0) return 0;
  *rest = text + n;
  return 1;
}

/* The argument goes through gl_printable, so control bytes in it reach the caller's message as
   escapes. A caller that does not want the name passes NULL or a size of 0. */
static void name_bad(const char* arg, char* bad, size_t bad_size) {
  if (bad != NULL && bad_size > 0) gl_printable(arg, bad, bad_size);
}

int gl_parse_options(int argc, const char** argv, struct gl_options* o, char* bad,
                     size_t bad_size) {
  int i;
  o->stage = GL_STAGE_ACCOUNT;
  o->timeout_ms = GL_DEFAULT_TIMEOUT_MS;
  o->fail_closed = 0;
  o->nodelay = 0;
  strcpy(o->socket, GL_DEFAULT_SOCKET);
  if (bad != NULL && bad_size > 0) bad[0] = '\0';
  /* Arguments apply from left to right, so a later one overrides an earlier one: "fail=closed"
     followed by "fail=open" ends with fail_closed 0. */
  for (i = 0; i < argc; ++i) {
    const char* a = argv[i];
    const char* v;
    if (a == NULL) continue;
    if (strcmp(a, "preauth") == 0) {
      o->stage = GL_STAGE_PREAUTH;
    } else if (strcmp(a, "authfail") == 0) {
      o->stage = GL_STAGE_AUTHFAIL;
    } else if (strcmp(a, "nodelay") == 0) {
      o->nodelay = 1;
    } else if (starts_with(a, "timeout=", &v)) {
      char* end = NULL;
      unsigned long ms;
      /* strtoul sets errno on overflow but does not clear it on success, so a stale value would
         refuse a good number. */
      errno = 0;
      ms = strtoul(v, &end, 10);
      /* strtoul itself skips leading blanks and takes a sign, so the first character must be a
         digit; this also refuses an empty value. "5ms" fails because end stops at the 'm'. The
         upper bound keeps the later cast to unsigned from losing bits. */
      if (*v < '0' || *v > '9' || *end != '\0' || errno != 0 || ms == 0 || ms > GL_MAX_TIMEOUT_MS) {
        name_bad(a, bad, bad_size);
        return -1;
      }
      o->timeout_ms = (unsigned)ms;
    } else if (starts_with(a, "fail=", &v)) {
      if (strcmp(v, "open") == 0) {
        o->fail_closed = 0;
      } else if (strcmp(v, "closed") == 0) {
        o->fail_closed = 1;
      } else {
        name_bad(a, bad, bad_size);
        return -1;
      }
    } else if (starts_with(a, "socket=", &v)) {
      /* The locks file's name is the socket's and ".locks". */
      if (v[0] != '/' || strlen(v) + sizeof ".locks" > sizeof o->socket) {
        name_bad(a, bad, bad_size);
        return -1;
      }
      /* The path has at most 101 characters here: sizeof ".locks" is 7 with its NUL, and 101 + 7 =
         108, the size of the field. */
      strcpy(o->socket, v);
    } else {
      name_bad(a, bad, bad_size);
      return -1;
    }
  }
  return 0;
}

/* A numeric address in its canonical text; 0, or -1 when text is none. */
static int canonical_address(const char* text, char* out, size_t out_size) {
  char copy[INET6_ADDRSTRLEN + 1];
  unsigned char bytes[16];
  char* zone;
  size_t n = strlen(text);
  if (n == 0 || n >= sizeof copy) return -1;
  memcpy(copy, text, n + 1);
  /* inet_pton takes no zone index, so "fe80::1%eth0" is cut to "fe80::1" in the copy before
     parsing. */
  zone = strchr(copy, '%');
  if (zone != NULL) *zone = '\0';
  if (inet_pton(AF_INET, copy, bytes) == 1) {
    return inet_ntop(AF_INET, bytes, out, (socklen_t)out_size) != NULL ? 0 : -1;
  }
  if (inet_pton(AF_INET6, copy, bytes) != 1) return -1;
  /* Ten zero bytes and two of 0xff mark an IPv4-mapped address, whose last four bytes are the IPv4
     one. Printing just those gives a host the same source over either family. */
  if (memcmp(bytes, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0) {
    return inet_ntop(AF_INET, bytes + 12, out, (socklen_t)out_size) != NULL ? 0 : -1;
  }
  return inet_ntop(AF_INET6, bytes, out, (socklen_t)out_size) != NULL ? 0 : -1;
}

/* snprintf returns the length the full text needs, so a result of out_size or more means it was
   cut. out then holds the cut text, which a caller must not use after -1. */
static int join(char* out, size_t out_size, const char* a, const char* b) {
  int n = snprintf(out, out_size, "%s%s", a, b);
  return n >= 0 && (size_t)n < out_size ? 0 : -1;
}

int gl_source_of(const char* rhost, const char* ssh_connection, const char* ruser,
                 const char* caller_name, uid_t caller_uid, char* out, size_t out_size,
                 int* remote) {
  *remote = 0;
  if (out_size == 0) return -1;
  out[0] = '\0';
  if (rhost != NULL && rhost[0] != '\0') {
    *remote = 1;
    if (canonical_address(rhost, out, out_size) == 0) return 0;
    if (ssh_connection != NULL) {
      char first[INET6_ADDRSTRLEN + 1];
      size_t n = strcspn(ssh_connection, " ");
      if (n > 0 && n < sizeof first) {
        memcpy(first, ssh_connection, n);
        first[n] = '\0';
        if (canonical_address(first, out, out_size) == 0) return 0;
      }
    }
    if (strlen(rhost) >= out_size) return -1;
    {
      size_t i;
      for (i = 0; rhost[i] != '\0'; ++i) {
        /* Folds ASCII letters by hand, so the result does not depend on the process's locale as
           tolower's would. */
        char c = rhost[i];
        out[i] = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
      out[i] = '\0';
    }
    return 0;
  }
  if (ruser != NULL && ruser[0] != '\0') return join(out, out_size, "local:", ruser);
  if (caller_name != NULL && caller_name[0] != '\0') {
    return join(out, out_size, "local:", caller_name);
  }
  {
    int n = snprintf(out, out_size, "local:uid=%lu", (unsigned long)caller_uid);
    return n >= 0 && (size_t)n < out_size ? 0 : -1;
  }
}

int gl_locks_path(const char* socket, char* out, size_t out_size) {
  return join(out, out_size, socket, ".locks");
}

int gl_locks_file_lists(const char* path, const char* user, const char* source) {
  const size_t max = GL_LOCKS_HEADER_SIZE + (size_t)GL_MAX_LOCK_RECORDS * GL_LOCK_RECORD_SIZE;
  struct stat st;
  uint8_t* bytes;
  size_t got = 0;
  int fd, found;
  /* O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOFOLLOW
     makes it fail on a symbolic link. */
  fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  /* fstat looks at the open descriptor, so the file checked is the file read, even if the path is
     replaced meanwhile. The size limits also bound the allocation below. */
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size < (off_t)GL_LOCKS_HEADER_SIZE ||
      (size_t)st.st_size > max) {
    close(fd);
    return -1;
  }
  bytes = malloc((size_t)st.st_size);
  if (bytes == NULL) {
    close(fd);
    return -1;
  }
  while (got < (size_t)st.st_size) {
    ssize_t n = read(fd, bytes + got, (size_t)st.st_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  /* A file that shrank while being read gives fewer bytes than fstat reported and counts as
     unreadable. */
  found = got == (size_t)st.st_size ? gl_locks_find(bytes, got, GL_LOCK_ACCOUNT, user) : -1;
  /* Only a 0 leads on to the source checks. A 1 has already decided, and a -1 must not be replaced
     by the result of a later search. */
  if (found == 0 && source != NULL) {
    char group[GL_LOCK_NAME_SIZE];
    if (gl_source_group(source, group, sizeof group) == 0) {
      found = gl_locks_refuse_unfamiliar(bytes, got, user, group);
      if (found == 0) found = gl_locks_find(bytes, got, GL_LOCK_SOURCE, group);
    }
  }
  free(bytes);
  return found;
}

void gl_printable(const char* text, char* out, size_t out_size) {
  static const char hex[] = "0123456789abcdef";
  size_t o = 0;
  if (out_size == 0) return;
  for (; text != NULL && *text != '\0'; ++text) {
    /* Without the unsigned type a byte such as 0xc3 could be negative and index hex out of range. */
    unsigned char c = (unsigned char)*text;
    /* The backslash is escaped too, so input that spells out "\x0a" cannot pass for an escaped
       newline. */
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      if (o + 1 >= out_size) break;
      out[o++] = (char)c;
    } else {
      /* An escape takes four bytes and the NUL one more; it is written whole or the text ends
         before it. */
      if (o + 4 >= out_size) break;
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = hex[c >> 4];
      out[o++] = hex[c & 15];
    }
  }
  out[o] = '\0';
}
