// The management pipe server: the one instance of \PIPE\GMANAGE and the
// pipe thread that serves one client connection at a time (PipeThread,
// ServeConnection in pipe_handler.h).
//
// Threads: Start and Stop are for the main thread. The pipe thread reads
// the monitor only through its pipe-thread methods and hands every change
// to the main thread (Monitor::HandOffCommand, RequestTerminate).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace gravelock::platform {
class PipeServer;
class PipeEnd;
}  // namespace gravelock::platform

namespace gravelock::service {

class Monitor;
class RemoteEndpoint;
struct RemoteConfig;

class ManagementPipeServer {
 public:
  explicit ManagementPipeServer(Monitor& monitor);
  ~ManagementPipeServer();  // Stop()
  ManagementPipeServer(const ManagementPipeServer&) = delete;
  ManagementPipeServer& operator=(const ManagementPipeServer&) = delete;

  // Creates the pipe at path and starts the pipe thread; logs "Start:
  // Management Pipe Opened", or "Start: Error %d Opening Management Pipe,
  // No Remote Management" and leaves the thread unstarted. Returns the
  // creation's code (the service runs on either way).
  uint32_t Start(const std::string& path);

  // After Start: also serves the pipe over the network (TLS) with the
  // same one instance. Logs "Start: Remote Management On %s Port %u", or
  // "Start: Error %d Opening Remote Management: <reason>" and runs on with
  // the local pipe alone. Returns the listener's code.
  uint32_t StartRemote(const RemoteConfig& config);

  // Ends the pipe thread: wakes its wait for a client, ends a connection
  // being served, closes the pipe (removing its socket file) and joins the
  // thread. Safe to call more than once and after the thread ended itself.
  void Stop();

  // tidPipe != 0: the pipe thread was started and has not ended.
  bool running() const { return running_.load(); }

 private:
  void PipeThread();
  // Waits between hand-off polls; Stop cuts the wait short.
  void Sleep(uint32_t ms);
  friend class StopAwarePollWait;

  Monitor& monitor_;
  std::unique_ptr<platform::PipeServer> pipe_;  // hPipe
  std::unique_ptr<RemoteEndpoint> remote_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};  // stopping_, readable without the lock

  std::mutex mutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;                // guarded by mutex_
  platform::PipeEnd* served_ = nullptr;  // guarded by mutex_: the connection being served
  bool pipeClosed_ = false;              // guarded by mutex_
};

// The pipe's path for the service: \PIPE\GMANAGE under ServiceRunDir().
std::string ServicePipePath();

// StartPipeServer: Start(ServicePipePath()) after making sure the
// directory exists. Always 0: a failure is logged and the service runs on
// without remote management.
uint32_t StartPipeServer(ManagementPipeServer* server);

// For ShutDown: disconnects and closes the pipe while the thread runs.
void StopPipeServer(ManagementPipeServer* server);

}  // namespace gravelock::service
