// A ScriptedService behind a real management pipe (the platform's message
// socket under a run directory), so the tools' programs can be run whole
// against replies the real service could not easily be brought to give.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "tools/testing/scripted_service.h"

namespace gravelock::tools::testing {

class ScriptedPipeServer {
 public:
  ScriptedPipeServer() = default;
  ~ScriptedPipeServer() { Stop(); }
  ScriptedPipeServer(const ScriptedPipeServer&) = delete;
  ScriptedPipeServer& operator=(const ScriptedPipeServer&) = delete;

  // Creates <runDir>/PIPE/GMANAGE and serves every connection, one at a
  // time, with a fresh ScriptedService over script. 0 or an OS/2 code.
  [[nodiscard]] uint32_t Start(const std::string& runDir, const ServiceScript& script);
  // Ends the serving thread and removes the socket file.
  void Stop();

  int connections() const { return connections_.load(); }
  // Every request code received over all connections, in order.
  std::vector<uint32_t> requests() const;
  std::string authorisedName() const;

 private:
  void Serve();

  ServiceScript script_;
  platform::PipeServer server_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<uint32_t> requests_;  // guarded by mutex_
  std::string authorisedName_;      // guarded by mutex_
  bool started_ = false;
};

}  // namespace gravelock::tools::testing
