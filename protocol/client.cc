// Client end of the management pipe: name rules, transport selection and
// the one-message send and receive.
#include "protocol/client.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/named_sem.h"
#include "platform/pipe.h"
#include "platform/rundir.h"
#include "platform/tls.h"

namespace gravelock::protocol {
namespace {

constexpr std::string_view kLocalPrefix = "\\PIPE\\";
constexpr std::string_view kUncPrefix = "\\\\";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The local message socket.
class LocalConnection final : public Connection {
 public:
  explicit LocalConnection(platform::PipeEnd end) : end_(std::move(end)) {}
  uint32_t Write(const void* buf, size_t size) override { return end_.Write(buf, size); }
  uint32_t Read(void* buf, size_t size, size_t* bytesRead) override {
    return end_.Read(buf, size, bytesRead);
  }
  uint32_t ResetBuffer() override { return end_.ResetBuffer(); }

 private:
  platform::PipeEnd end_;
};

// TLS to a service on another computer: the same greeting and 520-byte
// frames as the local socket, on a byte stream.
constexpr int32_t kRemoteOpenMs = 5000;
constexpr int32_t kRemoteIoMs = 60000;

class RemoteConnection final : public Connection {
 public:
  RemoteConnection(std::shared_ptr<platform::TlsContext> context, platform::TlsStream stream)
      : context_(std::move(context)), stream_(std::move(stream)) {}
  uint32_t Write(const void* buf, size_t size) override {
    WireMessage frame{};
    std::memcpy(frame.data(), buf, size < frame.size() ? size : frame.size());
    return stream_.WriteAll(frame.data(), frame.size(), kRemoteIoMs);
  }
  uint32_t Read(void* buf, size_t size, size_t* bytesRead) override {
    *bytesRead = 0;
    WireMessage frame{};
    size_t got = 0;
    uint32_t rc = stream_.ReadExact(frame.data(), frame.size(), &got, -1);
    if (rc != platform::NO_ERROR) return rc;
    if (got == 0) return platform::NO_ERROR;  // the service closed
    if (got < frame.size()) return platform::ERROR_BROKEN_PIPE;
    *bytesRead = size < got ? size : got;
    std::memcpy(buf, frame.data(), *bytesRead);
    return platform::NO_ERROR;
  }
  uint32_t ResetBuffer() override { return stream_.Drain(kRemoteIoMs); }

