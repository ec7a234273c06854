// The settings file the package installs: every key the programs know is
// there, once, commented out with its real default, and the file as
// installed sets nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lanserver/settings.h"
#include "platform/config_file.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

const std::string kShipped = std::string(GRAVELOCK_SOURCE_DIR) + "/packaging/gravelock.conf";

struct Commented {
  std::vector<std::string> keys;
  // The file with each "#key = value" line made a setting; a key whose
  // default is no value ("#key =") stays out, as absent is its default.
  std::string uncommented;
};

// Walks the shipped file line by line and sorts each line by one pattern. Keys are collected in
// file order with repeats kept, so that ListsEveryKeyOnce can detect a key listed twice.
Commented ReadCommented() {
  std::istringstream in(platform::ReadAll(kShipped));
  // The key must follow '#' directly and be followed by exactly one space and '=', so prose such
  // as "# text" does not match. The second group takes the value with its leading space: "#port =
  // 1" gives " 1", and "#port =" gives nothing.
  const std::regex setting("^#([a-z_]+) =( .*)?$");
  Commented c;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, setting)) {
      // Recorded before the value is looked at, so a key whose default is no value still counts as
      // listed.
      c.keys.push_back(m[1]);
      if (m[2].length() > 0) c.uncommented += line.substr(1) + "\n";
    } else {
      c.uncommented += line + "\n";
    }
  }
  return c;
}

// Compares field by field with a default-constructed Settings. A field added to Settings needs its
// own line here, or a wrong default in the shipped file goes unnoticed.
void ExpectDefaults(const Settings& s) {
  const Settings d;
  EXPECT_EQ(s.backend, d.backend);
  EXPECT_EQ(s.actAtOnce, d.actAtOnce);
  EXPECT_EQ(s.resume, d.resume);
  EXPECT_EQ(s.host.auditSource, d.host.auditSource);
  EXPECT_EQ(s.host.auditLog, d.host.auditLog);
  EXPECT_EQ(s.host.journalDirectory, d.host.journalDirectory);
  EXPECT_EQ(s.host.adminGroup, d.host.adminGroup);
  EXPECT_EQ(s.host.neverLock, d.host.neverLock);
  EXPECT_EQ(s.host.stateDirectory, d.host.stateDirectory);
  EXPECT_EQ(s.remote.listen, d.remote.listen);
  EXPECT_EQ(s.remote.port, d.remote.port);
  EXPECT_EQ(s.remote.certificate, d.remote.certificate);
  EXPECT_EQ(s.remote.key, d.remote.key);
  EXPECT_EQ(s.remote.clientCa, d.remote.clientCa);
}

TEST(ShippedSettingsFile, ListsEveryKeyOnce) {
  platform::ConfigSchema schema;
  Settings s;
  bool actAtOnce = false;
  bool resume = false;
  // Called only to learn the key names; the locals serve as targets and no value is applied to
  // them.
  DescribeSettings(&schema, &s, &actAtOnce, &resume);
  const std::vector<std::string> known = schema.KeyNames();
  const std::vector<std::string> listed = ReadCommented().keys;
  // A set drops repeats, so the sizes agree only when no key is listed twice. The set comparison
  // after it fails for a missing key as well as for an extra one, and ignores order.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            std::set<std::string>(known.begin(), known.end()));
}

TEST(ShippedSettingsFile, TheManualPageDescribesEveryKey) {
  platform::ConfigSchema schema;
  Settings s;
  bool actAtOnce = false;
  bool resume = false;
  DescribeSettings(&schema, &s, &actAtOnce, &resume);
  const std::vector<std::string> known = schema.KeyNames();
  std::istringstream in(
      platform::ReadAll(std::string(GRAVELOCK_SOURCE_DIR) + "/packaging/man/gravelock.conf.5"));
  // Matches the mdoc list items of the form ".It Cm key No = ..." and captures the key.
  const std::regex item("^\\.It Cm ([a-z_]+) No = .*$");
  std::set<std::string> described;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, item)) described.insert(m[1]);
  }
  EXPECT_EQ(described, std::set<std::string>(known.begin(), known.end()));
}

TEST(ShippedSettingsFile, EachCommentedValueIsTheDefault) {
  platform::TempDir dir;
  const std::string path = dir.Join("gravelock.conf");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << ReadCommented().uncommented;
  Settings s;
  std::string message;
  ASSERT_EQ(LoadSettingsFrom(path, &s, &message), 0u) << message;
  // Comparing defaults alone could not tell a file that was read from one that was passed over.
  EXPECT_TRUE(s.fromFile);
  ExpectDefaults(s);
}

TEST(ShippedSettingsFile, AsInstalledItSetsNothing) {
  Settings s;
  std::string message;
  ASSERT_EQ(LoadSettingsFrom(kShipped, &s, &message), 0u) << message;
  EXPECT_TRUE(s.fromFile);
  ExpectDefaults(s);
}

}  // namespace
}  // namespace gravelock::lanserver
