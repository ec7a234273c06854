// The figures in the Prometheus text format: every counter and gauge from
// the service's own records, histograms that add up, the lock latency from
// the failure at the limit, no name of an account or computer anywhere,
// and text that promtool accepts.
#include "service/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using testing::MonitorHarness;

bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

// promtool's verdict on text: its exit code, and what it said.
int Promtool(const std::string& text, std::string* said) {
  platform::TempDir dir;
  const std::string path = dir.Join("gravelock.prom");
  std::ofstream(path) << text;
  const platform::ProgramResult r =
      platform::RunProgram("/bin/sh", {"-c", "promtool check metrics < " + path + " 2>&1"}, {});
  *said = r.out;
  return r.exitCode;
}

TEST(Metrics, EveryFigureHasItsLineAndHistogramsAddUp) {
  Metrics m;
  m.passSeconds.Observe(0.002);
  m.passSeconds.Observe(0.2);
  m.passSeconds.Observe(3);
  m.passFailures = 2;
  MetricsFigures f;
  f.counters = ServiceCounters{1700000000, 11, 12, 13, 14, 15, 16, 17, 18, 1};
  f.watched = 4;
  f.fastCheck = 1;
  f.metrics = &m;
  const std::string text = FormatMetrics(f);
  for (const char* line : {
           "gravelock_accounts_tracked_total 11",
           "gravelock_cleared_by_reset_total 12",
           "gravelock_forgive_timeouts_total 13",
           "gravelock_cleared_by_logon_total 14",
           "gravelock_cleared_externally_total 15",
           "gravelock_valid_logons_total 16",
           "gravelock_password_failures_total 17",
           "gravelock_accounts_disabled_total 18",
           "gravelock_disabled_accounts 1",
           "gravelock_watched_accounts 4",
           "gravelock_fast_check 1",
           "gravelock_counters_start_time_seconds 1700000000",
           "gravelock_audit_pass_failures_total 2",
           "# TYPE gravelock_password_failures_total counter",
           "# TYPE gravelock_watched_accounts gauge",
           "# TYPE gravelock_audit_pass_duration_seconds histogram",
           // Cumulative buckets: 0.002 is in every bucket from 0.005 up,
           // 0.2 from 0.5, 3 only in +Inf.
           "gravelock_audit_pass_duration_seconds_bucket{le=\"0.001\"} 0",
           "gravelock_audit_pass_duration_seconds_bucket{le=\"0.005\"} 1",
           "gravelock_audit_pass_duration_seconds_bucket{le=\"0.1\"} 1",
           "gravelock_audit_pass_duration_seconds_bucket{le=\"0.5\"} 2",
           "gravelock_audit_pass_duration_seconds_bucket{le=\"1\"} 2",
           "gravelock_audit_pass_duration_seconds_bucket{le=\"+Inf\"} 3",
           "gravelock_audit_pass_duration_seconds_count 3",
           "gravelock_audit_pass_duration_seconds_sum 3.202",
           "gravelock_lock_latency_seconds_count 0",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  // A backend without the figure has no line for it; one with it has.
  EXPECT_EQ(text.find("gravelock_invalid_name_failures_total"), std::string::npos);
  f.invalidNameFailures = 10300;
  EXPECT_TRUE(Has(FormatMetrics(f), "gravelock_invalid_name_failures_total 10300"));
  // The module socket's figures only when it runs.
  EXPECT_EQ(text.find("gravelock_pam_"), std::string::npos);
  f.module = ModuleFigures{21, 22, 23, 24, 2, 25, 26, 27, 28, 3};
  const std::string withModule = FormatMetrics(f);
  for (const char* line :
       {"gravelock_pam_refused_locked_total 21", "gravelock_pam_refused_blocked_total 22",
        "gravelock_pam_fail_opens_total 23", "gravelock_pam_sources_blocked_total 24",
        "gravelock_pam_blocked_sources 2", "gravelock_pam_peers_refused_total 25",
        "gravelock_pam_bad_requests_total 26", "gravelock_pam_familiar_sources 27",
        "gravelock_pam_refused_unfamiliar_total 28",
        "gravelock_pam_unfamiliar_locked_accounts 3"}) {
    EXPECT_TRUE(Has(withModule, line)) << line << "\n" << withModule;
  }
  std::string said;
  EXPECT_EQ(Promtool(withModule, &said), 0) << said;
}

// A monitor's own story: three failures from two sources, one account
// disabled four seconds after its failure at the limit was written.
TEST(Metrics, AMonitorsFiguresComeFromItsPassesAndNameNobody) {
  MonitorHarness h({"/E=3"});
  h.lan.AddUser("bob");
  const uint32_t now = h.clock.Now();
  ASSERT_TRUE(h.lan.AppendAudit(now - 9, lanserver::AE_BADPW, "bob", "WKS07"));
  ASSERT_TRUE(h.lan.AppendAudit(now - 6, lanserver::AE_BADPW, "carol", "WKS08"));
  ASSERT_TRUE(h.lan.AppendAudit(now - 5, lanserver::AE_BADPW, "bob", "WKS07"));
  ASSERT_TRUE(h.lan.AppendAudit(now - 4, lanserver::AE_BADPW, "bob", "WKS07"));
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  ASSERT_TRUE(h.lan.IsDisabled("bob"));
  const std::string text = h.monitor->MetricsText();
  for (const char* line : {
           "gravelock_password_failures_total 4",
           "gravelock_accounts_disabled_total 1",
           "gravelock_disabled_accounts 1",
           "gravelock_watched_accounts 2",
           "gravelock_lock_latency_seconds_bucket{le=\"2\"} 0",
           "gravelock_lock_latency_seconds_bucket{le=\"5\"} 1",
           "gravelock_lock_latency_seconds_count 1",
           "gravelock_lock_latency_seconds_sum 4",
           "gravelock_audit_pass_duration_seconds_count 1",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  for (const char* name : {"bob", "carol", "WKS07", "WKS08"}) {
    EXPECT_EQ(text.find(name), std::string::npos) << name;
  }
  std::string said;
  EXPECT_EQ(Promtool(text, &said), 0) << said;
}

// The file is written after a pass, not at every wake-up, and only when
// the figures changed.
TEST(Metrics, TheFileIsWrittenAfterAPassWhenTheFiguresChanged) {
  MonitorHarness h;
  StateWriter writer(h.dir + "/gravelock.prom", 0644);
  h.monitor->SetMetricsWriter(&writer);
  h.Fail("bob");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCommandUserValue), LoopOutcome::kContinue);
  EXPECT_EQ(writer.Flush(), 0u);
  EXPECT_EQ(writer.writes(), 0u);
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  EXPECT_EQ(writer.Flush(), 0u);
  EXPECT_EQ(writer.writes(), 1u);
  EXPECT_TRUE(
      Has(platform::ReadAll(h.dir + "/gravelock.prom"), "gravelock_password_failures_total 1"));
  struct stat st;
  ASSERT_EQ(stat((h.dir + "/gravelock.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  h.monitor->SetMetricsWriter(nullptr);
}

}  // namespace
}  // namespace gravelock::service
