// Client end of the management pipe: name rules, transport selection and
// the one-message send and receive.
#include "protocol/client.h"

#include <unistd.h>

#include <string_view>

#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/named_sem.h"
#include "platform/pipe.h"
#include "platform/rundir.h"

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

uint32_t OpenTransport(const PipeTarget& target, std::unique_ptr<Connection>* out,
                       std::string* problem) {
  if (problem != nullptr) problem->clear();
  switch (target.kind) {
    case PipeTarget::Kind::kLocal: {
      platform::PipeEnd end;
      uint32_t rc = platform::PipeOpen(target.path, &end);
      if (rc != platform::NO_ERROR) return rc;
      // Only root or this user can be the service a client talks to; the
      // kernel names the process that listens on the socket.
      uint32_t uid = 0;
      rc = end.PeerUid(&uid);
      if (rc != platform::NO_ERROR || (uid != 0 && uid != geteuid())) {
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
    case PipeTarget::Kind::kRemote:
      // No network transport yet.
      return platform::ERROR_BAD_NETPATH;
  }
  return platform::ERROR_BAD_NETPATH;
}

uint32_t WaitTransport(const PipeTarget& target, uint32_t timeoutMs) {
  switch (target.kind) {
    case PipeTarget::Kind::kLocal:
      return platform::PipeWait(target.path, timeoutMs);
    case PipeTarget::Kind::kRemote:
      return platform::ERROR_BAD_NETPATH;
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
