#pragma once
// A tray menu as the dbusmenu protocol numbers and describes it: item 0 is the root, every
// other entry keeps one number for the life of the numbering, and each item carries the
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

// Hosts keep an item's properties by its number across layouts, so a number once given
// stays with its entry through every rebuild and never names another one. Entries are told
// apart by their id; a separator by the entry before it.
class DbusMenuNumbering {
 public:
  int32_t number(const std::string& key);

 private:
  std::map<std::string, int32_t> numbers_;
  int32_t next_ = 1;
};

// All items, depth-first (items[0] is the root).
std::vector<DbusMenuItem> dbusmenu_items(const TrayMenu& menu, DbusMenuNumbering& numbering);

}  // namespace murvelle::platform
