// The main window's menu table.
#include "console/menu_model.h"

#include "console/graph_switch.h"
#include "console/ids.h"

namespace gravelock::console {
namespace {

constexpr MenuItem kConfig[] = {
    {IDM_SELECT_SERVER, "~Select Server"}, {IDM_SERVICE_SETTINGS, "~Gravelock"},
    {IDM_WORKSTATION, "Work~station"},     {IDM_GRAPHING, "~Graphing"},
    {IDM_PRINTING, "~Printing"},           {0, nullptr},
    {IDM_EXIT, "E~xit"},
};
constexpr MenuItem kStatus[] = {
    {IDM_OVERVIEW, "~Overview"},
    {IDM_ACTIONS, "~Actions"},
    {IDM_DETAILS, "~Details"},
    {IDM_BLOCKED_SOURCES, "~Blocked Sources"},
};
// The first item takes its text from the graph switch's constant, so the table and the switch
// share one wording.
constexpr MenuItem kGraphs[] = {
    {IDM_GRAPH_ON_OFF, kStopGraphingText},
    {IDM_CAPTURE_GRAPH, "~Capture Graph"},
    {IDM_DISPLAY_CAPTURE, "~Display Capture"},
    {IDM_PRINT_GRAPH, "~Print Graph"},
};
constexpr MenuItem kHelp[] = {
    {IDM_GENERAL_HELP, "~General Help"}, {IDM_HELP_CONTENTS, "~Help Contents"},
    {IDM_HELP_INDEX, "Help ~Index"},     {IDM_USING_HELP, "~Using Help"},
    {0, nullptr},                        {IDM_PRODUCT_INFO, "~Product Information"},
    {IDM_SUPPORT, "~Support"},
};
// The spans point at the constant arrays above, which live as long as the program, so callers may
// keep what MainMenu returns.
constexpr Submenu kMenu[] = {
    {IDM_CONFIG, "~Config", kConfig},
    {IDM_STATUS, "~Status", kStatus},
    {IDM_GRAPHS, "~Graphs", kGraphs},
    {IDM_HELP, "~Help", kHelp},
};

}  // namespace

std::span<const Submenu> MainMenu() { return kMenu; }

std::string_view MainMenuText(int id) {
  for (const Submenu& submenu : kMenu) {
    if (submenu.id == id) return submenu.text;
    for (const MenuItem& item : submenu.items) {
      // Separators have id 0 and no text; without the null test, asking for id 0 would build a
      // string_view from a null pointer.
      if (item.id == id && item.text != nullptr) return item.text;
    }
  }
  return {};
}

std::string ToQtMnemonic(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '~') {
      out += '&';
    } else if (c == '&') {
      // Qt takes a single '&' as the mnemonic mark, so a literal one is doubled: "A & B" becomes
      // "A && B".
      out += "&&";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace gravelock::console
