// The console's profile "Gravedesk.INI": where it lives, every key with
// its default and size, the start-up value "LogoDisplayTime" of the system
// profile, the window position rules and the title. Plain C++ over
// platform::Profile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_state.h"
#include "platform/profile.h"

namespace gravelock::console {

constexpr char kProfileName[] = "Gravedesk.INI";
constexpr char kSystemProfileName[] = "OS2.INI";
constexpr char kAppConsole[] = "Gravedesk";
constexpr char kAppPrinting[] = "Gravemon";
constexpr char kAppCapture[] = "Corvane";
constexpr char kKeyPosition[] = "Position";
constexpr char kKeyGraphTime[] = "GraphTime";
constexpr char kKeyGraphDiv[] = "GraphDiv";
constexpr char kKeySavePositions[] = "SavePositions";
constexpr char kKeyServerName[] = "ServerName";
constexpr char kKeyDomainName[] = "DomainName";
constexpr char kKeyAutoGraph[] = "AutoGraph";
constexpr char kKeyPrintQueue[] = "PrintQueue";
constexpr char kKeyPrintQueueDriver[] = "PrintQueueDriver";
constexpr char kKeyPrintDriver[] = "PrintDriver";
constexpr char kKeyFilePosition[] = "FilePosition";
constexpr char kAppControlPanel[] = "PM_ControlPanel";
constexpr char kKeyLogoDisplayTime[] = "LogoDisplayTime";

constexpr uint32_t kDefaultGraphTime = 10;
constexpr uint32_t kDefaultGraphDivisions = 30;
constexpr size_t kPositionSize = 16;
constexpr size_t kLogoTextSize = 12;  // at most 11 characters are read

// $XDG_CONFIG_HOME/gravelock (default ~/.config/gravelock).
std::string ConsoleConfigDir();
// The console's profile: <config dir>/Gravedesk.INI.
std::string ConsoleProfilePath();
// The system profiles, searched in this order: the user's
// <config dir>/OS2.INI, then /etc/gravelock/OS2.INI.
std::vector<std::string> SystemProfilePaths();

// The decimal number at the start of text: leading blanks and one sign
// allowed, conversion stops at the first non-digit (0 when there is none;
// held within 32 bits).
int32_t ParseLeadingInteger(std::string_view text);

// "LogoDisplayTime" of "PM_ControlPanel": the first profile that has it,
// read as a string of at most 11 characters, default "0".
int32_t ReadLogoDisplayTime(const std::vector<const platform::Profile*>& systemProfiles);

// Reads every "Gravedesk" key into state. taskDefault is the desktop's
// place for a new window: it is the position when Position is absent (or
// not 16 bytes) and whenever SavePositions is 0. A binary value of another
// size than its key's is taken as absent; a GraphTime outside 1..120 or a
// GraphDiv outside 1..60 as absent too.
void ReadConsoleProfile(const platform::Profile& profile, const FramePosition& taskDefault,
                        ConsoleState* state);

// The desktop's place for a new task window on a screen of the given
// size: three quarters of it, a little in from the top left.
FramePosition DefaultTaskPosition(int32_t screenWidth, int32_t screenHeight);

// x of a minimised frame as the desktop reports it; below -9999.
constexpr int32_t kMinimisedX = -32000;

// Whether a frame position is worth remembering: not minimised (x at
// least -9999) and not maximised (cx below the screen width).
bool ShouldSavePosition(const FramePosition& position, int32_t screenWidth);

// Writes Position (16 bytes) and saves the profile; 0 or the save's code.
[[nodiscard]] uint32_t WritePosition(platform::Profile& profile, const FramePosition& position);

// The frame title: "Gravelock - " + serverName, held in 31 characters.
std::string TitleText(const std::string& serverName);

// Select Server's entry: true when the entered name differs from the
// current one (the dialog's result 1), cut to 17 characters first.
bool ServerNameChanged(const std::string& current, const std::string& entered);

// Takes a changed server name: serverName, then the string ServerName
// written and saved; 0 or the save's code.
[[nodiscard]] uint32_t ApplyServerName(ConsoleState& state, const std::string& name);

// What the printer selection starts from: the saved queue (its whole name,
// as printing uses it) and its job properties. When PrintQueueDriver is absent or
// cannot be read the queue name is emptied and there are no properties.
struct PrinterChoice {
  std::string queueName;
  std::vector<uint8_t> driverData;
};
PrinterChoice ReadPrinterChoice(const platform::Profile& profile);

}  // namespace gravelock::console
