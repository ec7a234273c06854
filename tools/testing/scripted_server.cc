// The scripted service behind a real pipe (see scripted_server.h).
#include "tools/testing/scripted_server.h"

#include "platform/errors.h"
#include "platform/rundir.h"

namespace gravelock::tools::testing {

// Runs a scripted service on a background thread behind a real pipe. Start creates the pipe before
// it launches Serve, so a client can connect as soon as Start has returned 0. Serve takes one
// connection at a time, gives it a service with fresh list state, and records the request codes
// under the mutex that the accessors take too. Stop closes the pipe and then joins the thread.
uint32_t ScriptedPipeServer::Start(const std::string& runDir, const ServiceScript& script) {
  script_ = script;
  uint32_t rc = platform::EnsureDirectory(runDir + "/PIPE", 0755);
  if (rc != 0) return rc;
  rc = server_.Create(runDir + "/PIPE/GMANAGE");
  if (rc != 0) return rc;
  started_ = true;
  thread_ = std::thread([this] { Serve(); });
  return 0;
}

void ScriptedPipeServer::Stop() {
  if (!started_) return;
  // Serve returns only when Connect reports ERROR_INTERRUPT, so joining before this close would
  // wait forever.
  server_.Close();
  if (thread_.joinable()) thread_.join();
  started_ = false;
}

std::vector<uint32_t> ScriptedPipeServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string ScriptedPipeServer::authorisedName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return authorisedName_;
}

void ScriptedPipeServer::Serve() {
  for (;;) {
    platform::PipeEnd end;
    uint32_t rc = server_.Connect(&end);
    if (rc == platform::ERROR_INTERRUPT) return;
    if (rc != 0) continue;
    ++connections_;
    ScriptedService service(script_);
    for (;;) {
      protocol::WireMessage wire{};
      size_t got = 0;
      if (end.Read(wire.data(), wire.size(), &got) != 0 || got == 0) break;
      protocol::ManagementMessage request, reply;
      protocol::Decode(wire.data(), got, &request);
      const bool answered = service.Handle(request, &reply);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.code);
        if (request.code == protocol::CMD_AUTHORIZE) authorisedName_ = service.authorisedName();
      }
      // A request without an answer, such as CMD_ACK outside a list, leaves the connection open
      // for the next read.
      if (!answered) continue;
      protocol::Encode(reply, &wire);
      if (end.Write(wire.data(), wire.size()) != 0) break;
    }
    server_.Disconnect(&end);
  }
}

}  // namespace gravelock::tools::testing
