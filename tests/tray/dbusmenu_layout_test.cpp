// The tray menu as the bus shows it to a host: numbering kept across rebuilds, kinds, the
// empty model submenu and the accelerators as dbusmenu shortcuts.
#include <map>
#include <set>
#include <stdexcept>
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
const DbusMenuItem& by_id(const std::vector<DbusMenuItem>& items, int32_t id) {
  // A linear search is enough for menus of this size. A child number that belongs to no item
  // throws and fails the test, where a silent skip would hide a broken tree.
  for (const auto& item : items)
    if (item.id == id) return item;
  throw std::out_of_range("no item " + std::to_string(id));
}

// Begins at number 0, the root, which gets no row of its own. It follows the children numbers
// instead of the order of the list, so the rows show the tree that a host would build.
std::vector<std::string> rows(const std::vector<DbusMenuItem>& items, int32_t id = 0, int depth = 0) {
  std::vector<std::string> out;
  for (int32_t child : by_id(items, id).children) {
    const auto& item = by_id(items, child);
    const auto& p = item.properties;
    std::string row(static_cast<size_t>(depth) * 2, ' ');
    // Separators are taken out first, because at() throws for an item without a label or an
    // enabled property.
    if (p.count("type")) {
      row += "-";
    } else {
      row += item.entry_id + " '" + std::get<std::string>(p.at("label")) + "'";
      if (!std::get<bool>(p.at("enabled"))) row += " disabled";
      if (p.count("toggle-type")) row += std::get<int32_t>(p.at("toggle-state")) ? " [x]" : " [ ]";
      if (p.count("children-display")) row += " submenu";
      // A shortcut is a list of chords and each chord a list of keys, so Ctrl+, is printed as "
      // shortcut Control comma".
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

// The numbering belongs to the caller, who can pass the same one for several rebuilds to see
// whether numbers are kept.
std::vector<DbusMenuItem> layout(const TrayMenuState& state, platform::DbusMenuNumbering& numbering) {
  platform::FakeTray icon;
  auto menu = build_tray_menu(icon, state);
  // An ASSERT cannot be used in a function that returns a value. The failure is recorded here, and
  // the next line goes on with an empty menu instead of reading a missing one.
  EXPECT_TRUE(menu) << menu.error();
  return platform::dbusmenu_items(menu ? *menu : platform::TrayMenu{}, numbering);
}

// For cases that look at a single layout: the numbering is new on each call, so nothing carries
// over.
std::vector<DbusMenuItem> layout(const TrayMenuState& state) {
  platform::DbusMenuNumbering numbering;
  return layout(state, numbering);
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
  // A new numbering counts from 0 in list order, root included. The model row is therefore number
  // 5, after the version, a separator, the copy entry and another separator.
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].id, static_cast<int32_t>(i));
  EXPECT_TRUE(items[5].children.empty());
}

TEST(DbusMenuLayout, ModelsAreCheckItemsInsideTheSubmenuAndBusyOffersCancel) {
  TrayMenuState idle;
  idle.app_language = "en";
  idle.selected_model = "b";
  // The underscore is there to be escaped: in a dbusmenu label a single one marks the access key,
  // so Alpha_1 has to go out as Alpha__1. The selected model also lends its name to the submenu,
  // which reads 'Beta' instead of 'Model'.
  idle.models = {{"a", "Alpha_1"}, {"b", "Beta"}};
  idle.model_loaded = true;
  EXPECT_EQ(rows(layout(idle)), (std::vector<std::string>{
                                    "version 'Murvelle v1.1.1' disabled", "-",
                                    "copy_last_transcript 'Copy Last Transcript'", "-", "model_submenu 'Beta' submenu",
                                    "  model_select:a 'Alpha__1' [ ]", "  model_select:b 'Beta' [x]",
                                    "unload_model 'Unload Model'", "-", "settings 'Settings...' shortcut Control comma",
                                    "check_updates 'Check for Updates...'", "-", "quit 'Quit' shortcut Control q"}));

  TrayMenuState busy = idle;
  // Only this flag differs from the idle state. It brings in the cancel entry with its separator
  // and takes out the model submenu and the unload entry.
  busy.busy = true;
  EXPECT_EQ(rows(layout(busy)), (std::vector<std::string>{
                                    "version 'Murvelle v1.1.1' disabled", "-", "cancel 'Cancel'", "-",
                                    "copy_last_transcript 'Copy Last Transcript'", "-",
                                    "settings 'Settings...' shortcut Control comma",
                                    "check_updates 'Check for Updates...'", "-", "quit 'Quit' shortcut Control q"}));
}

// Hosts keep properties by number: through idle, busy and idle again (and a model added) each
// entry keeps its number, and no number ever names another entry.
TEST(DbusMenuLayout, EveryEntryKeepsItsNumberAcrossRebuildsAndNoNumberChangesHands) {
  TrayMenuState idle;
  idle.app_language = "en";
  idle.selected_model = "a";
  idle.models = {{"a", "Alpha"}};
  TrayMenuState busy = idle;
  busy.busy = true;
  TrayMenuState more = idle;
  more.models.push_back({"b", "Beta"});

  platform::DbusMenuNumbering numbering;
  std::map<int32_t, std::string> owner;  // number -> the entry (or separator place) it names
  std::map<std::string, int32_t> number;
  // The order matters: busy removes the model rows, and the second idle layout must give them
  // their old numbers back. Then a model is added, and the last busy layout checks that the
  // newcomer disturbed nothing.
  for (const auto* state : {&idle, &busy, &idle, &more, &busy}) {
    const auto items = layout(*state, numbering);
    std::set<int32_t> ids;
    // Starts at 1 to leave out the root.
    for (size_t i = 1; i < items.size(); ++i) {
      const auto& item = items[i];
      EXPECT_TRUE(ids.insert(item.id).second) << "number " << item.id << " twice in one layout";
      if (item.entry_id.empty()) continue;  // separators: only their uniqueness matters here
      // try_emplace keeps an existing entry, so each comparison is with the first layout that
      // showed it. Both directions are needed: the first map catches a number passed to another
      // entry, the second an entry that moved to a fresh number.
      auto [at, first] = owner.try_emplace(item.id, item.entry_id);
      EXPECT_EQ(at->second, item.entry_id) << "number " << item.id << " changed hands";
      auto [was, added] = number.try_emplace(item.entry_id, item.id);
      EXPECT_EQ(was->second, item.id) << item.entry_id << " was renumbered";
    }
  }
  // Makes sure that the entries of interest did appear, since the loop would also pass on layouts
  // without them.
  EXPECT_TRUE(number.count("cancel") && number.count("settings") && number.count("quit") && number.count("model_select:b"));
}

TEST(DbusMenuLayout, AcceleratorTexts) {
  // Single letters become lower case while F5 stays as it is. In Alt++ the first plus separates
  // and the second is the key itself, hence 'plus'. An empty text gives no chord at all.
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
