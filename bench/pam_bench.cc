// The time pam_gravelock's preauth adds to a login: pam_authenticate on
// one handle of the real libpam, over a private configuration directory
// (pam_start_confdir), for three stacks in the same run:
//   bare      auth required pam_permit.so
//   gravelock auth requisite pam_gravelock.so preauth, then pam_permit
//             (asking the real gravemon on the host backend, audit_source = pam)
//   faillock  auth requisite pam_faillock.so preauth (a tally directory of
//             its own), then pam_permit
// Median and p99 of each; what preauth adds is its figure less the bare
// stack's. Goal: under 1 ms median, and within 2x of what faillock's adds.
// Then pam_gravelock's again with 10,000 familiar sources and 1,000
// sources blocked: within 1.5x of
// what it adds with an empty state.
// As root (the module asks nothing otherwise).
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_service.h"
#include "pam/frames.h"
#include "platform/testing/temp_dir.h"

namespace {

using gravelock::bench::NowNs;

int NoConversation(int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }

struct Figures {
  double median = 0;
  double p99 = 0;
  bool ok = false;
};

// pam_authenticate of `user` through service `name` in `confdir`, reps times.
Figures Measure(const std::string& confdir, const char* name, const char* user, int reps) {
  pam_conv conv{NoConversation, nullptr};
  pam_handle_t* pamh = nullptr;
  Figures f;
  if (pam_start_confdir(name, user, &conv, confdir.c_str(), &pamh) != PAM_SUCCESS) return f;
  std::vector<double> us;
  us.reserve(reps);
  for (int i = 0; i < reps + reps / 10; ++i) {
    const uint64_t t0 = NowNs();
    const int rc = pam_authenticate(pamh, PAM_SILENT);
    const uint64_t t1 = NowNs();
    if (rc != PAM_SUCCESS) {
      std::fprintf(stderr, "pam_bench: %s: %s\n", name, pam_strerror(pamh, rc));
      pam_end(pamh, rc);
      return f;
    }
    if (i >= reps / 10) us.push_back(static_cast<double>(t1 - t0) / 1000.0);  // after a warm-up
  }
  pam_end(pamh, PAM_SUCCESS);
  std::sort(us.begin(), us.end());
  f.median = us[us.size() / 2];
  f.p99 = us[us.size() * 99 / 100];
  f.ok = true;
  return f;
}

// One frame to the module socket and its reply.
bool Send(const std::string& socketPath, uint16_t kind, const std::string& user,
          const std::string& source) {
  gl_request r{};
  r.kind = kind;
  r.flags = GL_FLAG_REMOTE;
  std::snprintf(r.user, sizeof r.user, "%s", user.c_str());
  std::snprintf(r.source, sizeof r.source, "%s", source.c_str());
  std::snprintf(r.service, sizeof r.service, "bench");
  uint8_t out[GL_REQUEST_SIZE], in[GL_REPLY_SIZE];
  if (gl_encode_request(&r, out) != 0) return false;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  send(fd, out, sizeof out, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof out) &&
                  recv(fd, in, sizeof in, 0) == static_cast<ssize_t>(sizeof in);
  close(fd);
  return ok;
}

// Logons of `accounts` names from `each` IPv6 /64s apiece.
bool MakeFamiliar(const std::string& socketPath, int accounts, int each) {
  char source[64];
  for (int a = 0; a < accounts; ++a) {
    for (int n = 0; n < each; ++n) {
      std::snprintf(source, sizeof source, "2001:db8:%x:%x::1", a, n);
      if (!Send(socketPath, GL_KIND_ACCOUNT, "gvfam" + std::to_string(a), source)) return false;
    }
  }
  return true;
}

bool BlockSources(const std::string& socketPath, int count) {
  for (int s = 0; s < count; ++s) {
    const std::string source = "10.77." + std::to_string(s / 250) + "." + std::to_string(s % 250);
    for (int n = 0; n < 10; ++n) {
      if (!Send(socketPath, GL_KIND_AUTHFAIL, "gvbench" + std::to_string(n), source)) return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("pam_bench: needs root (the module asks nothing without it); not run\n");
    return 0;
  }
  gravelock::platform::TempDir dir;
  const std::string security = "/lib/" + std::string(PAM_MULTIARCH) + "/security";
  const std::string state = dir.Join("state");
  gravelock::bench::BenchService service;
  const std::string gravemon =
      gravelock::bench::ProgramPath("GRAVELOCK_BENCH_GRAVEMON", GRAVEMON_PATH);
  if (!service.Start(gravemon, 0,
                     "backend = host\naudit_source = pam\nstate_directory = " + state + "\n")) {
    std::fprintf(stderr, "pam_bench: gravemon did not start:\n%s\n", service.Output().c_str());
    return 1;
  }
  std::string runDir;
  for (const auto& [key, value] : service.env()) {
    if (key == "GRAVELOCK_RUNDIR") runDir = value;
  }
  const std::string socket = runDir + "/GRVKPAM";
  for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) usleep(50000);
  std::ofstream(dir.Join("bare")) << "auth required " << security << "/pam_permit.so\n";
  std::ofstream(dir.Join("gravelock"))
      << "auth requisite " << PAM_GRAVELOCK_PATH << " preauth socket=" << socket
      << "\nauth required " << security << "/pam_permit.so\n";
  std::ofstream(dir.Join("faillock"))
      << "auth requisite " << security << "/pam_faillock.so preauth dir=" << dir.Join("tally")
      << "\nauth required " << security << "/pam_permit.so\n";
  std::filesystem::create_directory(dir.Join("tally"));
  const int reps = gravelock::bench::Repetitions(2000);
  const Figures bare = Measure(dir.path(), "bare", "root", reps);
  const Figures ours = Measure(dir.path(), "gravelock", "root", reps);
  const Figures faillock = Measure(dir.path(), "faillock", "root", reps);
  if (!bare.ok || !ours.ok || !faillock.ok) return 1;
  const double added = ours.median - bare.median;
  const double addedP99 = ours.p99 - bare.p99;
  const double faillockAdded = faillock.median - bare.median;
  const double ratio = faillockAdded > 0 ? added / faillockAdded : 0;
  std::printf(
      "pam_authenticate, %d each: bare stack median %.1f us (p99 %.1f), with "
      "pam_gravelock preauth %.1f us (p99 %.1f), with pam_faillock preauth %.1f us (p99 "
      "%.1f)\n",
      reps, bare.median, bare.p99, ours.median, ours.p99, faillock.median, faillock.p99);
  std::printf("preauth adds: median %.1f us, p99 %.1f us (goal median under 1000 us)%s\n", added,
              addedP99, added < 1000 ? "" : " MISSED");
  std::printf("against pam_faillock's preauth (adds %.1f us): %.2fx (goal within 2x)%s\n",
              faillockAdded, ratio, ratio <= 2.0 ? "" : " MISSED");
  // The same question with 10,000 familiar sources (1,000 accounts, 10
  // each) and 1,000 sources blocked (10 made-up names each), reported
  // straight to the module socket as the module would.
  if (!MakeFamiliar(socket, 1000, 10) || !BlockSources(socket, 1000)) {
    std::fprintf(stderr, "pam_bench: could not fill the service's state\n");
    return 1;
  }
  const Figures full = Measure(dir.path(), "gravelock", "root", reps);
  if (!full.ok) return 1;
  const double fullAdded = full.median - bare.median;
  const double fullRatio = added > 0 ? fullAdded / added : 0;
  std::printf(
      "preauth with 10,000 familiar sources and 1,000 sources blocked: adds median %.1f "
      "us (p99 %.1f), %.2fx of an empty state (goal within 1.5x)%s\n",
      fullAdded, full.p99 - bare.p99, fullRatio, fullRatio <= 1.5 ? "" : " MISSED");
  return 0;
}
