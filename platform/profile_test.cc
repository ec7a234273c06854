// The profile store: Prf* query semantics, the INI text, damaged files and
// saves that fail.
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

// Drives a Profile through writes, saves and loads, and checks both what the queries give back and
// the text it produces. Tests that touch the disk work in a TempDir of their own, with WriteFile
// planting a file and ReadAll reading one back; the others stay in memory with LoadFromText and
// ToText. Data fetches a value as exact bytes, where QueryString would stop at a NUL. Each test
// builds its own Profile objects, so the tests need no order among themselves.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Asks for the size first, then fetches into a buffer of just that size; QueryData sets size to
// the count it copied, and the result is cut to that. A missing key and a value of zero bytes both
// come back as an empty vector, so a test that must tell them apart calls QuerySize itself.
std::vector<uint8_t> Data(const Profile& p, const std::string& app, const std::string& key) {
  size_t size = 0;
  if (!p.QuerySize(app, key, &size)) return {};
  std::vector<uint8_t> out(size);
  if (!p.QueryData(app, key, out.data(), &size)) return {};
  out.resize(size);
  return out;
}

TEST(Profile, RoundTripKeepsStringsAndBinaryExactly) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("Gravedesk.INI");
  const uint8_t position[16] = {0x32, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0x0a, 0, 0, 0};
  // Mixes the characters that mean something in the INI text with line ends, control bytes, a
  // UTF-8 letter and a trailing space. A value written without escapes, or trimmed on reading,
  // would not compare equal.
  const std::string tricky = "a\\b\nc\r\td=e[f]g;#h \x01\x7f\xc3\xa4 ";
  {
    Profile p;
    // Starts non-empty so that the check after Load shows the message was cleared, not merely left
    // alone.
    std::string message = "x";
    p.Load(path, &message);  // missing file: empty, no complaint
    EXPECT_EQ(message, "");
    p.WriteData("Gravedesk", "Position", position, sizeof position);
    p.WriteString("Gravedesk", "ServerName", "\\\\SRV");
    p.WriteString("Gravedesk", "Tricky", tricky);
    // A string that starts like the binary form has to stay a string; written out unchanged it
    // would be read back as the two bytes 0a and 0b.
    p.WriteString("Gravedesk", "LooksBinary", "hex:0a0b");
    p.WriteString("Gravedesk", "Empty", "");
    // The length is passed because the data begins with NULs; the three bytes appear on disk as
    // hex:000001.
    p.WriteData("Gravemon", "PrintQueueDriver", "\0\0\x01", 3);
    p.WriteData("Gravemon", "Nothing", nullptr, 0);
    // Both names contain the characters that end a name in the text, so names need escaping as
    // much as values do.
    p.WriteString("Odd]=App[", "Key=With;Marks", "v");
    ASSERT_EQ(p.Save(), NO_ERROR);
  }
  const std::string text = ReadAll(path);
  // Readable on disk.
  EXPECT_NE(text.find("[Gravedesk]\n"), std::string::npos) << text;
  // Backslashes are doubled once by the C++ literal and once by the file format: the value has
  // two, the file four, the literal eight.
  EXPECT_NE(text.find("ServerName=\\\\\\\\SRV\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PrintQueueDriver=hex:000001\n"), std::string::npos) << text;

  Profile q;
  std::string message = "x";
  q.Load(path, &message);
  EXPECT_EQ(message, "");
  EXPECT_EQ(Data(q, "Gravedesk", "Position"),
            std::vector<uint8_t>(position, position + sizeof position));
  EXPECT_EQ(q.QueryString("Gravedesk", "ServerName", "-"), "\\\\SRV");
  EXPECT_EQ(q.QueryString("Gravedesk", "Tricky", "-"), tricky);
  EXPECT_EQ(q.QueryString("Gravedesk", "LooksBinary", "-"), "hex:0a0b");
  EXPECT_EQ(q.QueryString("Gravedesk", "Empty", "-"), "");
  EXPECT_EQ(Data(q, "Gravemon", "PrintQueueDriver"), (std::vector<uint8_t>{0, 0, 1}));
  // The 99 shows that QuerySize really stored the 0: a key with no bytes exists, unlike a missing
  // one.
  size_t size = 99;
  EXPECT_TRUE(q.QuerySize("Gravemon", "Nothing", &size));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(q.QueryString("Odd]=App[", "Key=With;Marks", "-"), "v");
  // Loading and writing out again must give the same text, or a file would change each time it is
  // saved.
  EXPECT_EQ(q.ToText(), text);
}

