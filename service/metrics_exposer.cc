// The figures over HTTP through prometheus-cpp (see metrics_endpoint.h):
// the entry of libgrvkmetrics.so.
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/metrics_endpoint.h"

namespace gravelock::service {
namespace {

// The board's families in prometheus-cpp's model.
class BoardCollectable final : public prometheus::Collectable {
 public:
  // Keeps a reference and no copy, so the board must outlive the collectable.
  explicit BoardCollectable(MetricsBoard& board) : board_(board) {}
  // Runs on the library's threads for each scrape. Latest returns a copy made under the board's
  // lock, so the conversion below holds no lock and a publishing main thread waits at most for
  // that copy.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    for (const MetricFamilyData& f : board_.Latest()) {
      prometheus::MetricFamily family;
      family.name = f.name;
      family.help = f.help;
      prometheus::ClientMetric metric;
      switch (f.type) {
        case MetricFamilyData::Type::kCounter:
          family.type = prometheus::MetricType::Counter;
          metric.counter.value = f.value;
          break;
        case MetricFamilyData::Type::kGauge:
          family.type = prometheus::MetricType::Gauge;
          metric.gauge.value = f.value;
          break;
        case MetricFamilyData::Type::kHistogram:
          family.type = prometheus::MetricType::Histogram;
          metric.histogram.sample_count = f.count;
          metric.histogram.sample_sum = f.sum;
          // The counts are cumulative already, as the library's model wants them. No +Inf bucket
          // is added, because its text serializer derives that one from sample_count.
          for (const auto& [upper, count] : f.buckets) {
            prometheus::ClientMetric::Bucket b;
            b.upper_bound = upper;
            b.cumulative_count = count;
            metric.histogram.bucket.push_back(b);
          }
          break;
      }
      family.metric.push_back(std::move(metric));
      out.push_back(std::move(family));
    }
    return out;
  }

 private:
  // Latest is not const, yet the const Collect may call it, since constness does not extend
  // through a reference.
  MetricsBoard& board_;
};

// The endpoint: the exposer serving one collectable over the board.
class Exposer final : public MetricsEndpoint {
 public:
  Exposer(std::shared_ptr<BoardCollectable> collectable,
          std::unique_ptr<prometheus::Exposer> exposer)
      : collectable_(std::move(collectable)), exposer_(std::move(exposer)) {
    // The library holds only a weak pointer to the collectable, so collectable_ must keep it alive
    // for /metrics to show the families.
    exposer_->RegisterCollectable(collectable_);
  }
  // The server's threads end before the collectable goes.
  ~Exposer() override { exposer_.reset(); }

  // When listen asked for port 0, this is the port the system chose; 0 means the server reports
  // none.
  int port() const override {
    const std::vector<int> ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
  }

 private:
  std::shared_ptr<BoardCollectable> collectable_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace
}  // namespace gravelock::service

// C linkage keeps the name unmangled, so that it matches kMetricsStartEntry. The loader casts the
// address it finds to MetricsStartProc, so the parameters must change in both places together.
extern "C" __attribute__((visibility("default"))) uint32_t GrvkStartMetricsEndpoint(
    const std::string& listen, gravelock::service::MetricsBoard& board,
    std::unique_ptr<gravelock::service::MetricsEndpoint>* out, std::string* problem) {
  using namespace gravelock::service;
  // Ends an endpoint still held in *out before the new one binds, and leaves *out empty on
  // failure.
  out->reset();
  auto collectable = std::make_shared<BoardCollectable>(board);
  std::unique_ptr<prometheus::Exposer> exposer;
  // The library reports a port it cannot take with an exception; it stops
  // here and becomes a code.
  try {
    // The constructor binds and starts the server; the 1 is its number of threads.
    exposer = std::make_unique<prometheus::Exposer>(listen, 1);
  } catch (const std::exception& e) {
    *problem = e.what();
    return 1;
  }
  *out = std::make_unique<Exposer>(std::move(collectable), std::move(exposer));
  return 0;
}
