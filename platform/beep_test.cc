// Beeps are recorded in GRAVELOCK_BEEP_LOG and never wait for their length.
#include "platform/beep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

TEST(Beep, AppendsFrequencyAndDurationLines) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string log = dir.Join("beeps");
  {
    std::ofstream(log) << "400 400\n";  // earlier content stays
  }
  ScopedEnv env("GRAVELOCK_BEEP_LOG", log);
  const auto start = std::chrono::steady_clock::now();
  Beep(880, 100);
  Beep(500, 5000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ReadAll(log), "400 400\n880 100\n500 5000\n");
  // A 5-second beep must not hold the caller for its duration.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(Beep, WithoutLogOrWithUnwritableLogDoesNothingHarmful) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  {
    ScopedEnv env("GRAVELOCK_BEEP_LOG", std::nullopt);
    Beep(880, 100);
  }
  // A log in a missing directory is silently skipped.
  ScopedEnv env("GRAVELOCK_BEEP_LOG", dir.Join("missing/beeps"));
  Beep(880, 100);
  EXPECT_FALSE(std::ifstream(dir.Join("missing/beeps")).good());
}

}  // namespace
}  // namespace gravelock::platform
