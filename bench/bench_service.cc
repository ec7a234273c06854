// The process benchmarks' shared parts (see bench_service.h).
#include "bench/bench_service.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "lanserver/embedded/embedded_domain.h"
#include "lanserver/lanserver.h"
#include "platform/rundir.h"
#include "protocol/message.h"

namespace gravelock::bench {
namespace {

// Send and Receive each move one whole message of this size: the code in bytes 0 to 3, the value
// in bytes 4 to 7, and zeros after them on sending.
constexpr size_t kMessage = 520;

// Tries done every 20 ms until it holds or the time is up. The deadline is looked at before each
// try, so a timeout of 0 fails without calling done.
bool WaitUntil(uint64_t timeoutMs, bool (*done)(void*), void* arg) {
  const uint64_t end = NowNs() + timeoutMs * 1000000;
  while (NowNs() < end) {
    if (done(arg)) return true;
    usleep(20000);
  }
  return false;
}

// A file that cannot be opened reads as empty text, so a caller may poll for output before the
// file exists.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Least significant byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not fit
// after << 24.
uint32_t Get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

int Repetitions(int defaultReps) {
  const char* text = std::getenv("GRAVELOCK_BENCH_REPS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : defaultReps;
}

bool LibraryQuery(protocol::ManagementPipe* pipe) {
  protocol::ManagementMessage request, reply;
  request.code = protocol::CMD_GET_STATISTICS;
  return protocol::SendManagementMessage(pipe, request, true) == 0 &&
         protocol::ReceiveManagementMessage(pipe, &reply) == 0 &&
         reply.code == protocol::CMD_GET_STATISTICS;
}

bool LibraryList(protocol::ManagementPipe* pipe, int watched) {
  protocol::ManagementMessage request, reply;
  request.code = protocol::CMD_LIST_WATCHED;
  if (protocol::SendManagementMessage(pipe, request, true) != 0 ||
      protocol::ReceiveManagementMessage(pipe, &reply) != 0) {
    return false;
  }
  protocol::ManagementMessage ack;
  ack.code = protocol::CMD_ACK;
  // Each acknowledgement brings the next reply. An empty list may answer with its end at once, and
  // then none is sent. The end message's value is the count compared below.
  while (reply.code != protocol::RSP_LIST_WATCHED_END) {
    if (protocol::SendManagementMessage(pipe, ack, true) != 0 ||
        protocol::ReceiveManagementMessage(pipe, &reply) != 0) {
      return false;
    }
  }
  return reply.value == static_cast<uint32_t>(watched);
}

// Takes a copy, since it sorts. An even count averages the middle two: 1, 2, 3, 10 gives (2 + 3) /
// 2 = 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The monotonic clock, so that setting the system time cannot bend a measurement or a deadline.
uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ProcessCpuNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  uint64_t sum = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    // The first field of schedstat is the thread's time on a CPU. A thread that ended after it was
    // listed fails the read and adds nothing.
    if (in >> ns) sum += ns;
  }
  closedir(dir);
  return sum;
}

std::string ProgramPath(const char* variable, const char* builtPath) {
  const char* v = std::getenv(variable);
  // A variable set to empty text counts as unset.
  return v != nullptr && v[0] != '\0' ? v : builtPath;
}

std::string BenchService::Output() const { return ReadText(dir_.Join("service.out")); }

// The order matters: the accounts are stored first, then the service starts, and the bad passwords
// are appended only once its output shows the pipe open. The last step asks the service itself for
// its record count.
bool BenchService::Start(const std::string& gravemonPath, int watched,
                         const std::string& settings) {
  if (!dir_.ok()) return false;
  if (!settings.empty()) {
    FILE* f = std::fopen(dir_.Join("gravelock.conf").c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(settings.c_str(), f);
    std::fclose(f);
  }
  const std::string domain = dir_.Join("domain.db");
  const std::string runDir = dir_.Join("run");
  env_ = {{"GRAVELOCK_RUNDIR", runDir}, {"GRAVELOCK_DOMAIN", domain}, {"TZ", "UTC"},
          {"GRAVELOCK_CONFIG", dir_.Join(settings.empty() ? "none.conf" : "gravelock.conf")}};
  pipe_ = runDir + "/PIPE/GMANAGE";
  {
    // The block closes this handle on the store before the service is started.
    std::unique_ptr<lanserver::EmbeddedDomain> d;
    if (lanserver::EmbeddedDomain::Create(domain, "DOMAIN", platform::ComputerName(), true, &d,
                                          nullptr) != 0) {
      return false;
    }
    for (int i = 0; i < watched; ++i) {
      if (d->AddAccount("USER" + std::to_string(i), lanserver::USER_PRIV_USER, 0) != 0) {
        return false;
      }
    }
  }
  const std::string out = dir_.Join("service.out");
  if (!service_.Start(gravemonPath, {"/W=10", "/L=" + dir_.Join("GraveMON.LOG")}, env_, out)) {
    return false;
  }
  // WaitUntil takes a plain function pointer, so its lambda cannot capture; the path travels
  // through the void pointer instead.
  struct Look {
    std::string out;
  } look{out};
  if (!WaitUntil(
          20000,
          [](void* a) {
            return ReadText(static_cast<Look*>(a)->out).find("Start: Management Pipe Opened") !=
                   std::string::npos;
          },
          &look)) {
    return false;
  }
  {
    std::unique_ptr<lanserver::EmbeddedDomain> d;
    if (lanserver::EmbeddedDomain::Open(domain, &d, nullptr) != 0) return false;
    const uint32_t now = static_cast<uint32_t>(::time(nullptr));
    for (int i = 0; i < watched; ++i) {
      const std::string user = "USER" + std::to_string(i);
      // A hundred computer names are shared out in turn: USER250 fails from WKS50.
      const std::string computer = "WKS" + std::to_string(i % 100);
      if (d->AppendAudit(now, lanserver::AE_BADPW, user.c_str(), computer.c_str()) != 0) {
        return false;
      }
    }
  }
  // Watched once the service counts them all (its next pass, within 10 s).
  const uint64_t end = NowNs() + 60000000000ull;
  while (NowNs() < end) {
    WireClient c;
    uint32_t code = 0, value = 0;
    if (c.Open(pipe_) && c.Send(protocol::CMD_GET_RECORDS_IN_USE) && c.Receive(&code, &value) &&
        value == static_cast<uint32_t>(watched)) {
      return true;
    }
    // Gives up the connection before the pause, so that the pipe is not held between tries.
    c.Close();
    usleep(100000);
  }
  return false;
}

// Stopped here in the body, while dir_ and the store in it still exist; members are destroyed only
// afterwards.
BenchService::~BenchService() { service_.Stop(); }

WireClient::~WireClient() { Close(); }

void WireClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool WireClient::Open(const std::string& path) {
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const uint64_t end = NowNs() + 10000000000ull;
  while (NowNs() < end) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      uint8_t greeting = 0xE7;
      pollfd p{fd_, POLLIN, 0};
      // connect can succeed while the connection is still queued, before the service has accepted
      // it. Only the zero greeting byte shows that this client is being served; without it within
      // a second, the loop connects anew.
      if (poll(&p, 1, 1000) == 1 && read(fd_, &greeting, 1) == 1 && greeting == 0) return true;
    }
    Close();
    usleep(2000);  // the last client's connection may still be ending
  }
  return false;
}

