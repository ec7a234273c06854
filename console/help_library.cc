// Finding the help library.
#include "console/help_library.h"

#include <unistd.h>

#include <cstdlib>

namespace gravelock::console {

std::vector<std::string> HelpSearchDirs() {
  const char* dir = std::getenv("GRAVELOCK_HELP");
  // A variable that is set but empty still wins: the list is then one empty entry, which
  // FindHelpLibrary skips, so no help is found.
  if (dir != nullptr) return {dir};
  return {GRAVELOCK_HELP_INSTALL_DIR, GRAVELOCK_HELP_SOURCE_DIR};
}

std::string FindHelpLibrary(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    // Without this an empty entry would test /Gravedesk.html at the root.
    if (dir.empty()) continue;
    const std::string page = dir + "/" + kHelpMainPage;
    if (access(page.c_str(), R_OK) == 0) return dir;
  }
  return {};
}

std::string PanelAnchor(int panel) { return "panel" + std::to_string(panel); }

}  // namespace gravelock::console
