// The console's profile keys, defaults and position rules.
#include "console/profile_rules.h"

#include <cstdlib>
#include <limits>

#include "platform/coding.h"

namespace gravelock::console {
namespace {

// A binary value of exactly size bytes into buf; false when absent or of
// another size.
bool ReadExact(const platform::Profile& profile, const char* key, void* buf, size_t size) {
  size_t stored = 0;
  // The size is compared before reading, so a longer value is not cut to fit and a shorter one
  // does not leave bytes of buf unset.
  if (!profile.QuerySize(kAppConsole, key, &stored) || stored != size) return false;
  size_t got = size;
  // got goes in as the room in buf and comes back as the bytes read.
  return profile.QueryData(kAppConsole, key, buf, &got) && got == size;
}

uint32_t ReadU32(const platform::Profile& profile, const char* key, uint32_t fallback, uint32_t min,
                 uint32_t max) {
  uint8_t bytes[4];
  if (!ReadExact(profile, key, bytes, sizeof bytes)) return fallback;
  const uint32_t value = platform::GetU32(bytes);
  return value < min || value > max ? fallback : value;
}

// Absent or of another size reads as 0; other values are passed on as stored, not reduced to 1.
uint32_t ReadByte(const platform::Profile& profile, const char* key) {
  uint8_t byte = 0;
  return ReadExact(profile, key, &byte, 1) ? byte : 0;
}

std::string ReadString(const platform::Profile& profile, const char* key, size_t bufferSize) {
  std::string value = profile.QueryString(kAppConsole, key, "");
  // bufferSize counts a terminating null, so one character less is kept.
  if (value.size() > bufferSize - 1) value.resize(bufferSize - 1);
  return value;
}

}  // namespace

std::string ConsoleConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative path is ignored, as the XDG rules ask, and the home directory is used instead.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/gravelock";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/gravelock";
}

std::string ConsoleProfilePath() { return ConsoleConfigDir() + "/" + kProfileName; }

std::vector<std::string> SystemProfilePaths() {
  return {ConsoleConfigDir() + "/" + kSystemProfileName,
          std::string("/etc/gravelock/") + kSystemProfileName};
}

int32_t ParseLeadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // The sign is stepped over whichever it is. A second sign is no digit and ends the conversion,
  // so "+-5" gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value at 2^31 after each digit keeps the next multiplication far inside 64 bits,
    // however long the text. It is one above the 32-bit maximum so that "-2147483648" comes out
    // exact; without a minus sign the test below brings it down to 2147483647.
    if (value > std::numeric_limits<int32_t>::max()) value = int64_t{1} << 31;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

int32_t ReadLogoDisplayTime(const std::vector<const platform::Profile*>& systemProfiles) {
  for (const platform::Profile* profile : systemProfiles) {
    size_t size = 0;
    // Null entries are allowed and passed over like profiles without the key.
    if (profile == nullptr || !profile->QuerySize(kAppControlPanel, kKeyLogoDisplayTime, &size))
      continue;
    std::string text = profile->QueryString(kAppControlPanel, kKeyLogoDisplayTime, "0");
    if (text.size() > kLogoTextSize - 1) text.resize(kLogoTextSize - 1);
    // The first profile that has the key decides, even when its text is no number and gives 0;
    // later ones are not asked.
    return ParseLeadingInteger(text);
  }
  return 0;
}