bool WireClient::Send(uint32_t code, uint32_t value) {
  uint8_t m[kMessage] = {};
  Put32(m, code);
  Put32(m + 4, value);
  // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE that would end the
  // benchmark.
  return send(fd_, m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
}

bool WireClient::Receive(uint32_t* code, uint32_t* value) {
  uint8_t m[kMessage];
  // A closed connection or a short message fails here, leaving code and value untouched.
  if (recv(fd_, m, sizeof m, 0) != static_cast<ssize_t>(sizeof m)) return false;
  *code = Get32(m);
  *value = Get32(m + 4);
  return true;
}

bool BareEcho::Start() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // If the child kept its copy of the parent's end, its read would never see the end of the
    // connection and the child would not exit.
    close(fds[0]);
    uint8_t m[kMessage];
    for (;;) {
      const ssize_t n = read(fds[1], m, sizeof m);
      // _exit, so that the child does not flush stdio buffers copied from the parent or run its
      // exit handlers.
      if (n <= 0 || write(fds[1], m, static_cast<size_t>(n)) != n) _exit(0);
    }
  }
  close(fds[1]);
  fd_ = fds[0];
  return true;
}

BareEcho::~BareEcho() {
  // Closing comes first: it ends the child's read and so the child. Waiting first would block for
  // ever.
  if (fd_ >= 0) close(fd_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

bool BareEcho::RoundTrip() {
  uint8_t m[kMessage] = {};
  return write(fd_, m, sizeof m) == static_cast<ssize_t>(sizeof m) &&
         read(fd_, m, sizeof m) == static_cast<ssize_t>(sizeof m);
}

// aligned_alloc is given a whole number of pages: 5000 bytes become 8192.
PageBuffer::PageBuffer(size_t size, unsigned char fill)
    : data_(static_cast<uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096))) {
  // Writing the bytes also brings the pages in, so that a timed copy does not pay for first
  // touches.
  std::memset(data_, fill, size);
}

PageBuffer::~PageBuffer() { std::free(data_); }

void PrintFigure(const char* what, const char* unit, double measured, const char* against,
                 double base, double goal) {
  const double ratio = base > 0 ? measured / base : 0;
  char goalText[40] = "(no goal)";
  // A ratio equal to the goal still meets it. 30 measured against 10 is 3.00, which misses a goal
  // of 2.5.
  if (goal > 0) {
    std::snprintf(goalText, sizeof goalText, "(goal <= %.1f)%s", goal,
                  ratio <= goal ? "" : "  MISSED");
  }
  std::printf("%-44s %10.2f %s   %-18s %10.2f %s   ratio %5.2f %s\n", what, measured, unit,
              against, base, unit, ratio, goalText);
  // Shows each line at once even when the output goes to a file or a pipe.
  std::fflush(stdout);
}

}  // namespace gravelock::bench
