/* pam_gravelock.so: asks the Gravelock service before a password is
 * checked and reports each result, over the service's module socket
 * (pam/frames.h). It runs inside sshd, login, su and sudo: plain C over
 * libpam and libc, no state between calls beyond PAM's own data, and no
 * call that waits past its timeout.
 *
 *   auth     requisite      pam_gravelock.so preauth   ask: may this user try?
 *   auth     [default=die]  pam_gravelock.so authfail  report a wrong password
 *   account  required       pam_gravelock.so           report a logon; refuse a locked account
 *
 * A refused preauth returns without asking for the password (requisite),
 * after the delay a wrong password has. When the service does not answer
 * in time the locks file it publishes decides for the accounts it lists;
 * for the others fail=open goes on and fail=closed refuses, each logged
 * at warning with the reason. Without root it asks nothing (PAM_IGNORE). */
#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "pam/frames.h"
#include "pam/module_logic.h"

/* PAM data of one login, set by preauth: the service let it try, or it
 * went on without an answer. Literal texts, so nothing is freed. */
#define GL_DATA_NAME "pam_gravelock_preauth"
static const char kAsked[] = "asked";
static const char kFailedOpen[] = "open";

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* One request and its reply within timeout_ms. 0 with *answer, or -1 with
 * why[] saying what went wrong. */
static int exchange(const struct gl_options* o, const struct gl_request* r, uint16_t* answer,
                    char* why, size_t why_size) {
  const int64_t deadline = now_ms() + o->timeout_ms;
  uint8_t out[GL_REQUEST_SIZE];
  uint8_t in[GL_REPLY_SIZE * 2];
  struct sockaddr_un addr;
  ssize_t n;
  int fd;
  if (gl_encode_request(r, out) != 0) {
    snprintf(why, why_size, "a name too long to ask about");
    return -1;
  }
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, o->socket, strlen(o->socket) + 1);
  fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    snprintf(why, why_size, "no socket: %s", strerror(errno));
    return -1;
  }
  /* A full backlog answers EAGAIN at once: try again until the deadline. */
  while (connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) {
    if ((errno != EAGAIN && errno != EINTR) || now_ms() >= deadline) {
      snprintf(why, why_size, "cannot connect to %s: %s", o->socket, strerror(errno));
      close(fd);
      return -1;
    }
    {
      struct timespec pause = {0, 2000000};
      nanosleep(&pause, NULL);
    }
  }
  do {
    n = send(fd, out, sizeof out, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != (ssize_t)sizeof out) {
    snprintf(why, why_size, "cannot send: %s", n < 0 ? strerror(errno) : "cut short");
    close(fd);
    return -1;
  }
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int64_t left = deadline - now_ms();
    int rc;
    if (left <= 0) {
      snprintf(why, why_size, "no answer within %u ms", o->timeout_ms);
      close(fd);
      return -1;
    }
    rc = poll(&p, 1, (int)left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      snprintf(why, why_size, "poll: %s", strerror(errno));
      close(fd);
      return -1;
    }
    if (rc == 0) continue;
    n = recv(fd, in, sizeof in, MSG_TRUNC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  close(fd);
  if (n <= 0) {
    snprintf(why, why_size, "%s", n == 0 ? "the service closed the connection" : strerror(errno));
    return -1;
  }
  if ((size_t)n > sizeof in || gl_decode_reply(in, (size_t)n, r->kind, answer) != 0) {
    snprintf(why, why_size, "a reply that is not understood (%zd bytes)", n);
    return -1;
  }
  if (*answer == GL_ANSWER_BAD) {
    snprintf(why, why_size, "the service did not understand the request");
    return -1;
  }
  return 0;
}

static const char* item_text(pam_handle_t* pamh, int item) {
  const void* v = NULL;
  if (pam_get_item(pamh, item, &v) != PAM_SUCCESS || v == NULL) return "";
  return (const char*)v;
}

/* Fills the request's names from the PAM handle. 0, or a PAM code. */
static int fill_request(pam_handle_t* pamh, uint16_t kind, const char* user, struct gl_request* r) {
  char caller[64] = "";
  struct passwd pw, *found = NULL;
  char buf[1024];
  int remote = 0;
  const char* service = item_text(pamh, PAM_SERVICE);
  const char* tty = item_text(pamh, PAM_TTY);
  memset(r, 0, sizeof *r);
  r->kind = kind;
  if (strlen(user) >= sizeof r->user) return PAM_IGNORE;
  strcpy(r->user, user);
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != NULL &&
      strlen(found->pw_name) < sizeof caller) {
    strcpy(caller, found->pw_name);
  }
  if (gl_source_of(item_text(pamh, PAM_RHOST), pam_getenv(pamh, "SSH_CONNECTION"),
                   item_text(pamh, PAM_RUSER), caller, getuid(), r->source, sizeof r->source,
                   &remote) != 0) {
    return PAM_IGNORE;
  }
  if (remote) r->flags |= GL_FLAG_REMOTE;
  /* Only for the log: cut rather than refused. */
  snprintf(r->service, sizeof r->service, "%s", service);
  snprintf(r->tty, sizeof r->tty, "%s", tty);
  return PAM_SUCCESS;
}

