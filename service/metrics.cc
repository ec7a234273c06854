// The figures as Prometheus text (see metrics.h).
#include "service/metrics.h"

#include <cstdio>

namespace gravelock::service {
namespace {

using Type = MetricFamilyData::Type;

// Builds a counter or gauge family; buckets, count and sum keep their zero defaults. Only the
// pointers name and help are stored, so both texts must outlive the family. The callers here pass
// string literals, which last as long as the code that holds them.
MetricFamilyData One(const char* name, Type type, const char* help, double value) {
  MetricFamilyData f;
  f.name = name;
  f.help = help;
  f.type = type;
  f.value = value;
  return f;
}

// Copies a histogram's present state into a family, so later calls of Observe do not change it. N
// is taken from the argument, which lets histograms with another number of bounds use the same
// code.
template <size_t N>
MetricFamilyData HistogramFamily(const char* name, const char* help, const Histogram<N>& h) {
  MetricFamilyData f;
  f.name = name;
  f.help = help;
  f.type = Type::kHistogram;
  // Observe has already made the counts cumulative, so adding them up here would count twice.
  // Observations of 0.002, 0.2 and 3 in passSeconds give 0, 1, 1, 1, 1, 2, 2 with a count of 3.
  for (size_t i = 0; i < N; ++i) f.buckets.emplace_back(h.upper[i], h.buckets[i]);
  f.count = h.count;
  f.sum = h.sum;
  return f;
}

// Appends one sample line. The labels must come with their braces, or be empty, because nothing is
// put around them here.
void Sample(std::string* out, const char* name, const char* suffix, const char* labels,
            double value) {
  char text[64];
  // 17 significant digits bring any double back exactly, and whole numbers of up to 17 digits
  // print without an exponent: the start time reads 1700000000, where plain %g would give 1.7e+09.
  // The longest finite result is 24 characters, well within the buffer.
  std::snprintf(text, sizeof text, "%.17g", value);
  *out += name;
  *out += suffix;
  *out += labels;
  *out += ' ';
  *out += text;
  *out += '\n';
}

const char* TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can report a new type left out above.
  return "untyped";
}

using Families = std::vector<MetricFamilyData>;

// The service's own counters and gauges.
void AddServiceFamilies(const MetricsFigures& f, Families* out) {
  const ServiceCounters& c = f.counters;
  // The value is 32 bits wide and the table is filled with braces, so widening a counter to 64
  // bits becomes a narrowing that the compiler reports.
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
  for (const Counter& k : counters) out->push_back(One(k.name, Type::kCounter, k.help, k.value));
  out->push_back(One("gravelock_counters_start_time_seconds", Type::kGauge,
                     "When the counters started counting (Unix time).", c.startTime));
  out->push_back(One("gravelock_watched_accounts", Type::kGauge, "Accounts with a failure record.",
                     f.watched));
  // A gauge because it falls when accounts are released, unlike totalDisabled above, which adds
  // up.
  out->push_back(One("gravelock_disabled_accounts", Type::kGauge,
                     "Accounts the service holds disabled.", c.currentlyDisabled));
  out->push_back(One("gravelock_fast_check", Type::kGauge,
                     "1 while the fast check period runs, else 0.", f.fastCheck));
}

// Called only when the figures hold a NotifyFigures, so without one these three families are
// absent instead of reading 0.
void AddNotifyFamilies(const NotifyFigures& n, Families* out) {
  out->push_back(One("gravelock_notify_runs_total", Type::kCounter,
                     "Runs of the notification program that ended with exit code 0.",
                     static_cast<double>(n.runs)));
  out->push_back(One("gravelock_notify_failures_total", Type::kCounter,
                     "Runs of the notification program that failed, were killed or did not start.",
                     static_cast<double>(n.failed)));
  out->push_back(One("gravelock_notify_dropped_total", Type::kCounter,
                     "Account events dropped because the notification queue was full.",
                     static_cast<double>(n.dropped)));
}

// The PAM module socket's figures.
void AddModuleFamilies(const ModuleFigures& m, Families* out) {
  // Like Counter above but with 64-bit values, as ModuleFigures keeps them.
  struct Figure {
    const char* name;
    uint64_t value;
    const char* help;
  };
  const Figure module[] = {
      {"gravelock_pam_refused_locked_total", m.refusedWhileLocked,
       "Tries the PAM module refused before the password check: the account locked."},
      {"gravelock_pam_refused_blocked_total", m.refusedWhileBlocked,
       "Tries the PAM module refused before the password check: the source blocked."},
      {"gravelock_pam_fail_opens_total", m.failOpens,
       "Logins that went on without the service's answer (fail=open)."},
      {"gravelock_pam_sources_blocked_total", m.sourcesBlocked,
       "Sources blocked for failing for too many names."},
      {"gravelock_pam_peers_refused_total", m.peersRefused,
       "Connections to the module socket of another user than root."},
      {"gravelock_pam_bad_requests_total", m.badRequests,
       "Frames on the module socket that were not understood."},
      {"gravelock_pam_refused_unfamiliar_total", m.refusedUnfamiliar,
       "Tries the PAM module refused before the password check: the account locked for "
       "unfamiliar sources and the source not familiar to it."},
  };
  for (const Figure& k : module) {
    // A double holds whole numbers exactly up to 2^53 (9007199254740992); beyond that the figure
    // is rounded.
    out->push_back(One(k.name, Type::kCounter, k.help, static_cast<double>(k.value)));
  }
  // Not to be confused with sourcesBlocked in the table: that one counts blocks made and only
  // grows, while this is the number in force. With 24 blocks made and 2 still standing, the lines
  // read 24 and 2.
  out->push_back(One("gravelock_pam_blocked_sources", Type::kGauge, "Sources blocked now.",
                     static_cast<double>(m.blockedSources)));
  out->push_back(One("gravelock_pam_familiar_sources", Type::kGauge,
                     "Sources kept as familiar to the accounts that logged on from them.",
                     static_cast<double>(m.familiarSources)));
  out->push_back(One("gravelock_pam_unfamiliar_locked_accounts", Type::kGauge,
                     "Accounts locked for unfamiliar sources now (lock_scope = unfamiliar).",
                     static_cast<double>(m.unfamiliarLocked)));
}

// The audit passes' figures.
void AddPassFamilies(const Metrics& m, Families* out) {
  out->push_back(One("gravelock_audit_pass_failures_total", Type::kCounter,
                     "Audit passes whose trail could not be read.",
                     static_cast<double>(m.passFailures)));
  // Both histograms are given out even before anything was observed, with every bucket and the
  // count at 0.
  out->push_back(HistogramFamily("gravelock_audit_pass_duration_seconds",
                                 "How long an audit pass took.", m.passSeconds));
  out->push_back(HistogramFamily("gravelock_lock_latency_seconds",
                                 "From the failure at the limit to its account disabled.",
                                 m.lockLatencySeconds));
}

}  // namespace

