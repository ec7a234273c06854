// The figures over HTTP: what the board holds is served at /metrics in a
// text promtool accepts, the newest publication wins, and a port already
// taken is a code with the reason, not an exception.
#include "service/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::service {
namespace {

std::string Fetch(int port) {
  return platform::RunProgram("/usr/bin/curl",
                              {"--silent", "--show-error", "--max-time", "10",
                               "http://127.0.0.1:" + std::to_string(port) + "/metrics"},
                              {})
      .out;
}

TEST(MetricsEndpoint, ServesTheBoardsNewestFigures) {
  MetricsBoard board;
  Metrics metrics;
  metrics.passSeconds.Observe(0.02);
  MetricsFigures f;
  f.counters.passwordFailures = 7;
  f.watched = 2;
  f.metrics = &metrics;
  board.Publish(MetricsFamilies(f));
  std::unique_ptr<MetricsEndpoint> endpoint;
  std::string problem;
  ASSERT_EQ(MetricsEndpoint::Start("127.0.0.1:0", board, &endpoint, &problem), 0u) << problem;
  ASSERT_GT(endpoint->port(), 0);
  std::string text = Fetch(endpoint->port());
  EXPECT_NE(text.find("gravelock_password_failures_total 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("gravelock_watched_accounts 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("gravelock_audit_pass_duration_seconds_bucket{le=\"0.05\"} 1\n"),
            std::string::npos)
      << text;
  platform::TempDir dir;
  std::ofstream(dir.Join("m.prom")) << text;
  const platform::ProgramResult check =
      platform::RunProgram("/bin/sh", {"-c", "promtool check metrics < " + dir.Join("m.prom")}, {});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  f.counters.passwordFailures = 8;
  board.Publish(MetricsFamilies(f));
  text = Fetch(endpoint->port());
  EXPECT_NE(text.find("gravelock_password_failures_total 8\n"), std::string::npos) << text;

  // The same port again: taken.
  std::unique_ptr<MetricsEndpoint> second;
  EXPECT_EQ(MetricsEndpoint::Start("127.0.0.1:" + std::to_string(endpoint->port()), board, &second,
                                   &problem),
            1u);
  EXPECT_FALSE(problem.empty());
  EXPECT_EQ(second, nullptr);
}

}  // namespace
}  // namespace gravelock::service