static void log_refusal(pam_handle_t* pamh, const struct gl_request* r, const char* why) {
  char user[4 * GL_USER_SIZE], source[4 * GL_SOURCE_SIZE];
  gl_printable(r->user, user, sizeof user);
  gl_printable(r->source, source, sizeof source);
  pam_syslog(pamh, LOG_NOTICE, "refused %s from %s: %s", user, source, why);
}

/* No answer: the locks file for the accounts it lists, else the fail
 * mode. Returns 1 to refuse, 0 to go on. */
static int decide_without_answer(pam_handle_t* pamh, const struct gl_options* o,
                                 const struct gl_request* r, const char* why) {
  char path[GL_SOCKET_PATH_SIZE + 8];
  char user[4 * GL_USER_SIZE], reason[512];
  int listed = -1;
  gl_printable(r->user, user, sizeof user);
  gl_printable(why, reason, sizeof reason);
  if (gl_locks_path(o->socket, path, sizeof path) == 0) {
    listed = gl_locks_file_lists(path, r->user, r->source);
  }
  if (listed == 1) {
    pam_syslog(pamh, LOG_WARNING,
               "service not answering (%s); %s or its source is listed in %s: refused", reason,
               user, path);
    return 1;
  }
  if (o->fail_closed) {
    pam_syslog(pamh, LOG_WARNING, "service not answering (%s); fail=closed: %s refused", reason,
               user);
    return 1;
  }
  pam_syslog(pamh, LOG_WARNING, "service not answering (%s); fail=open: %s goes on", reason, user);
  return 0;
}

static int do_preauth(pam_handle_t* pamh, const struct gl_options* o) {
  const char* user = NULL;
  struct gl_request r;
  uint16_t answer = 0;
  char why[256];
  int rc = pam_get_user(pamh, &user, NULL);
  if (rc != PAM_SUCCESS || user == NULL || user[0] == '\0') return PAM_IGNORE;
  if ((rc = fill_request(pamh, GL_KIND_PREAUTH, user, &r)) != PAM_SUCCESS) return rc;
  if (exchange(o, &r, &answer, why, sizeof why) == 0) {
    if (answer == GL_ANSWER_ALLOW) {
      (void)pam_set_data(pamh, GL_DATA_NAME, (void*)kAsked, NULL);
      return PAM_SUCCESS;
    }
    log_refusal(pamh, &r, answer == GL_ANSWER_LOCKED ? "account locked" : "source blocked");
  } else if (!decide_without_answer(pamh, o, &r, why)) {
    (void)pam_set_data(pamh, GL_DATA_NAME, (void*)kFailedOpen, NULL);
    return PAM_SUCCESS;
  }
  if (!o->nodelay) (void)pam_fail_delay(pamh, GL_REFUSAL_DELAY_US);
  return PAM_AUTH_ERR;
}