 private:
  std::shared_ptr<platform::TlsContext> context_;
  platform::TlsStream stream_;
};

// The client context is made once per set of files and kept: the console
// opens a connection for every request, and reading the certificates
// again each time would cost more than the handshake. A file changed
// under the same name is read again (its modification time is part of the
// key).
std::mutex gContextLock;
std::string gContextKey;                         // guarded by gContextLock
std::shared_ptr<platform::TlsContext> gContext;  // guarded by gContextLock

std::string FileStamp(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return path + "|-";
  return path + "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_mode);
}

uint32_t ClientContext(const RemoteClientFiles& files, std::shared_ptr<platform::TlsContext>* out,
                       std::string* why) {
  const std::string key =
      FileStamp(files.certificate) + "\n" + FileStamp(files.key) + "\n" + FileStamp(files.ca);
  std::lock_guard<std::mutex> lock(gContextLock);
  if (gContext && gContextKey == key) {
    *out = gContext;
    return platform::NO_ERROR;
  }
  std::unique_ptr<platform::TlsContext> made;
  const uint32_t rc =
      platform::TlsContext::MakeClient({files.certificate, files.key, files.ca, {}}, &made, why);
  if (rc != platform::NO_ERROR) return rc;
  gContext = std::move(made);
  gContextKey = key;
  *out = gContext;
  return platform::NO_ERROR;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string UserConfigDir() {
  const std::string xdg = FromEnv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/gravelock";
  return FromEnv("HOME") + "/.config/gravelock";
}

uint32_t OpenRemote(const PipeTarget& target, std::unique_ptr<Connection>* out,
                    std::string* problem) {
  std::string host;
  uint16_t port = 0;
  if (!SplitRemoteHost(target.host, &host, &port)) return platform::ERROR_BAD_NETPATH;
  // The network side serves the management pipe only.
  if (!platform::EqualsIgnoringAsciiCase(target.pipeName, kPipeName)) {
    return platform::ERROR_PATH_NOT_FOUND;
  }
  if (!platform::HostResolves(host)) return platform::ERROR_BAD_NETPATH;
  const RemoteClientFiles files = FindRemoteClientFiles();
  std::shared_ptr<platform::TlsContext> context;
  std::string why;
  uint32_t rc = ClientContext(files, &context, &why);
  if (rc != platform::NO_ERROR) {
    if (problem != nullptr) *problem = "Network transport: " + why;
    return platform::ERROR_ACCESS_DENIED;
  }
  platform::TlsStream stream;
  rc = stream.Dial(*context, host, port, kRemoteOpenMs);
  // A service that cuts the handshake, or does not finish it, turned this
  // client away: it has all the connections it takes at the moment.
  if (rc == platform::ERROR_BROKEN_PIPE || rc == platform::ERROR_TIMEOUT) {
    return platform::ERROR_PIPE_BUSY;
  }
  if (rc == platform::ERROR_ACCESS_DENIED && problem != nullptr) {
    *problem = "Network transport: the certificate of " + host + " is not one the CA " + files.ca +
               " issued for that name";
  }
  if (rc != platform::NO_ERROR) return rc;
  uint8_t greeting = platform::kGreetingBusy;
  size_t got = 0;
  rc = stream.ReadExact(&greeting, 1, &got, kRemoteOpenMs);
  if (rc != platform::NO_ERROR || got != 1 || greeting != platform::kGreetingConnected) {
    return platform::ERROR_PIPE_BUSY;
  }
  *out = std::make_unique<RemoteConnection>(std::move(context), std::move(stream));
  return platform::NO_ERROR;
}

// A remote wait that found the instance free keeps the connection here
// for the open that follows, as the local wait leaves the pipe free.
std::mutex gParkedLock;
std::unique_ptr<Connection> gParked;  // guarded by gParkedLock
std::string gParkedHost;              // guarded by gParkedLock
std::chrono::steady_clock::time_point gParkedAt;

constexpr auto kParkedFor = std::chrono::seconds(5);
constexpr auto kRemoteWaitPause = std::chrono::milliseconds(50);

// A local pipe name maps onto a path under the pipe directory; a component
// that is empty, "." or "..", or a '/', would lead somewhere else.
bool StaysInPipeDirectory(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  name.remove_prefix(kLocalPrefix.size());
  while (true) {
    const size_t end = name.find('\\');
    const std::string_view part = name.substr(0, end);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    name.remove_prefix(end + 1);
  }
}

}  // namespace

RemoteClientFiles FindRemoteClientFiles() {
  RemoteClientFiles f;
  const std::string dir = UserConfigDir();
  f.certificate = FromEnv("GRAVELOCK_CLIENT_CERT");
  f.key = FromEnv("GRAVELOCK_CLIENT_KEY");
  if (f.certificate.empty() && FileExists(dir + "/client.crt")) f.certificate = dir + "/client.crt";
  if (f.key.empty() && FileExists(dir + "/client.key")) f.key = dir + "/client.key";
  f.ca = FromEnv("GRAVELOCK_CLIENT_CA");
  if (f.ca.empty()) f.ca = FileExists(dir + "/ca.crt") ? dir + "/ca.crt" : "/etc/gravelock/ca.crt";
  return f;
}

bool SplitRemoteHost(const std::string& text, std::string* host, uint16_t* port) {
  *port = platform::kDefaultRemotePort;
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
      if (portText.empty()) return false;
    }
  } else if (const size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    *host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (portText.empty()) return false;
  } else {
    *host = text;  // a name, or an IPv6 address without a port
  }
  if (host->empty()) return false;
  if (!portText.empty()) {
    if (portText.size() > 5) return false;
    uint32_t value = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
  }
  return true;
}

uint32_t ResolvePipeName(const std::string& name, PipeTarget* target, std::string* problem) {
  std::string why;
  if (problem == nullptr) problem = &why;
  problem->clear();
  std::string_view rest = name;
  if (StartsWith(rest, kUncPrefix)) {
    rest.remove_prefix(kUncPrefix.size());
    size_t slash = rest.find('\\');
    std::string_view host = rest.substr(0, slash);
    std::string_view pipeName = slash == std::string_view::npos ? "" : rest.substr(slash);
    if (!platform::EqualsIgnoringAsciiCase(host, platform::ComputerName())) {
      target->kind = PipeTarget::Kind::kRemote;
      target->path.clear();
      target->host = std::string(host);
      target->pipeName = std::string(pipeName);
      return platform::NO_ERROR;
    }
    // This computer's own name: the rest is a local pipe name.
    rest = pipeName;
  }
  if (!StartsWith(rest, kLocalPrefix) || !StaysInPipeDirectory(rest)) {
    return platform::ERROR_PATH_NOT_FOUND;
  }
  std::string dir;
  if (platform::TrustedClientPipeDir(&dir, problem) != platform::NO_ERROR) {
    return platform::ERROR_ACCESS_DENIED;
  }
  target->kind = PipeTarget::Kind::kLocal;
  target->path = platform::Os2NameToPath(dir, std::string(rest).c_str());
  target->host.clear();
  target->pipeName.clear();
  return platform::NO_ERROR;
}