void ReadConsoleProfile(const platform::Profile& profile, const FramePosition& taskDefault,
                        ConsoleState* state) {
  uint8_t bytes[kPositionSize];
  if (ReadExact(profile, kKeyPosition, bytes, sizeof bytes)) {
    // The cast back from unsigned restores negative coordinates, such as those of a frame partly
    // off the left edge.
    state->position.x = static_cast<int32_t>(platform::GetU32(bytes));
    state->position.y = static_cast<int32_t>(platform::GetU32(bytes + 4));
    state->position.cx = static_cast<int32_t>(platform::GetU32(bytes + 8));
    state->position.cy = static_cast<int32_t>(platform::GetU32(bytes + 12));
  } else {
    state->position = taskDefault;
  }
  state->graphTime = ReadU32(profile, kKeyGraphTime, kDefaultGraphTime, 1, 120);
  state->graphDivisions = ReadU32(profile, kKeyGraphDiv, kDefaultGraphDivisions, 1, 60);
  state->savePositions = ReadByte(profile, kKeySavePositions);
  // Must come after Position is read, since it overrides a stored position that is otherwise good.
  if (state->savePositions == 0) state->position = taskDefault;
  // A window too small to use, or sized from a damaged value, opens at the
  // desktop's place instead.
  if (state->position.cx <= 0 || state->position.cy <= 0) state->position = taskDefault;
  state->SetServerName(ReadString(profile, kKeyServerName, kServerNameSize));
  state->domainName = ReadString(profile, kKeyDomainName, kDomainNameSize);
  state->autoGraphOff = ReadByte(profile, kKeyAutoGraph);
}

// A 1920 by 1080 screen gives x 120, y 67, cx 1440 and cy 810. Multiplying before dividing loses
// less: a width of 1366 gives 1024, where dividing first would give 1023.
FramePosition DefaultTaskPosition(int32_t screenWidth, int32_t screenHeight) {
  FramePosition p;
  p.x = screenWidth / 16;
  p.y = screenHeight / 16;
  p.cx = screenWidth * 3 / 4;
  p.cy = screenHeight * 3 / 4;
  return p;
}

bool ShouldSavePosition(const FramePosition& position, int32_t screenWidth) {
  // An x of -50, a frame partly off the screen, still passes, while kMinimisedX does not. A cx
  // equal to the screen width already counts as maximised; y and cy are not looked at.
  return position.x >= -9999 && position.cx < screenWidth;
}

uint32_t WritePosition(platform::Profile& profile, const FramePosition& position) {
  uint8_t bytes[kPositionSize];
  // The order x, y, cx, cy at offsets 0, 4, 8 and 12 must match ReadConsoleProfile.
  platform::PutU32(bytes, static_cast<uint32_t>(position.x));
  platform::PutU32(bytes + 4, static_cast<uint32_t>(position.y));
  platform::PutU32(bytes + 8, static_cast<uint32_t>(position.cx));
  platform::PutU32(bytes + 12, static_cast<uint32_t>(position.cy));
  profile.WriteData(kAppConsole, kKeyPosition, bytes, sizeof bytes);
  return profile.Save();
}

std::string TitleText(const std::string& serverName) {
  std::string title = "Gravelock - " + serverName;
  // The fixed part takes 12 characters, which leaves 19 for the server name.
  if (title.size() > 31) title.resize(31);
  return title;
}

bool ServerNameChanged(const std::string& current, const std::string& entered) {
  // The entry is cut to the length that is kept, so a longer name that differs only beyond the cut
  // counts as unchanged. current must already be within that length.
  return entered.substr(0, kServerNameSize - 1) != current;
}

uint32_t ApplyServerName(ConsoleState& state, const std::string& name) {
  state.SetServerName(name);
  // Writes the name as the state now holds it, not the argument, so the profile and the running
  // console agree. The state changes first, so the new name is in use even when the save fails.
  state.hini.WriteString(kAppConsole, kKeyServerName, state.ServerNameCopy());
  return state.hini.Save();
}

PrinterChoice ReadPrinterChoice(const platform::Profile& profile) {
  PrinterChoice choice;
  choice.queueName = profile.QueryString(kAppPrinting, kKeyPrintQueue, "");
  size_t size = 0;
  if (!profile.QuerySize(kAppPrinting, kKeyPrintQueueDriver, &size)) {
    choice.queueName.clear();
    return choice;
  }
  choice.driverData.resize(size);
  size_t got = size;
  if (!profile.QueryData(kAppPrinting, kKeyPrintQueueDriver, choice.driverData.data(), &got) ||
      got != size) {
    choice.queueName.clear();
    choice.driverData.clear();
  }
  return choice;
}

}  // namespace gravelock::console
