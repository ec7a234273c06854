// A Monitor wired to fakes for tests: fake clock, in-memory LAN Server, a
// check timer that records its periods, real events, and an activity log
// written to a temporary file that tests read back line by line.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lanserver/testing/fake_lanserver.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/log_lines.h"
#include "platform/testing/temp_dir.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/options.h"
#include "service/testing/fake_check_timer.h"

namespace gravelock::service::testing {

// Opens through the platform, or fails with `code` while it is not 0.
class SwitchableOpener final : public LogFileOpener {
 public:
  uint32_t Open(const std::string& path, int* fd) override {
    opened.push_back(path);
    if (failWith != 0) return failWith;
    return real.Open(path, fd);
  }
  PlatformLogFileOpener real;
  uint32_t failWith = 0;
  std::vector<std::string> opened;
};

// The log reader the harness's tests use.
using platform::ReadLogMessages;

struct MonitorHarness {
  // Settings as the command line would give them (defaults applied).
  explicit MonitorHarness(std::vector<std::string> args = {}, bool openLog = true)
      : dir(tempDir.path()), log(clock, opener, -1) {
    EXPECT_TRUE(tempDir.ok());
    EXPECT_EQ(hevCheck.Create(), 0u);
    EXPECT_EQ(hevCommand.Create(), 0u);
    monitor = std::make_unique<Monitor>(clock, lan, timer, log, hevCheck, hevCommand);
    std::vector<const char*> argv{"gravemon"};
    std::string location = "/L=" + dir + "/GraveMON.LOG";
    bool hasLocation = false;
    for (const std::string& a : args) hasLocation |= a.size() > 1 && (a[1] == 'L' || a[1] == 'l');
    if (!hasLocation) argv.push_back(location.c_str());
    for (const std::string& a : args) argv.push_back(a.c_str());
    ServiceSettings s;
    EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &s), OptionsResult::kOk);
    monitor->SetSettings(s);
    monitor->StartClock();
    if (openLog) {
      EXPECT_EQ(timer.Start(s.watchPeriod), 0u);
      EXPECT_EQ(monitor->InitAuditMarker(), 0u);
      EXPECT_EQ(monitor->OpenLogFile(), 0u);
    }
  }
  ~MonitorHarness() { log.Close(); }  // before the directory goes

  std::vector<std::string> Messages() const { return ReadLogMessages(log.path()); }
  // Messages written since the previous call.
  std::vector<std::string> NewMessages() {
    std::vector<std::string> all = Messages();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return fresh;
  }

  // A password-error entry "now" in audit time (the trail's own clock).
  void Fail(const char* user, const char* computer = "WKS1") {
    ASSERT_TRUE(lan.AppendAudit(++auditTime, lanserver::AE_BADPW, user, computer));
  }
  void Logon(const char* user, const char* computer = "WKS1") {
    ASSERT_TRUE(lan.AppendAudit(++auditTime, lanserver::AE_LOGON, user, computer));
  }

  ServiceData& data() { return monitor->data(); }
  ServiceCounters& counters() { return monitor->data().counters; }
  ServiceSettings& settings() { return monitor->data().settings; }

  platform::TempDir tempDir;
  std::string dir;
  platform::FakeClock clock{1700000000};
  lanserver::FakeLanServer lan;
  FakeCheckTimer timer;
  SwitchableOpener opener;
  ActivityLog log;
  platform::EventSem hevCheck;
  platform::EventSem hevCommand;
  std::unique_ptr<Monitor> monitor;
  uint32_t auditTime = 1000;
  size_t seen = 0;
};

}  // namespace gravelock::service::testing