namespace {

// The system account the packaged service runs the embedded domain as;
// only root can make it, so a pipe it serves is the service's.
constexpr char kServiceAccount[] = "gravelock";

bool IsServiceAccount(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  return getpwnam_r(kServiceAccount, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
         pw.pw_uid == uid;
}

}  // namespace

uint32_t OpenTransport(const PipeTarget& target, std::unique_ptr<Connection>* out,
                       std::string* problem) {
  if (problem != nullptr) problem->clear();
  switch (target.kind) {
    case PipeTarget::Kind::kLocal: {
      platform::PipeEnd end;
      uint32_t rc = platform::PipeOpen(target.path, &end);
      if (rc != platform::NO_ERROR) return rc;
      // Only root, this user or the service's own account can be the
      // service a client talks to; the kernel names the process that
      // listens on the socket.
      uint32_t uid = 0;
      rc = end.PeerUid(&uid);
      if (rc != platform::NO_ERROR || (uid != 0 && uid != geteuid() && !IsServiceAccount(uid))) {
        if (problem != nullptr) {
          *problem = rc != platform::NO_ERROR
                         ? "The owner of the pipe cannot be established: not used"
                         : "The pipe is served by uid " + std::to_string(uid) +
                               ", neither root nor you: not used";
        }
        return platform::ERROR_ACCESS_DENIED;
      }
      *out = std::make_unique<LocalConnection>(std::move(end));
      return platform::NO_ERROR;
    }
    case PipeTarget::Kind::kRemote: {
      {
        std::lock_guard<std::mutex> lock(gParkedLock);
        if (gParked && gParkedHost == target.host &&
            std::chrono::steady_clock::now() - gParkedAt < kParkedFor) {
          *out = std::move(gParked);
          return platform::NO_ERROR;
        }
        gParked.reset();
      }
      return OpenRemote(target, out, problem);
    }
  }
  return platform::ERROR_BAD_NETPATH;
}

uint32_t WaitTransport(const PipeTarget& target, uint32_t timeoutMs) {
  switch (target.kind) {
    case PipeTarget::Kind::kLocal:
      return platform::PipeWait(target.path, timeoutMs);
    case PipeTarget::Kind::kRemote: {
      // No lock file to look at across the network: the wait tries the
      // open itself and keeps what it gets.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
        std::unique_ptr<Connection> connection;
        const uint32_t rc = OpenRemote(target, &connection, nullptr);
        if (rc == platform::NO_ERROR) {
          std::lock_guard<std::mutex> lock(gParkedLock);
          gParked = std::move(connection);
          gParkedHost = target.host;
          gParkedAt = std::chrono::steady_clock::now();
          return platform::NO_ERROR;
        }
        if (rc != platform::ERROR_PIPE_BUSY) return rc;
        if (std::chrono::steady_clock::now() + kRemoteWaitPause >= end) return rc;
        std::this_thread::sleep_for(kRemoteWaitPause);
      }
    }
  }
  return platform::ERROR_BAD_NETPATH;
}

uint32_t OpenManagementPipe(const std::string& name, OpenRetry retry, ManagementPipe* pipe,
                            std::string* problem, const std::atomic<bool>* stop) {
  pipe->Close();
  std::string why;
  if (problem == nullptr) problem = &why;
  PipeTarget target;
  uint32_t rc = ResolvePipeName(name, &target, problem);
  if (rc != platform::NO_ERROR) return rc;

  std::unique_ptr<Connection> connection;
  rc = OpenTransport(target, &connection, problem);
  // A pipe that is not trusted is not waited for.
  if (rc != platform::NO_ERROR && problem->empty() && retry == OpenRetry::kConsole) {
    for (int i = 0; i < kConsoleOpenWaits; ++i) {
      if (stop != nullptr && stop->load()) return platform::ERROR_INTERRUPT;
      rc = WaitTransport(target, kConsoleWaitMs);
      if (rc == platform::NO_ERROR) {
        // Another client may take the instance between the wait and this
        // open; its result is final either way.
        rc = OpenTransport(target, &connection, problem);
        break;
      }
    }
  }
  if (rc != platform::NO_ERROR) return rc;
  pipe->Attach(std::move(connection));
  return platform::NO_ERROR;
}

uint32_t SetMessageMode(ManagementPipe* pipe) {
  return pipe->open() ? platform::NO_ERROR : platform::ERROR_INVALID_HANDLE;
}

uint32_t SendManagementMessage(ManagementPipe* pipe, const ManagementMessage& message,
                               bool waitUntilRead) {
  if (!pipe->open()) return platform::ERROR_INVALID_HANDLE;
  if (pipe->unconfirmed()) {
    // The last message got no answer: wait for the service to read it.
    pipe->set_unconfirmed(false);
    if (uint32_t rc = pipe->connection()->ResetBuffer(); rc != platform::NO_ERROR) return rc;
  }
  WireMessage wire;
  Encode(message, &wire);
  uint32_t rc = pipe->connection()->Write(wire.data(), wire.size());
  if (rc == platform::NO_ERROR && waitUntilRead) pipe->set_unconfirmed(true);
  return rc;
}

uint32_t ReceiveManagementMessage(ManagementPipe* pipe, ManagementMessage* message,
                                  size_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (!pipe->open()) return platform::ERROR_INVALID_HANDLE;
  WireMessage wire{};
  size_t got = 0;
  uint32_t rc = pipe->connection()->Read(wire.data(), wire.size(), &got);
  if (rc != platform::NO_ERROR) return rc;
  // Whatever the service sends comes after it read what this end sent.
  pipe->set_unconfirmed(false);
  Decode(wire.data(), got, message);
  if (bytesRead) *bytesRead = got;
  return platform::NO_ERROR;
}

void CloseManagementPipe(ManagementPipe* pipe) { pipe->Close(); }

}  // namespace gravelock::protocol
