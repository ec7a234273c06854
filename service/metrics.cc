// The figures as Prometheus text (see metrics.h).
#include "service/metrics.h"

#include <cstdio>

namespace gravelock::service {
namespace {

void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void Sample(std::string* out, const char* name, const char* suffix, const char* labels,
            double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  *out += name;
  *out += suffix;
  *out += labels;
  *out += ' ';
  *out += text;
  *out += '\n';
}

void One(std::string* out, const char* name, const char* type, const char* help, double value) {
  Family(out, name, type, help);
  Sample(out, name, "", "", value);
}

template <size_t N>
void HistogramFamily(std::string* out, const char* name, const char* help, const Histogram<N>& h) {
  Family(out, name, "histogram", help);
  for (size_t i = 0; i < N; ++i) {
    char label[48];
    std::snprintf(label, sizeof label, "{le=\"%g\"}", h.upper[i]);
    Sample(out, name, "_bucket", label, static_cast<double>(h.buckets[i]));
  }
  Sample(out, name, "_bucket", "{le=\"+Inf\"}", static_cast<double>(h.count));
  Sample(out, name, "_sum", "", h.sum);
  Sample(out, name, "_count", "", static_cast<double>(h.count));
}

}  // namespace

std::string FormatMetrics(const MetricsFigures& f) {
  std::string out;
  out.reserve(4096);
  const ServiceCounters& c = f.counters;
  struct Counter {
    const char* name;
    uint32_t value;
    const char* help;
  };
  // The service's own counters; "clear all" starts them again from 0,
  // which Prometheus takes as a counter reset.
  const Counter counters[] = {
      {"gravelock_password_failures_total", c.passwordFailures, "Bad-password failures counted."},
      {"gravelock_valid_logons_total", c.validLogons, "Valid logons seen."},
      {"gravelock_accounts_tracked_total", c.accountsTracked,
       "Accounts that got a failure record."},
      {"gravelock_accounts_disabled_total", c.totalDisabled,
       "Accounts disabled at the failure limit."},
      {"gravelock_forgive_timeouts_total", c.forgiveTimeouts,
       "Disabled accounts enabled again when their forgive time ended."},
      {"gravelock_cleared_by_logon_total", c.clearedByLogon,
       "Failure records cleared by a valid logon."},
      {"gravelock_cleared_by_reset_total", c.clearedByReset,
       "Failure records cleared by the reset time or a remote clear."},
      {"gravelock_cleared_externally_total", c.clearedExternally,
       "Disabled accounts found enabled by somebody else, or released by a clear."},
  };
  for (const Counter& k : counters) One(&out, k.name, "counter", k.help, k.value);
  One(&out, "gravelock_counters_start_time_seconds", "gauge",
      "When the counters started counting (Unix time).", c.startTime);
  One(&out, "gravelock_watched_accounts", "gauge", "Accounts with a failure record.", f.watched);
  One(&out, "gravelock_disabled_accounts", "gauge", "Accounts the service holds disabled.",
      c.currentlyDisabled);
  One(&out, "gravelock_fast_check", "gauge", "1 while the fast check period runs, else 0.",
      f.fastCheck);
  if (f.invalidNameFailures) {
    One(&out, "gravelock_invalid_name_failures_total", "counter",
        "Failures for names that are no account of this computer.",
        static_cast<double>(*f.invalidNameFailures));
  }
  if (f.notify) {
    One(&out, "gravelock_notify_runs_total", "counter",
        "Runs of the notification program that ended with exit code 0.",
        static_cast<double>(f.notify->runs));
    One(&out, "gravelock_notify_failures_total", "counter",
        "Runs of the notification program that failed, were killed or did not start.",
        static_cast<double>(f.notify->failed));
    One(&out, "gravelock_notify_dropped_total", "counter",
        "Account events dropped because the notification queue was full.",
        static_cast<double>(f.notify->dropped));
  }
  if (f.metrics != nullptr) {
    One(&out, "gravelock_audit_pass_failures_total", "counter",
        "Audit passes whose trail could not be read.",
        static_cast<double>(f.metrics->passFailures));
    HistogramFamily(&out, "gravelock_audit_pass_duration_seconds", "How long an audit pass took.",
                    f.metrics->passSeconds);
    HistogramFamily(&out, "gravelock_lock_latency_seconds",
                    "From the failure at the limit to its account disabled.",
                    f.metrics->lockLatencySeconds);
  }
  return out;
}

}  // namespace gravelock::service
