// The help library: found or not, and an anchor for every panel.
#include "console/help_library.h"

#include <gtest/gtest.h>

#include "console/ids.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::console {
namespace {

TEST(HelpLibrary, EveryPanelHasItsAnchor) {
  const std::string dir = FindHelpLibrary({GRAVELOCK_CONSOLE_SOURCE_DIR "/help"});
  // Stops here, since an empty directory would turn the reads below into paths at the root.
  ASSERT_FALSE(dir.empty());
  const std::string page = platform::ReadAll(dir + "/" + kHelpMainPage);
  for (int panel : kHelpPanels) {
    SCOPED_TRACE(panel);
    // The closing quote makes the match whole: panel 3000 would not pass on the strength of
    // "panel30000".
    EXPECT_NE(std::string::npos, page.find("name=\"" + PanelAnchor(panel) + "\""));
  }
  EXPECT_FALSE(platform::ReadAll(dir + "/" + kHelpIndexPage).empty());
  EXPECT_FALSE(platform::ReadAll(dir + "/" + kUsingHelpPage).empty());
}

// The general panel describes the graph as it is drawn: the attempts per
// grid band and the interval length are labels at the bottom; there is no
// scale at the side.
TEST(HelpLibrary, TheGeneralPanelDescribesTheGraphsLabels) {
  const std::string page =
      platform::ReadAll(std::string(GRAVELOCK_CONSOLE_SOURCE_DIR "/help/") + kHelpMainPage);
  const size_t general = page.find("name=\"" + PanelAnchor(HELP_GENERAL) + "\"");
  ASSERT_NE(std::string::npos, general);
  const std::string panel = page.substr(general, page.find("</ul>", general) - general);
  EXPECT_EQ(std::string::npos, panel.find("on the left"));
  EXPECT_NE(std::string::npos, panel.find("Attempts"));
  EXPECT_NE(std::string::npos, panel.find("at the bottom"));
}

TEST(HelpLibrary, MissingLibraryIsNoHelp) {
  platform::TempDir dir;
  EXPECT_EQ("", FindHelpLibrary({"", dir.Join("nothing")}));
  // The first directory exists but holds no main page, so the search goes on to the second.
  EXPECT_EQ(GRAVELOCK_CONSOLE_SOURCE_DIR "/help",
            FindHelpLibrary({dir.path(), GRAVELOCK_CONSOLE_SOURCE_DIR "/help"}));
  // The variable replaces both built-in directories, so there is no falling back to them.
  platform::ScopedEnv env("GRAVELOCK_HELP", dir.path());
  EXPECT_EQ(std::vector<std::string>{dir.path()}, HelpSearchDirs());
  EXPECT_EQ("", FindHelpLibrary(HelpSearchDirs()));
}

}  // namespace
}  // namespace gravelock::console
