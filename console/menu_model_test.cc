// The main menu table: every id with its text, and Qt's mnemonics.
#include "console/menu_model.h"

#include <gtest/gtest.h>

#include <set>

#include "console/ids.h"

namespace gravelock::console {
namespace {

TEST(MenuModel, EveryIdHasItsText) {
  struct Case {
    int id;
    const char* text;
  } cases[] = {
      {258, "~Select Server"},  {259, "~Gravelock"},      {260, "Work~station"},
      {261, "~Graphing"},       {275, "~Printing"},       {350, "E~xit"},
      {262, "~Overview"},       {263, "~Actions"},        {264, "~Details"},
      {265, "Stop ~Graphing"},  {266, "~Capture Graph"},  {267, "~Display Capture"},
      {268, "~Print Graph"},    {269, "~General Help"},   {270, "~Help Contents"},
      {271, "Help ~Index"},     {272, "~Using Help"},     {273, "~Product Information"},
      {274, "~Support"},        {320, "~Config"},         {322, "~Status"},
      {323, "~Graphs"},         {324, "~Help"},           {276, "~Blocked Sources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.text, MainMenuText(c.id));
  }
  std::set<int> ids;
  size_t items = 0;
  for (const Submenu& submenu : MainMenu()) {
    ids.insert(submenu.id);
    for (const MenuItem& item : submenu.items) {
      if (item.text == nullptr) continue;
      ++items;
      EXPECT_TRUE(ids.insert(item.id).second) << item.id;
      // Every item can be reached from the keyboard.
      EXPECT_NE(std::string(item.text).find('~'), std::string::npos) << item.id;
    }
  }
  EXPECT_EQ(20u, items);
  EXPECT_EQ(std::size(cases), ids.size());
  EXPECT_TRUE(MainMenuText(999).empty());
}

TEST(MenuModel, MnemonicsBecomeQtAmpersands) {
  EXPECT_EQ("Work&station", ToQtMnemonic("Work~station"));
  EXPECT_EQ("Stop &Graphing", ToQtMnemonic("Stop ~Graphing"));
  EXPECT_EQ("A && B", ToQtMnemonic("A & B"));
}

}  // namespace
}  // namespace gravelock::console
