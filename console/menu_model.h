// The main window's menus as a table: every submenu and item with its id
// and text (a '~' marks the mnemonic). The Qt menu bar is built from it,
// and tests check it without a window.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace gravelock::console {

struct MenuItem {
  int id;            // 0 for a separator
  const char* text;  // nullptr for a separator
};

struct Submenu {
  int id;
  const char* text;
  std::span<const MenuItem> items;
};

// Config, Status, Graphs, Help, in this order.
std::span<const Submenu> MainMenu();

// The text of item id in the main menu (submenus searched); empty when
// there is none.
std::string_view MainMenuText(int id);

// A '~' mnemonic as Qt writes it: '~' becomes '&', a literal '&' '&&'.
std::string ToQtMnemonic(std::string_view text);

}  // namespace gravelock::console