TEST(Profile, QueriesFollowPmSemantics) {
  Profile p;
  p.WriteString("Gravedesk", "ServerName", "\\\\SRV");
  const uint32_t graphTime = 10;
  p.WriteData("Gravedesk", "GraphTime", &graphTime, sizeof graphTime);

  size_t size = 0;
  ASSERT_TRUE(p.QuerySize("Gravedesk", "ServerName", &size));
  EXPECT_EQ(size, 6u);  // five characters and the NUL
  char buf[18];
  std::memset(buf, 'x', sizeof buf);
  size = sizeof buf;
  ASSERT_TRUE(p.QueryData("Gravedesk", "ServerName", buf, &size));
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(buf, "\\\\SRV");
  // A short buffer gets what fits and no more.
  std::memset(buf, 'x', sizeof buf);
  size = 3;
  ASSERT_TRUE(p.QueryData("Gravedesk", "ServerName", buf, &size));
  EXPECT_EQ(size, 3u);
  // The copy took two backslashes and the S, with no NUL to end them. The fourth character is
  // still the 'x' from the memset, so nothing was written beyond the three bytes allowed.
  EXPECT_EQ(std::string(buf, 4), "\\\\Sx");

  // A one-byte buffer receives the first byte in memory of the four-byte integer, which is 10 on a
  // little-endian machine; a big-endian one would give 0.
  uint8_t low = 0xee;
  size = 1;
  ASSERT_TRUE(p.QueryData("Gravedesk", "GraphTime", &low, &size));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(low, 10);

  EXPECT_FALSE(p.QuerySize("Gravedesk", "Missing", &size));
  EXPECT_FALSE(p.QuerySize("NoApp", "ServerName", &size));
  size = 4;
  EXPECT_FALSE(p.QueryData("Gravedesk", "Missing", buf, &size));
  EXPECT_EQ(p.QueryString("Gravedesk", "Missing", "dflt"), "dflt");
  // QueryString ends at the first NUL, so these four bytes read as "ab" although all of them are
  // stored.
  const uint8_t blob[] = {'a', 'b', 0, 'c'};
  p.WriteData("Gravedesk", "Blob", blob, sizeof blob);
  EXPECT_EQ(p.QueryString("Gravedesk", "Blob", ""), "ab");

  p.DeleteKey("Gravedesk", "ServerName");
  EXPECT_FALSE(p.QuerySize("Gravedesk", "ServerName", &size));
  p.DeleteKey("Gravedesk", "ServerName");  // absent: nothing happens
  // An empty application or key name is dropped without an error, so the queries below find
  // nothing.
  p.WriteString("", "Key", "v");
  p.WriteString("App", "", "v");
  EXPECT_FALSE(p.QuerySize("", "Key", &size));
  EXPECT_FALSE(p.QuerySize("App", "", &size));
}

