// The help library "Gravedesk.HLP": the console's HTML help pages, one
// anchor per help panel ("panel30000"), and the help instance the windows
// send their requests to. When no library is found the console has no
// help instance: Help buttons are disabled and the Help menu does nothing.
#pragma once

#include <string>
#include <vector>

namespace gravelock::console {

constexpr char kHelpTitle[] = "Gravelock Help";
constexpr char kHelpMainPage[] = "Gravedesk.html";  // contents and every panel
constexpr char kHelpIndexPage[] = "index.html";
constexpr char kUsingHelpPage[] = "using.html";

// Where the library is looked for: only $GRAVELOCK_HELP when set, else
// the installed pages, then the pages in the source tree.
std::vector<std::string> HelpSearchDirs();

// The first of dirs that holds a readable main page; empty when none does.
std::string FindHelpLibrary(const std::vector<std::string>& dirs);

// The anchor of a panel in the main page.
std::string PanelAnchor(int panel);

// The help instance (Qt: the help window).
class HelpInstance {
 public:
  virtual ~HelpInstance() = default;
  // A panel by number; 0 shows how to use help.
  virtual void DisplayHelp(int panel) = 0;
  virtual void HelpContents() = 0;
  virtual void HelpIndex() = 0;
};

}  // namespace gravelock::console
