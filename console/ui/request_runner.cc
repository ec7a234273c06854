// Requests on a worker thread under a local event loop.
#include "console/ui/request_runner.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <thread>

#include "console/console_state.h"

namespace gravelock::console {
namespace {

int running = 0;  // window thread only

}  // namespace

bool RequestRunning() { return running > 0; }

uint32_t RunRequest(ConsoleState& state, const std::function<uint32_t()>& request) {
  (void)state;
  QEventLoop loop;
  std::atomic<bool> done{false};
  uint32_t code = 0;
  ++running;
  std::thread worker([&] {
    code = request();
    done = true;
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // The quit may be queued before exec starts; done covers that.
  while (!done.load()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  --running;
  return code;
}

}  // namespace gravelock::console
