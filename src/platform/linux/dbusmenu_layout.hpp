#pragma once
// A tray menu as the dbusmenu protocol numbers and describes it: item 0 is the root, every
// other entry gets the next number in depth-first order, and each item carries the
// properties a host reads (type, label, enabled, toggles, submenus, shortcuts).
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/tray.hpp"

namespace murvelle::platform {

// A dbusmenu shortcut: one or more chords, each the modifiers then the key ("Control", "q").
using DbusMenuShortcut = std::vector<std::vector<std::string>>;
using DbusMenuValue = std::variant<bool, int32_t, std::string, DbusMenuShortcut>;

struct DbusMenuItem {
  int32_t id = 0;
  std::string entry_id;  // the menu entry's own id, handed to the click handler
  std::map<std::string, DbusMenuValue> properties;
  std::vector<int32_t> children;
};

// "Ctrl+," -> {{"Control", "comma"}}; "Ctrl+Q" -> {{"Control", "q"}}. Empty when the text
// names no key.
DbusMenuShortcut dbusmenu_shortcut(const std::string& accelerator);

// All items, indexed by their id (items[0] is the root).
std::vector<DbusMenuItem> dbusmenu_items(const TrayMenu& menu);

}  // namespace murvelle::platform
