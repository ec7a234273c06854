// ConsoleState: the console's one state record, allocated once at
// start-up and handed to every window, dialog, thread and request. Qt
// objects stand where the windowing system's handles stood; the record
// itself is plain C++ so the logic that uses it is tested without a window.
//
// Threads: the window thread owns every member except those marked
// otherwise. The graph sampler reads the names through ServerNameCopy()
// and the graph settings, talks back only through client, and runs
// requests under hmtxPipe like every other caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/named_sem.h"
#include "platform/profile.h"
#include "protocol/client.h"

class QApplication;
class QMainWindow;
class QMenuBar;
class QWidget;

namespace gravelock::console {

struct DesktopSeams;
class GraphSampler;
class HelpInstance;

// Sizes of the name members, terminator included (their longest text is
// one less).
constexpr size_t kServerNameSize = 18;
constexpr size_t kDcNameSize = 18;
constexpr size_t kDomainNameSize = 16;
constexpr size_t kComputerNameSize = 16;
constexpr size_t kUserNameSize = 24;

// x, y, cx, cy of the frame (y counts down from the top of the screen,
// as the desktop's coordinates do here).
struct FramePosition {
  int32_t x = 0;
  int32_t y = 0;
  int32_t cx = 0;
  int32_t cy = 0;
  bool operator==(const FramePosition&) const = default;
};

// The named mutex "\SEM32\GRVKPIP": the system-wide name is held for the
// console's life when it could be had; requests of this console are always
// serialised by the in-process lock, so two threads never share a pipe.
struct PipeMutex {
  platform::NamedLock name;  // held: "created"
  std::mutex lock;           // taken for the whole of every request
};

// How other threads reach the client window: a message posted to it
// (WMU_GRAPH_STOPPED, WMU_GRAPH_STARTED, WMU_GRAPH_FAILED) with its first
// parameter, and a repaint. The window connects it when it is created and
// disconnects it before it goes; a post never runs while that happens, so
// a post from any thread reaches the live window or nothing.
class ClientLink {
 public:
  void Connect(std::function<void(int message, uint32_t param)> post,
               std::function<void()> invalidate) {
    std::lock_guard<std::mutex> hold(lock_);
    post_ = std::move(post);
    invalidate_ = std::move(invalidate);
  }
  void Disconnect() { Connect(nullptr, nullptr); }
  // false when no window is connected.
  bool Post(int message, uint32_t param) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!post_) return false;
    post_(message, param);
    return true;
  }
  void Invalidate() const {
    std::lock_guard<std::mutex> hold(lock_);
    if (invalidate_) invalidate_();
  }
  bool connected() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<bool>(post_);
  }

 private:
  mutable std::mutex lock_;
  std::function<void(int, uint32_t)> post_;  // guarded by lock_
  std::function<void()> invalidate_;         // guarded by lock_
};

struct ConsoleState {
  QApplication* hab = nullptr;          // the application (Qt keeps its own event queue)
  QMainWindow* hwndFrame = nullptr;     // main frame
  QWidget* hwndClient = nullptr;        // client window: the graph paints here
  QMenuBar* hwndMenu = nullptr;         // the frame's menu bar
  HelpInstance* hwndHelp = nullptr;     // null when help is unavailable
  const DesktopSeams* seams = nullptr;  // null: the real boxes, dialogs and queues
  platform::Profile hini;               // "Gravedesk.INI"
  bool profileOpen = false;

  GraphSampler* graphSampler = nullptr;  // the sampler seam (tidGraph, hevGraph)
  uint32_t graphTime = 10;               // minutes per graph interval
  uint32_t graphDivisions = 30;          // graph slots
  uint32_t savePositions = 0;
  std::atomic<int32_t> graphCommand{0};  // read by the sampler when woken
  uint32_t autoGraphOff = 0;
  std::atomic<uint32_t> graphIdle{1};

  // Last service settings read by the service settings dialog.
  uint32_t failureLimit = 0;
  uint32_t watchTime = 0;
  uint32_t resetTime = 0;
  uint32_t forgiveTime = 0;
  uint32_t noClearOnLogon = 0;
  uint32_t logValidLogons = 0;
  uint32_t noAlerts = 0;

  uint32_t readOnly = 0;  // 1: not confirmed as an administrator

  // The pipe of the request that runs now; null otherwise.
  std::atomic<protocol::ManagementPipe*> hPipe{nullptr};
  PipeMutex hmtxPipe;
  bool pipeMutexCreated = false;  // the name "\SEM32\GRVKPIP" was had
  // Set when the console is closing: a request waiting for the pipe stops
  // waiting (95) instead of sitting out its remaining waits.
  std::atomic<bool> stopWaits{false};

  // Names; serverName is guarded by namesLock (the sampler reads it).
  mutable std::mutex namesLock;
  std::string serverName;  // UNC, at most 17 characters
  std::string dcName;
  std::string domainName;
  std::string computerName;
  std::string userName;

  FramePosition position;

  // Connected by the client window; safe from any thread.
  ClientLink client;

  std::string ServerNameCopy() const {
    std::lock_guard<std::mutex> hold(namesLock);
    return serverName;
  }
  void SetServerName(const std::string& name) {
    std::lock_guard<std::mutex> hold(namesLock);
    serverName = name.substr(0, kServerNameSize - 1);
  }
};

}  // namespace gravelock::console