TEST(Profile, HandWrittenFileWithCommentsAndCrLf) {
  Profile p;
  std::string message;
  // Comment lines, the blank line and the CR before each LF do not count as damage, so the result
  // is true. A CR left on a line would spoil the hex digits and lengthen the server name.
  EXPECT_TRUE(p.LoadFromText(
      "; settings\r\n# "
      "more\r\n\r\n[Gravedesk]\r\nGraphTime=hex:0A000000\r\nServerName=\\\\\\\\SRV\r\n",
      &message))
      << message;
  EXPECT_EQ(Data(p, "Gravedesk", "GraphTime"), (std::vector<uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(p.QueryString("Gravedesk", "ServerName", ""), "\\\\SRV");
}

TEST(Profile, DamagedTextKeepsWhatCanBeReadAndSaysSo) {
  struct Case {
    const char* name;
    std::string text;
    const char* key;     // a key of [A] that must survive, or nullptr
    const char* value;   // its string value
    const char* absent;  // a key of [A] that must not be there, or nullptr
  };
  // Each text joins something unreadable or ambiguous to a good k=v, before it in some cases and
  // after it in others: a bad line must neither stop the reading nor undo what was read. The raw
  // NUL text passes its length, 4 + 4 + 6 = 14 bytes, because a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"garbage line", "[A]\nk=v\nthis is not a line\n", "k", "v", nullptr},
      {"key before any application", "x=1\n[A]\nk=v\n", "k", "v", "x"},
      {"odd hex", "[A]\nk=v\nb=hex:0a0\n", "k", "v", "b"},
      {"non-hex digits", "[A]\nb=hex:zz\nk=v\n", "k", "v", "b"},
      {"bad escape", "[A]\ns=a\\qb\nk=v\n", "k", "v", "s"},
      {"escape cut short", "[A]\nk=v\ns=a\\x4\n", "k", "v", "s"},
      {"trailing backslash", "[A]\nk=v\ns=a\\\n", "k", "v", "s"},
      {"duplicate key: last counts", "[A]\nk=first\nk=v\n", "k", "v", nullptr},
      {"empty key", "[A]\n=v\nk=v\n", "k", "v", nullptr},
      {"unclosed application", "[A]\nk=v\n[B\nz=1\n", "k", "v", nullptr},
      {"raw NUL", std::string("[A]\nk=v\nn=a\0b\n", 14), "k", "v", "n"},
      {"very long garbage line", "[A]\n" + std::string(1 << 20, 'g') + "\nk=v\n", "k", "v",
       nullptr},
      {"binary junk", std::string("[A]\nk=v\n\xff\xfe\x01\x02\n"), "k", "v", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    std::string message;
    // False means that something was skipped or overridden, not that nothing was loaded; the
    // queries below rely on the rest being there.
    EXPECT_FALSE(p.LoadFromText(c.text, &message));
    EXPECT_FALSE(message.empty());
    if (c.key != nullptr) {
      EXPECT_EQ(p.QueryString("A", c.key, "<absent>"), c.value);
    }
    size_t size = 0;
    if (c.absent != nullptr) {
      EXPECT_FALSE(p.QuerySize("A", c.absent, &size));
    }
    // What was kept writes out and reads back cleanly.
    Profile again;
    std::string second;
    EXPECT_TRUE(again.LoadFromText(p.ToText(), &second)) << second;
    EXPECT_EQ(again.ToText(), p.ToText());
  }
}

TEST(Profile, UnreadableFileIsEmptyWithMessage) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Profile p;
  std::string message;
  // A directory where the file should be.
  p.Load(dir.path(), &message);
  EXPECT_FALSE(message.empty());
  size_t size = 0;
  EXPECT_FALSE(p.QuerySize("A", "k", &size));

  const std::string path = dir.Join("Gravedesk.INI");
  WriteFile(path, "[A]\nk=v\nnonsense\n");
  p.Load(path, &message);
  EXPECT_NE(message.find("line 3"), std::string::npos) << message;
  EXPECT_EQ(p.QueryString("A", "k", ""), "v");
}

TEST(Profile, FailedSaveKeepsTheOldFile) {
  Profile unsaved;
  // This Profile was never given a path by Load, so Save has nowhere to write.
  EXPECT_EQ(unsaved.Save(), ERROR_INVALID_PARAMETER);

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("Gravedesk.INI");
  WriteFile(path, "[A]\nk=old\n");
  Profile p;
  p.Load(path);
  p.WriteString("A", "k", "new");
  // The directory refuses new files; as root the save runs as nobody,
  // since root may write anywhere.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  // The file itself is open to everyone, so a save that wrote straight into it would succeed; the
  // refusal can only come from the directory.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  // The child works on the copy of p that fork made, so the parent's p still holds "new" for the
  // save at the end. The error code travels as an exit code, which has room for 0 to 255.
  const int rc = RunInChild([&p] { return static_cast<int>(p.Save()); }, geteuid() == 0);
  // Write permission returns before the checks, since the last save has to create its file in this
  // directory.
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(rc, static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadAll(path), "[A]\nk=old\n");

  // A missing directory fails the same way.
  Profile elsewhere;
  elsewhere.Load(dir.Join("gone/Gravedesk.INI"));
  elsewhere.WriteString("A", "k", "v");
  EXPECT_EQ(elsewhere.Save(), ERROR_PATH_NOT_FOUND);

  ASSERT_EQ(p.Save(), NO_ERROR);
  EXPECT_EQ(ReadAll(path), "[A]\nk=new\n");
}

}  // namespace
}  // namespace gravelock::platform