static uint32_t preauth_flags(pam_handle_t* pamh) {
  const void* data = NULL;
  if (pam_get_data(pamh, GL_DATA_NAME, &data) != PAM_SUCCESS || data == NULL) return 0;
  return data == (const void*)kFailedOpen ? GL_FLAG_AUTHENTICATED | GL_FLAG_FAILED_OPEN
                                          : GL_FLAG_AUTHENTICATED;
}

static int do_authfail(pam_handle_t* pamh, const struct gl_options* o) {
  const char* user = NULL;
  struct gl_request r;
  uint16_t answer = 0;
  char why[256];
  if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL || user[0] == '\0') {
    return PAM_AUTH_ERR;
  }
  if (fill_request(pamh, GL_KIND_AUTHFAIL, user, &r) != PAM_SUCCESS) return PAM_AUTH_ERR;
  r.flags |= preauth_flags(pamh) & GL_FLAG_FAILED_OPEN;
  if (exchange(o, &r, &answer, why, sizeof why) != 0) {
    char name[4 * GL_USER_SIZE], reason[512];
    gl_printable(r.user, name, sizeof name);
    gl_printable(why, reason, sizeof reason);
    pam_syslog(pamh, LOG_WARNING, "service not answering (%s); failure of %s not counted", reason,
               name);
  }
  return PAM_AUTH_ERR;
}

static int do_account(pam_handle_t* pamh, const struct gl_options* o) {
  const char* user = item_text(pamh, PAM_USER);
  const uint32_t flags = preauth_flags(pamh);
  struct gl_request r;
  uint16_t answer = 0;
  char why[256];
  if (user[0] == '\0') return PAM_IGNORE;
  if (fill_request(pamh, GL_KIND_ACCOUNT, user, &r) != PAM_SUCCESS) return PAM_IGNORE;
  /* A logon is an authentication this module let try, or a remote login
   * without one (sshd's key logins). root running su or sudo without
   * authenticating (pam_rootok), cron and the like are none. */
  if ((flags & GL_FLAG_AUTHENTICATED) == 0 && (r.flags & GL_FLAG_REMOTE) == 0) return PAM_IGNORE;
  r.flags |= flags;
  if (exchange(o, &r, &answer, why, sizeof why) == 0) {
    if (answer == GL_ANSWER_ALLOW) return PAM_SUCCESS;
    log_refusal(pamh, &r, answer == GL_ANSWER_LOCKED ? "account locked" : "source blocked");
    return PAM_PERM_DENIED;
  }
  return decide_without_answer(pamh, o, &r, why) ? PAM_PERM_DENIED : PAM_SUCCESS;
}

static int options_or_log(pam_handle_t* pamh, int argc, const char** argv, struct gl_options* o) {
  char bad[256];
  if (gl_parse_options(argc, argv, o, bad, sizeof bad) != 0) {
    pam_syslog(pamh, LOG_ERR, "unknown or bad option: %s", bad);
    return -1;
  }
  return 0;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  struct gl_options o;
  (void)flags;
  if (geteuid() != 0) return PAM_IGNORE;
  if (options_or_log(pamh, argc, argv, &o) != 0) return PAM_SERVICE_ERR;
  if (o.stage == GL_STAGE_PREAUTH) return do_preauth(pamh, &o);
  if (o.stage == GL_STAGE_AUTHFAIL) return do_authfail(pamh, &o);
  pam_syslog(pamh, LOG_ERR, "an auth line needs preauth or authfail");
  return PAM_SERVICE_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  struct gl_options o;
  (void)flags;
  if (geteuid() != 0) return PAM_IGNORE;
  if (options_or_log(pamh, argc, argv, &o) != 0) return PAM_SERVICE_ERR;
  return do_account(pamh, &o);
}
