// The figures over HTTP (settings metrics_listen): prometheus-cpp's
// exposer serves /metrics on a loopback address, from what the main thread
// last published on a MetricsBoard. Its own threads; nothing here waits
// for the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/metrics.h"

namespace gravelock::service {

class MetricsEndpoint {
 public:
  // listen: "127.0.0.1:PORT" or "[::1]:PORT" (port 0: any free). 0 with
  // *out serving; 1 with *problem when it cannot listen there.
  [[nodiscard]] static uint32_t Start(const std::string& listen, MetricsBoard& board,
                                      std::unique_ptr<MetricsEndpoint>* out, std::string* problem);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The port it listens on.
  int port() const;

 private:
  struct Impl;
  explicit MetricsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gravelock::service
