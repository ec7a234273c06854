/*
 * Checks the settings reader from raw text to stored values. Most tests go through Load, which
 * parses a text, builds a schema over a Target and applies the entries to it. The tests then look
 * at the Target for what was stored or left alone, and at the ConfigError for the line, value and
 * reason. The last test calls ReadConfigFile on real paths, to cover the results that depend on
 * the file system.
 */
#include "platform/config_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/errors.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

// The initial values stand for a program's defaults. The tests set different ones, so a value that
// was stored can be told from one that was left alone.
struct Target {
  std::string backend = "embedded";
  std::string group = "sudo";
  bool fast = false;
  uint32_t count = 7;
  std::string dir = "/var/lib/x";
  std::vector<std::string> names = {"root"};
};

// Describes one key of each kind. The schema keeps raw pointers into *t, so *t must outlive the
// returned schema.
ConfigSchema SchemaFor(Target* t) {
  ConfigSchema s;
  s.Choice("backend", &t->backend, {"embedded", "host"})
      .Text("group", &t->group)
      .Flag("fast", &t->fast)
      .Number("count", &t->count, 1, 100)
      .Path("dir", &t->dir)
      .List("names", &t->names, [](std::string_view w) {
        // Captures nothing, which lets the lambda convert to the plain function pointer
        // ConfigCheck.
        return w.size() > 3 ? std::string("name longer than 3") : std::string();
      });
  return s;
}

// Returns the parser's code before any schema exists, so a syntax error cannot reach *t. Otherwise
// the result is that of Apply.
uint32_t Load(std::string_view text, Target* t, ConfigError* error) {
  std::vector<ConfigEntry> entries;
  uint32_t rc = ParseConfigText(text, "/etc/x.conf", &entries, error);
  if (rc != 0) return rc;
  return SchemaFor(t).Apply(entries, "/etc/x.conf", error);
}

TEST(ConfigFile, GoodFileSetsEveryKeyAndLeavesTheRest) {
  Target t;
  ConfigError error;
  ASSERT_EQ(Load("# a comment\n\n  backend = host\r\n"
                 "fast=yes\n"
                 "names = abc, de  f\n"
                 "   # indented comment\n"
                 "count = 100\n",
                 &t, &error),
            0u)
      << error.Text();
  EXPECT_EQ(t.backend, "host");
  EXPECT_TRUE(t.fast);
  // 100 is the upper limit in the schema, which shows that the range includes its ends.
  EXPECT_EQ(t.count, 100u);
  // The list from the file replaces the default "root" rather than adding to it.
  EXPECT_EQ(t.names, (std::vector<std::string>{"abc", "de", "f"}));
  EXPECT_EQ(t.group, "sudo") << "a key not in the file keeps its default";
  EXPECT_EQ(t.dir, "/var/lib/x");
}

TEST(ConfigFile, BadTextNamesTheLineAndValueAndAppliesNothing) {
  struct Case {
    const char* text;
    uint32_t line;
    const char* value;
    const char* reason;
  };
  const Case cases[] = {
      {"backend = host\nfast = maybe\n", 2, "maybe", "bad value for fast, expected yes or no"},
      {"backend = hots\n", 1, "hots", "bad value for backend, expected embedded or host"},
      {"fast = no\n\ncount = 0\n", 3, "0", "bad value for count, expected a number from 1 to 100"},
      {"count = 12x\n", 1, "12x", "bad value for count, expected a number"},
      {"count = 99999999999\n", 1, "99999999999", "bad value for count, expected a number"},
      {"dir = var/lib\n", 1, "var/lib", "bad value for dir, expected an absolute path"},
      {"names = ab, abcd\n", 1, "ab, abcd", "bad value for names, name longer than 3"},
      {"group =\n", 1, "", "bad value for group, empty value"},
      {"colour = red\n", 1, "colour", "unknown key"},
      {"backend host\n", 1, "backend host", "expected key = value"},
      {" = host\n", 1, "= host", "expected key = value"},
      {"back end = host\n", 1, "back end", "bad key name"},
      {"fast = yes\nfast = no\n", 2, "fast", "key already set on line 1"},
      {"group = a\nfast = y\x01\n", 2, "y\\x01", "bad value for fast, expected yes or no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Target t;
    ConfigError error;
    EXPECT_EQ(Load(c.text, &t, &error), ERROR_INVALID_DATA);
    EXPECT_EQ(error.path, "/etc/x.conf");
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.value, c.value);
    EXPECT_EQ(error.reason, c.reason);
    EXPECT_EQ(t.backend, "embedded") << "a bad file applied a value";
    EXPECT_FALSE(t.fast);
    EXPECT_EQ(t.group, "sudo");
  }
}

