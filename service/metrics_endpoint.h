// The figures over HTTP (settings metrics_listen): prometheus-cpp's
// exposer serves /metrics on a loopback address, from what the main thread
// last published on a MetricsBoard. Its own threads; nothing here waits
// for the main thread.
//
// The exposer and prometheus-cpp's libraries (its HTTP server among them)
// live in a module of their own, libgrvkmetrics.so, loaded by the first
// Start, so a service without metrics_listen never maps them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/metrics.h"

namespace gravelock::service {

class MetricsEndpoint {
 public:
  virtual ~MetricsEndpoint() = default;  // its threads end first
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // listen: "127.0.0.1:PORT" or "[::1]:PORT" (port 0: any free). 0 with
  // *out serving; 1 with *problem when it cannot listen there;
  // kMetricsModuleMissing with the loader's reason when the module cannot
  // be loaded.
  [[nodiscard]] static uint32_t Start(const std::string& listen, MetricsBoard& board,
                                      std::unique_ptr<MetricsEndpoint>* out, std::string* problem);

  // The port it listens on.
  virtual int port() const = 0;

 protected:
  MetricsEndpoint() = default;
};

// What Start returns when the module cannot be loaded (or lacks its
// entry).
constexpr uint32_t kMetricsModuleMissing = 126;  // ERROR_MOD_NOT_FOUND

// The module's entry, by name: Start's contract, with the module's own
// endpoint.
constexpr const char kMetricsStartEntry[] = "GrvkStartMetricsEndpoint";
using MetricsStartProc = uint32_t (*)(const std::string& listen, MetricsBoard& board,
                                      std::unique_ptr<MetricsEndpoint>* out, std::string* problem);

}  // namespace gravelock::service
