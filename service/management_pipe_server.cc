// The pipe thread: waits for a client, serves its connection, and goes
// back to waiting, until an accepted terminate request or Stop.
#include "service/management_pipe_server.h"

#include <chrono>

#include "platform/errors.h"
#include "platform/named_sem.h"
#include "platform/pipe.h"
#include "platform/rundir.h"
#include "service/monitor.h"
#include "service/pipe_handler.h"
#include "service/remote_endpoint.h"

namespace gravelock::service {
namespace {

// After an unexpected failure to take a client the thread tries again
// after this pause, so a lasting failure never turns into a busy loop.
constexpr uint32_t kConnectRetryMs = 10;

// The wait until the client has read everything runs in slices of this
// length, so Stop never waits for a silent client's whole idle time.
constexpr int32_t kReadWaitSliceMs = 100;

// A served connection as the request handler sees it.
class PipeChannel final : public RequestChannel {
 public:
  PipeChannel(platform::PipeEnd& end, const std::atomic<bool>& stopping)
      : end_(end), stopping_(stopping), idleMs_(platform::PipeIdleTimeoutMs()) {}
  uint32_t Write(const uint8_t* bytes, size_t size) override { return end_.Write(bytes, size); }
  uint32_t WaitUntilRead() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs_);
    for (;;) {
      end_.SetIdleTimeout(kReadWaitSliceMs);
      uint32_t rc = end_.ResetBuffer();
      end_.SetIdleTimeout(idleMs_);
      if (rc != platform::ERROR_TIMEOUT || stopping_.load() ||
          std::chrono::steady_clock::now() >= deadline) {
        return rc;
      }
    }
  }
  uint32_t Read(uint8_t* buf, size_t size, size_t* bytesRead, bool* truncated) override {
    return end_.Read(buf, size, bytesRead, truncated);
  }
  uint32_t PeerUserName(std::string* name) override {
    // A connection relayed from the network: the account its client
    // certificate names, and none without a trusted one.
    if (end_.relayed()) {
      if (end_.relayedAccount().empty()) return platform::ERROR_ACCESS_DENIED;
      *name = end_.relayedAccount();
      return platform::NO_ERROR;
    }
    uint32_t uid = 0;
    uint32_t rc = end_.PeerUid(&uid);
    if (rc != platform::NO_ERROR) return rc;
    return platform::UserNameOfUid(uid, name);
  }
  Actor PeerActor() override {
    Actor actor;
    if (end_.relayed()) {
      const platform::RelayedClient& client = end_.relayedClient();
      actor.via = Actor::Via::kNetwork;
      actor.user = client.account;
      actor.subject = client.subject;
      actor.address = client.address;
      return actor;
    }
    if (end_.PeerUid(&actor.uid) != platform::NO_ERROR) return actor;
    actor.via = Actor::Via::kLocalPipe;
    // No account for the uid leaves the name empty; the uid still says who.
    (void)platform::UserNameOfUid(actor.uid, &actor.user);
    return actor;
  }

 private:
  platform::PipeEnd& end_;
  const std::atomic<bool>& stopping_;
  const int32_t idleMs_;
};

}  // namespace

class StopAwarePollWait final : public PollWait {
 public:
  explicit StopAwarePollWait(ManagementPipeServer& server) : server_(server) {}
  void Sleep(uint32_t ms) override { server_.Sleep(ms); }

 private:
  ManagementPipeServer& server_;
};

ManagementPipeServer::ManagementPipeServer(Monitor& monitor)
    : monitor_(monitor), pipe_(std::make_unique<platform::PipeServer>()) {}

ManagementPipeServer::~ManagementPipeServer() { Stop(); }