// Service families come first and are always there; the others follow only when their figures are
// set. The numbers are copied and the texts are literals, so the result can be published and read
// after f and its Metrics have changed or gone.
std::vector<MetricFamilyData> MetricsFamilies(const MetricsFigures& f) {
  Families out;
  AddServiceFamilies(f, &out);
  // Tests whether the backend counts these at all, not whether the count is above zero: a held 0
  // still gets its line.
  if (f.invalidNameFailures) {
    out.push_back(One("gravelock_invalid_name_failures_total", Type::kCounter,
                      "Failures for names that are no account of this computer.",
                      static_cast<double>(*f.invalidNameFailures)));
  }
  if (f.notify) AddNotifyFamilies(*f.notify, &out);
  if (f.module) AddModuleFamilies(*f.module, &out);
  if (f.metrics != nullptr) AddPassFamilies(*f.metrics, &out);
  return out;
}

std::string FormatMetrics(const MetricsFigures& figures) {
  std::string out;
  // Only a starting size to save reallocations; the string grows past it when needed.
  out.reserve(4096);
  for (const MetricFamilyData& f : MetricsFamilies(figures)) {
    // The help text goes out without escaping, so it must contain no line break or backslash. The
    // leading std::string makes the whole chain string concatenation, since two C strings cannot
    // be added.
    out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " +
           TypeName(f.type) + "\n";
    if (f.type != Type::kHistogram) {
      Sample(&out, f.name, "", "", f.value);
      continue;
    }
    for (const auto& [upper, count] : f.buckets) {
      char label[48];
      // Six significant digits keep the bounds short: 0.1 stays 0.1, where the format in Sample
      // would give 0.10000000000000001. Bounds that differ only after the sixth digit would get
      // the same label.
      std::snprintf(label, sizeof label, "{le=\"%g\"}", upper);
      Sample(&out, f.name, "_bucket", label, static_cast<double>(count));
    }
    // The format requires this last bucket, and it must equal the count. A pass of 3 seconds lies
    // above the highest bound, 1, and so shows up in this bucket alone.
    Sample(&out, f.name, "_bucket", "{le=\"+Inf\"}", static_cast<double>(f.count));
    Sample(&out, f.name, "_sum", "", f.sum);
    Sample(&out, f.name, "_count", "", static_cast<double>(f.count));
  }
  return out;
}

}  // namespace gravelock::service
