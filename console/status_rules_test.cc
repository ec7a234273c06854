// The Status dialogs' fields, start line, Details views, column starts
// and the account a Clear acts on.
#include "console/status_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "console/ids.h"
#include "console/requests.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::console {
namespace {

// Checks the status rules against literal expectations: ids, labels, titles and sizes, the start
// line in two time zones, the two Details views, the column positions and the name a Clear takes
// from an item. The counter test walks a layout's groups and fields as a dialog would, reading a
// filled StatisticsBlock through each member pointer, so the tables and CounterText are tested
// together.
TEST(StatusRules, EveryCounterHasItsLabelIdAndWord) {
  protocol::StatisticsBlock block;
  // Each word gets a value of its own, so a field tied to the wrong member shows a wrong number.
  // No counter may show this 1.
  block.startTime = 1;
  block.recordsInUse = 2;
  block.accountsTracked = 3;
  block.clearedByReset = 4;
  block.forgiveTimeouts = 5;
  block.clearedByLogon = 6;
  block.validLogons = 7;
  block.passwordFailures = 8;
  block.clearedExternally = 9;
  block.totalDisabled = 10;
  // The largest 32-bit value; treated as signed it would print as -1.
  block.currentlyDisabled = 4294967295u;
  struct Row {
    int id;
    std::string label;
    std::string value;
  };
  // Flattens the groups into one list in display order. block.*f.word reads the member of block
  // that the field points to.
  auto rows = [&](const CounterDialogLayout& layout) {
    std::vector<Row> out;
    for (const CounterGroup& g : layout.groups)
      for (const CounterField& f : g.fields) out.push_back({f.id, f.label, CounterText(block.*f.word)});
    return out;
  };
  const std::vector<Row> overview = rows(OverviewLayout());
  // Follows the groups and not the ids, which is why 810, the last account counter, comes before
  // 808 and 809.
  const std::vector<std::tuple<int, const char*, const char*>> expectOverview = {
      {802, "Started Processing:", "3"}, {803, "Being Tracked:", "2"},
      {805, "Cleared By Reset:", "4"},   {806, "Forgive Timeout:", "5"},
      {807, "Cleared By Logon:", "6"},   {810, "Cleared Externally:", "9"},
      {808, "Valid Logons:", "7"},       {809, "Password Failures:", "8"}};
  // Must stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(expectOverview.size(), overview.size());
  for (size_t i = 0; i < overview.size(); ++i) {
    EXPECT_EQ(std::get<0>(expectOverview[i]), overview[i].id);
    EXPECT_EQ(std::get<1>(expectOverview[i]), overview[i].label);
    EXPECT_EQ(std::get<2>(expectOverview[i]), overview[i].value);
  }
  const std::vector<Row> actions = rows(ActionsLayout());
  const std::vector<std::tuple<int, const char*, const char*>> expectActions = {
      {902, "Total Disabled:", "10"},
      {903, "Currently Disabled:", "4294967295"},
      {904, "Forgive Timeout:", "5"},
      {905, "Cleared Externally:", "9"}};
  ASSERT_EQ(expectActions.size(), actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(std::get<0>(expectActions[i]), actions[i].id);
    EXPECT_EQ(std::get<1>(expectActions[i]), actions[i].label);
    EXPECT_EQ(std::get<2>(expectActions[i]), actions[i].value);
  }
  EXPECT_STREQ("Gravelock Overview", OverviewLayout().title);
  EXPECT_EQ(161, OverviewLayout().cx);
  EXPECT_EQ(142, OverviewLayout().cy);
  EXPECT_EQ(HELP_OVERVIEW, OverviewLayout().helpPanel);
  EXPECT_STREQ("User Accounts", OverviewLayout().groups[0].title);
  EXPECT_STREQ("Logon Attempts", OverviewLayout().groups[1].title);
  EXPECT_STREQ("Gravelock Actions", ActionsLayout().title);
  EXPECT_EQ(163, ActionsLayout().cx);
  EXPECT_EQ(89, ActionsLayout().cy);
  EXPECT_EQ(IDC_ACTIONS_GROUP, ActionsLayout().groups[0].id);
  EXPECT_EQ(HELP_ACTIONS, ActionsLayout().helpPanel);
}

TEST(StatusRules, TheStartLineIsTheDateTextInLocalTime) {
  platform::ScopedEnv tz("TZ", std::string("UTC"));
  // Makes the C library read TZ again after the change.
  tzset();
  EXPECT_EQ("Start: Sat Mar  7 14:05:09 2026", StartLineText(1772892309));
  platform::ScopedEnv berlin("TZ", std::string("Europe/Berlin"));
  tzset();
  // The same instant as above: Berlin is on winter time on 7 March, one hour ahead of UTC.
  EXPECT_EQ("Start: Sat Mar  7 15:05:09 2026", StartLineText(1772892309));
}

TEST(StatusRules, DetailsViewsAndColumns) {
  const DetailsView all = DetailsViewFor(0);
  EXPECT_STREQ("~Disabled", all.toggleText);
  EXPECT_STREQ("Errors", all.errorsHeading);
  EXPECT_STREQ("Status", all.statusHeading);
  EXPECT_STREQ("Gravelock Details - All Accounts", all.title);
  const DetailsView disabled = DetailsViewFor(1);
  EXPECT_STREQ("~All", disabled.toggleText);
  EXPECT_STREQ("Disabled", disabled.errorsHeading);
  EXPECT_STREQ("", disabled.statusHeading);
  EXPECT_STREQ("Gravelock Details - Disabled Accounts", disabled.title);

  // At a width of 240 the divisions are exact, so the column fractions appear as they are.
  EXPECT_EQ((std::array<int, 4>{0, 75, 150, 190}), DetailsColumnStarts(240));
  // 437 * 190 / 240 is 83030 / 240, about 345.96, and is cut to 345, not rounded up.
  EXPECT_EQ((std::array<int, 4>{0, 136, 273, 345}), DetailsColumnStarts(437));  // integer division
}

TEST(StatusRules, ClearActsOnTheNameBeforeTheFirstSeparator) {
  const std::string sep = kColumnSeparator;
  // The item holds two separators; only the first one ends the name.
  EXPECT_EQ(std::optional<std::string>("bob"), ClearTargetOf("bob" + sep + "WKS07" + sep + "3"));
  EXPECT_EQ(std::nullopt, ClearTargetOf(kNoWatchedText));
  EXPECT_EQ(std::nullopt, ClearTargetOf(kNoDisabledText));
  // Only the first 128 characters are read.
  EXPECT_EQ(std::nullopt, ClearTargetOf(std::string(130, 'x') + sep + "WKS"));
}

}  // namespace
}  // namespace gravelock::console
