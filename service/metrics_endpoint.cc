// Loads the metrics module (metrics_endpoint.h) and starts the endpoint
// through it.
#include "service/metrics_endpoint.h"

#include <mutex>

#include "platform/module_path.h"

namespace gravelock::service {
namespace {

// The entry, or nullptr with *problem; a failure is kept, not tried again.
MetricsStartProc LoadEntry(std::string* problem) {
  static std::mutex mutex;
  static MetricsStartProc entry = nullptr;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (entry == nullptr && failure.empty()) {
    const std::string path =
        platform::ModulePathFor(platform::RunningProgramPath(), GRAVELOCK_BINARY_DIR,
                                GRAVELOCK_METRICS_MODULE, GRAVELOCK_LIBDIR);
    entry = reinterpret_cast<MetricsStartProc>(
        platform::LoadModuleEntry(path, kMetricsStartEntry, "the metrics module", &failure));
  }
  if (entry == nullptr && problem != nullptr) *problem = failure;
  return entry;
}

}  // namespace

uint32_t MetricsEndpoint::Start(const std::string& listen, MetricsBoard& board,
                                std::unique_ptr<MetricsEndpoint>* out, std::string* problem) {
  out->reset();
  const MetricsStartProc entry = LoadEntry(problem);
  if (entry == nullptr) return kMetricsModuleMissing;
  return entry(listen, board, out, problem);
}

}  // namespace gravelock::service
