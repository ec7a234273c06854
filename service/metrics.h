// The service's figures in the Prometheus text format (version 0.0.4),
// for node_exporter's textfile collector: the counters the service keeps,
// the watched and disabled accounts, how long audit passes take, how long
// an account takes to be disabled after the failure that reached the
// limit, and the backend's figure of failures for names that are no
// account. No figure carries an account, a computer or an address, so the
// set stays small and no name leaves the host this way.
//
// Main thread only: the monitor records into Metrics and formats it after
// each pass; the file is written by a writer thread (state_file.h).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/account_event.h"
#include "service/state.h"

namespace gravelock::service {

// A histogram of fixed buckets (upper bounds in seconds).
template <size_t N>
struct Histogram {
  explicit constexpr Histogram(const std::array<double, N>& bounds) : upper(bounds) {}
  void Observe(double seconds) {
    for (size_t i = 0; i < N; ++i) {
      if (seconds <= upper[i]) ++buckets[i];
    }
    ++count;
    sum += seconds;
  }
  std::array<double, N> upper;
  std::array<uint64_t, N> buckets{};  // cumulative, as the format has them
  uint64_t count = 0;
  double sum = 0;
};

struct Metrics {
  // Audit passes, from the first read to the last entry handled.
  Histogram<7> passSeconds{{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1}};
  // From the failure at the limit (its audit time) to its account disabled.
  Histogram<7> lockLatencySeconds{{1, 2, 5, 10, 30, 60, 300}};
  uint64_t passFailures = 0;  // passes whose trail could not be read
};

// The PAM module socket's figures, when it runs.
struct ModuleFigures {
  uint64_t refusedWhileLocked = 0;   // tries refused at preauth or account: locked
  uint64_t refusedWhileBlocked = 0;  // tries refused: the source blocked
  uint64_t failOpens = 0;            // logins that went on without an answer
  uint64_t sourcesBlocked = 0;       // blocks made
  uint64_t blockedSources = 0;       // sources blocked now
  uint64_t peersRefused = 0;         // connections of another uid than 0
  uint64_t badRequests = 0;          // frames not understood
  uint64_t familiarSources = 0;      // (account, source) pairs kept as familiar
  uint64_t refusedUnfamiliar = 0;    // tries refused: locked for unfamiliar sources
  uint64_t unfamiliarLocked = 0;     // accounts locked for unfamiliar sources now
};

// What one write of the figures holds.
struct MetricsFigures {
  ServiceCounters counters;
  uint32_t watched = 0;  // records in use
  uint32_t fastCheck = 0;
  const Metrics* metrics = nullptr;
  // The backend's failures for names that are no account, when it counts
  // them (the host backend).
  std::optional<uint64_t> invalidNameFailures;
  // The notification program's runs, when one is set.
  std::optional<NotifyFigures> notify;
  std::optional<ModuleFigures> module;
};

// One family of the figures, as both the text and the HTTP endpoint
// (metrics_endpoint.h) give it out.
struct MetricFamilyData {
  enum class Type { kCounter, kGauge, kHistogram };
  const char* name = "";
  const char* help = "";
  Type type = Type::kGauge;
  double value = 0;  // counter, gauge
  // histogram: (upper bound, cumulative count) per bucket, +Inf aside.
  std::vector<std::pair<double, uint64_t>> buckets;
  uint64_t count = 0;
  double sum = 0;
};

// The families of the figures, in the order they are written.
std::vector<MetricFamilyData> MetricsFamilies(const MetricsFigures& figures);

// The text of the figures, every family with its HELP and TYPE lines.
std::string FormatMetrics(const MetricsFigures& figures);

// The newest families, for a reader on another thread (the HTTP
// endpoint): the main thread publishes after each pass.
class MetricsBoard {
 public:
  void Publish(std::vector<MetricFamilyData> families) {
    std::lock_guard<std::mutex> lock(mu_);
    families_ = std::move(families);
  }
  std::vector<MetricFamilyData> Latest() {
    std::lock_guard<std::mutex> lock(mu_);
    return families_;
  }

 private:
  std::mutex mu_;
  std::vector<MetricFamilyData> families_;  // guarded by mu_
};

}  // namespace gravelock::service
