// The tray menu as the bus shows it to a host: numbering, kinds, the empty model submenu and
// the accelerators as dbusmenu shortcuts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/fake_tray.hpp"
#include "platform/linux/dbusmenu_layout.hpp"
#include "tray/tray.hpp"

namespace murvelle::tray {
namespace {

using platform::DbusMenuItem;
using platform::DbusMenuShortcut;

// One line per item below the root, depth-first: indent, entry id (or "-" for a separator),
// and the properties a host reads.
std::vector<std::string> rows(const std::vector<DbusMenuItem>& items, int32_t id = 0, int depth = 0) {
  std::vector<std::string> out;
  for (int32_t child : items[static_cast<size_t>(id)].children) {
    const auto& item = items[static_cast<size_t>(child)];
    const auto& p = item.properties;
    std::string row(static_cast<size_t>(depth) * 2, ' ');
    if (p.count("type")) {
      row += "-";
    } else {
      row += item.entry_id + " '" + std::get<std::string>(p.at("label")) + "'";
      if (!std::get<bool>(p.at("enabled"))) row += " disabled";
      if (p.count("toggle-type")) row += std::get<int32_t>(p.at("toggle-state")) ? " [x]" : " [ ]";
      if (p.count("children-display")) row += " submenu";
      if (p.count("shortcut"))
        for (const auto& chord : std::get<DbusMenuShortcut>(p.at("shortcut"))) {
          row += " shortcut";
          for (const auto& key : chord) row += " " + key;
        }
    }
    out.push_back(row);
    for (auto& nested : rows(items, child, depth + 1)) out.push_back(std::move(nested));
  }
  return out;
}

std::vector<DbusMenuItem> layout(const TrayMenuState& state) {
  platform::FakeTray icon;
  auto menu = build_tray_menu(icon, state);
  EXPECT_TRUE(menu) << menu.error();
  return platform::dbusmenu_items(menu ? *menu : platform::TrayMenu{});
}

TEST(DbusMenuLayout, WithNoModelTheModelRowIsAnEmptySubmenuAndTheAcceleratorsAreShortcuts) {
  TrayMenuState state;
  state.app_language = "en";
  state.update_checks_enabled = false;
  const auto items = layout(state);
  EXPECT_EQ(rows(items), (std::vector<std::string>{
                             "version 'Murvelle v1.1.1' disabled", "-", "copy_last_transcript 'Copy Last Transcript'", "-",
                             "model_submenu 'Model' submenu", "unload_model 'Unload Model' disabled", "-",
                             "settings 'Settings...' shortcut Control comma",
                             "check_updates 'Check for Updates...' disabled", "-", "quit 'Quit' shortcut Control q"}));
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].id, static_cast<int32_t>(i));
  EXPECT_TRUE(items[5].children.empty());
}

TEST(DbusMenuLayout, ModelsAreCheckItemsInsideTheSubmenuAndBusyOffersCancel) {
  TrayMenuState idle;
  idle.app_language = "en";
  idle.selected_model = "b";
  idle.models = {{"a", "Alpha_1"}, {"b", "Beta"}};
  idle.model_loaded = true;
  EXPECT_EQ(rows(layout(idle)), (std::vector<std::string>{
                                    "version 'Murvelle v1.1.1' disabled", "-",
                                    "copy_last_transcript 'Copy Last Transcript'", "-", "model_submenu 'Beta' submenu",
                                    "  model_select:a 'Alpha__1' [ ]", "  model_select:b 'Beta' [x]",
                                    "unload_model 'Unload Model'", "-", "settings 'Settings...' shortcut Control comma",
                                    "check_updates 'Check for Updates...'", "-", "quit 'Quit' shortcut Control q"}));

  TrayMenuState busy = idle;
  busy.busy = true;
  EXPECT_EQ(rows(layout(busy)), (std::vector<std::string>{
                                    "version 'Murvelle v1.1.1' disabled", "-", "cancel 'Cancel'", "-",
                                    "copy_last_transcript 'Copy Last Transcript'", "-",
                                    "settings 'Settings...' shortcut Control comma",
                                    "check_updates 'Check for Updates...'", "-", "quit 'Quit' shortcut Control q"}));
}

TEST(DbusMenuLayout, AcceleratorTexts) {
  const std::pair<const char*, DbusMenuShortcut> cases[] = {
      {"Ctrl+,", {{"Control", "comma"}}},
      {"Ctrl+Q", {{"Control", "q"}}},
      {"Ctrl+Shift+P", {{"Control", "Shift", "p"}}},
      {"Alt++", {{"Alt", "plus"}}},
      {"F5", {{"F5"}}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(platform::dbusmenu_shortcut(text), want) << text;
}

}  // namespace
}  // namespace murvelle::tray