uint32_t ManagementPipeServer::Start(const std::string& path) {
  uint32_t rc = pipe_->Create(path);
  if (rc != platform::NO_ERROR) {
    monitor_.log().WriteLogLinef("Start: Error %d Opening Management Pipe, No Remote Management",
                                 static_cast<int>(rc));
    return rc;
  }
  monitor_.log().WriteLogLine("Start: Management Pipe Opened");
  running_ = true;
  thread_ = std::thread([this] { PipeThread(); });
  return platform::NO_ERROR;
}

uint32_t ManagementPipeServer::StartRemote(const RemoteConfig& config) {
  if (!running_.load()) return platform::ERROR_BROKEN_PIPE;
  platform::PipeServer* pipe = pipe_.get();
  std::unique_ptr<RemoteEndpoint> remote;
  std::string problem;
  uint32_t rc = OpenRemoteEndpoint(
      [pipe](int fd, platform::RelayedClient client) { pipe->Offer(fd, std::move(client)); },
      [this](std::string line) { monitor_.PostLogLine(std::move(line)); }, &remote, &problem);
  if (rc == platform::NO_ERROR) rc = remote->Start(config, &problem);
  if (rc != platform::NO_ERROR) {
    monitor_.log().WriteLogLinef("Start: Error %d Opening Remote Management: %s",
                                 static_cast<int>(rc), problem.c_str());
    return rc;
  }
  monitor_.log().WriteLogLinef("Start: Remote Management On %s Port %u", config.address.c_str(),
                               static_cast<unsigned>(remote->port()));
  remote_ = std::move(remote);
  return platform::NO_ERROR;
}

void ManagementPipeServer::Sleep(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void ManagementPipeServer::PipeThread() {
  StopAwarePollWait wait(*this);
  for (;;) {
    platform::PipeEnd end;
    uint32_t rc = pipe_->Connect(&end);
    if (rc == platform::NO_ERROR) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          pipe_->Disconnect(&end);
          break;
        }
        served_ = &end;
      }
      PipeChannel channel(end, stopRequested_);
      HandleResult result = ServeConnection(monitor_, channel, wait);
      // Who asked for the end, while the connection can still say.
      Actor terminator;
      if (result == HandleResult::kTerminate) terminator = channel.PeerActor();
      {
        // Under the lock, so Stop never shuts down a closed (or reused) fd
        // and never closes the pipe during the disconnect.
        std::lock_guard<std::mutex> lock(mutex_);
        served_ = nullptr;
        pipe_->Disconnect(&end);
      }
      if (result == HandleResult::kTerminate) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!pipeClosed_) {
            pipe_->Close();
            pipeClosed_ = true;
          }
        }
        monitor_.RequestTerminate(std::move(terminator));
        break;
      }
      continue;
    }
    if (rc == platform::ERROR_INTERRUPT) break;
    if (rc == platform::ERROR_BROKEN_PIPE) {
      std::lock_guard<std::mutex> lock(mutex_);
      pipe_->Disconnect(&end);
      continue;
    }
    Sleep(kConnectRetryMs);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) break;
  }
  running_ = false;
}

void ManagementPipeServer::Stop() {
  // The network side first: its relays end with their sockets.
  if (remote_) remote_->Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopRequested_ = true;
    // The end stays open while served_ points at it (the thread clears it
    // under this lock before closing), so this wakes a blocked read or
    // write of the connection being served without racing its close.
    if (served_ != nullptr) served_->Shutdown();
    if (!pipeClosed_) {
      pipe_->Close();
      pipeClosed_ = true;
    }
  }
  stopCv_.notify_all();
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

std::string ServicePipePath() {
  return platform::Os2NameToPath(platform::ServiceRunDir(), protocol::kPipeName);
}

uint32_t StartPipeServer(ManagementPipeServer* server) {
  // A directory that cannot be made shows up as the creation's code.
  (void)platform::EnsureDirectory(platform::ServiceRunDir() + "/PIPE", 0755);
  (void)server->Start(ServicePipePath());
  return platform::NO_ERROR;
}

void StopPipeServer(ManagementPipeServer* server) { server->Stop(); }

}  // namespace gravelock::service
