// The figures over HTTP through prometheus-cpp (see metrics_endpoint.h).
#include "service/metrics_endpoint.h"

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <exception>
#include <vector>

namespace gravelock::service {
namespace {

// The board's families in prometheus-cpp's model.
class BoardCollectable final : public prometheus::Collectable {
 public:
  explicit BoardCollectable(MetricsBoard& board) : board_(board) {}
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
  MetricsBoard& board_;
};

}  // namespace

struct MetricsEndpoint::Impl {
  std::shared_ptr<BoardCollectable> collectable;
  std::unique_ptr<prometheus::Exposer> exposer;
};

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsEndpoint::~MetricsEndpoint() {
  // The server's threads end before the collectable goes.
  impl_->exposer.reset();
}

uint32_t MetricsEndpoint::Start(const std::string& listen, MetricsBoard& board,
                                std::unique_ptr<MetricsEndpoint>* out, std::string* problem) {
  auto impl = std::make_unique<Impl>();
  impl->collectable = std::make_shared<BoardCollectable>(board);
  // The library reports a port it cannot take with an exception; it stops
  // here and becomes a code.
  try {
    impl->exposer = std::make_unique<prometheus::Exposer>(listen, 1);
  } catch (const std::exception& e) {
    *problem = e.what();
    return 1;
  }
  impl->exposer->RegisterCollectable(impl->collectable);
  out->reset(new MetricsEndpoint(std::move(impl)));
  return 0;
}

int MetricsEndpoint::port() const {
  const std::vector<int> ports = impl_->exposer->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace gravelock::service