TEST(ConfigFile, ErrorTextNamesFileLineAndValue) {
  Target t;
  ConfigError error;
  ASSERT_EQ(Load("\nbackend = nope\n", &t, &error), ERROR_INVALID_DATA);
  EXPECT_EQ(error.Text(),
            "/etc/x.conf:2: bad value for backend, expected embedded or host: \"nope\"");
}

TEST(ConfigFile, LongLinesAndNulBytesAreRefusedNotCut) {
  // The eight bytes of "group = " bring the line to 4104 bytes, over the limit of 4096.
  std::string longLine = "group = " + std::string(kMaxConfigLine, 'a') + "\n";
  Target t;
  ConfigError error;
  EXPECT_EQ(Load(longLine, &t, &error), ERROR_INVALID_DATA);
  EXPECT_EQ(error.line, 1u);
  // The message shows only the first 200 bytes of the line, followed by this mark.
  EXPECT_EQ(error.value.substr(error.value.size() - 3), "...");
  // The length is given because a string built from the bare literal would end at the NUL.
  EXPECT_EQ(Load(std::string("group = a\0b\n", 12), &t, &error), ERROR_INVALID_DATA);
  EXPECT_EQ(error.reason, "line holds a NUL byte");
  EXPECT_EQ(t.group, "sudo");
}

TEST(ConfigFile, FlagWordsBothWays) {
  for (const char* yes : {"yes", "true", "on", "1"}) {
    Target t;
    ConfigError error;
    // The text has no final newline, so this also covers a last line that ends with the file.
    ASSERT_EQ(Load(std::string("fast = ") + yes, &t, &error), 0u) << yes;
    EXPECT_TRUE(t.fast) << yes;
  }
  for (const char* no : {"no", "false", "off", "0"}) {
    Target t;
    // Starts from true, as with the default of false the test would pass even if nothing were
    // stored.
    t.fast = true;
    ConfigError error;
    ASSERT_EQ(Load(std::string("fast = ") + no, &t, &error), 0u) << no;
    EXPECT_FALSE(t.fast) << no;
  }
}

TEST(ConfigFile, ReadsAFileAndTellsMissingFromUnreadable) {
  TempDir dir;
  std::vector<ConfigEntry> entries;
  ConfigError error;
  EXPECT_EQ(ReadConfigFile(dir.Join("none.conf"), &entries, &error), ERROR_FILE_NOT_FOUND);
  // Opening the directory succeeds and reading it fails, which the reader turns into the code for
  // bad data.
  EXPECT_EQ(ReadConfigFile(dir.path(), &entries, &error), ERROR_INVALID_DATA)
      << "a directory is not a settings file";
  EXPECT_EQ(error.path, dir.path());
  const std::string path = dir.Join("g.conf");
  std::ofstream(path) << "backend = host\nfast = on\n";
  ASSERT_EQ(ReadConfigFile(path, &entries, &error), 0u) << error.Text();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].key, "fast");
  EXPECT_EQ(entries[1].value, "on");
  EXPECT_EQ(entries[1].line, 2u);
}

}  // namespace
}  // namespace gravelock::platform
