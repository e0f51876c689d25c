/*
 * Turns a tray menu into a flat, depth-first list of dbusmenu items that refer to their children
 * by number. dbusmenu_items makes the root, then add_children and add call each other down the
 * tree: child_keys derives a key for each entry, DbusMenuNumbering turns that key into a number,
 * and add fills in the properties and appends the item. The numbering belongs to the caller and
 * has to be the same object for each rebuild, or entries lose the numbers they had.
 */
#include "platform/linux/dbusmenu_layout.hpp"

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace murvelle::platform {
namespace {

// Punctuation becomes a key name and a single letter its lower case, so "Q" gives "q"; other text,
// such as "F5" or "7", passes unchanged.
std::string key_name(const std::string& key) {
  static const std::map<std::string, std::string> punctuation{
      {",", "comma"}, {".", "period"}, {";", "semicolon"}, {"/", "slash"}, {"-", "minus"},
      {"=", "equal"}, {"+", "plus"},   {"'", "apostrophe"}, {"`", "grave"}, {"[", "bracketleft"},
      {"]", "bracketright"}, {"\\", "backslash"}, {" ", "space"}};
  if (auto it = punctuation.find(key); it != punctuation.end()) return it->second;
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  return key;
}

// Matching ignores case, and an unknown modifier comes back in its own spelling. "CmdOrCtrl"
// counts as Control here, while "Cmd" alone is Super.
std::string modifier_name(const std::string& mod) {
  std::string lower;
  for (char c : mod) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" || lower == "commandorcontrol") return "Control";
  if (lower == "alt" || lower == "option") return "Alt";
  if (lower == "shift") return "Shift";
  if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") return "Super";
  return mod;
}

// The key of each entry below `parent`: the parent's key and the entry's id, a separator's
// the entry before it, and a repeated key its count of earlier ones.
std::vector<std::string> child_keys(const std::vector<MenuEntry>& entries, const std::string& parent) {
  std::vector<std::string> keys;
  std::map<std::string, int> seen;
  std::string before = parent + "/";
  for (const auto& entry : entries) {
    // At the top level an entry with id "quit" gets "/#quit" and a separator right after it
    // "/#quit|-"; a separator that opens the menu gets "/|-".
    std::string key = entry.kind == MenuEntryKind::Separator ? before + "|-" : parent + "/#" + entry.id;
    // The count is taken before it is raised, so the first "/#quit" stays as it is and the second
    // becomes "/#quit|1".
    if (const int n = seen[key]++) key += "|" + std::to_string(n);
    keys.push_back(key);
    before = key;
  }
  return keys;
}

void add_children(const std::vector<MenuEntry>& entries, size_t parent, const std::string& parent_key,
                  std::vector<DbusMenuItem>& items, DbusMenuNumbering& numbering);

void add(const MenuEntry& entry, size_t parent, const std::string& key, std::vector<DbusMenuItem>& items,
         DbusMenuNumbering& numbering) {
  DbusMenuItem item;
  item.id = numbering.number(key);
  item.entry_id = entry.id;
  auto& p = item.properties;
  if (entry.kind == MenuEntryKind::Separator) {
    p["type"] = std::string("separator");
  } else {
    // dbusmenu reads "_" as a mnemonic mark; a label's own underscores are doubled.
    std::string label;
    for (char c : entry.label) label += c == '_' ? std::string("__") : std::string(1, c);
    p["label"] = label;
    p["enabled"] = entry.enabled;
    if (entry.kind == MenuEntryKind::CheckItem) {
      p["toggle-type"] = std::string("checkmark");
      p["toggle-state"] = int32_t{entry.checked ? 1 : 0};
    }
    // A submenu stays one even while it has nothing in it.
    if (entry.kind == MenuEntryKind::Submenu) p["children-display"] = std::string("submenu");
    if (entry.accelerator)
      if (auto shortcut = dbusmenu_shortcut(*entry.accelerator); !shortcut.empty()) p["shortcut"] = shortcut;
  }
  // The parent is reached by index because push_back may move the whole vector, which would leave
  // a reference dangling. The id is read before item is moved from below.
  items[parent].children.push_back(item.id);
  const size_t index = items.size();
  items.push_back(std::move(item));
  add_children(entry.children, index, key, items, numbering);
}

void add_children(const std::vector<MenuEntry>& entries, size_t parent, const std::string& parent_key,
                  std::vector<DbusMenuItem>& items, DbusMenuNumbering& numbering) {
  const auto keys = child_keys(entries, parent_key);
  for (size_t i = 0; i < entries.size(); ++i) add(entries[i], parent, keys[i], items, numbering);
}

}  // namespace

DbusMenuShortcut dbusmenu_shortcut(const std::string& accelerator) {
  if (accelerator.empty()) return {};
  // The key is what follows the last "+", unless the text ends in "+" (then "+" is the key).
  std::string key;
  std::string mods;
  if (accelerator.back() == '+') {
    key = "+";
    // Drops the key and the "+" that joins it: "Ctrl++" leaves "Ctrl", and a lone "+" leaves no
    // modifiers.
    mods = accelerator.size() >= 2 ? accelerator.substr(0, accelerator.size() - 2) : std::string();
  } else {
    const auto plus = accelerator.rfind('+');
    key = plus == std::string::npos ? accelerator : accelerator.substr(plus + 1);
    mods = plus == std::string::npos ? std::string() : accelerator.substr(0, plus);
  }
  std::vector<std::string> chord;
  size_t start = 0;
  while (start < mods.size()) {
    const auto plus = mods.find('+', start);
    const auto piece = mods.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (!piece.empty()) chord.push_back(modifier_name(piece));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  chord.push_back(key_name(key));
  return {chord};
}

int32_t DbusMenuNumbering::number(const std::string& key) {
  // try_emplace leaves a known key's number alone, and next_ advances just for a new key, so no
  // number is given twice.
  auto [it, added] = numbers_.try_emplace(key, next_);
  if (added) ++next_;
  return it->second;
}

std::vector<DbusMenuItem> dbusmenu_items(const TrayMenu& menu, DbusMenuNumbering& numbering) {
  // The root keeps the default id 0, which the numbering does not give out because it starts at 1.
  std::vector<DbusMenuItem> items(1);
  items[0].properties["children-display"] = std::string("submenu");
  add_children(menu.entries, 0, "", items, numbering);
  return items;
}

}  // namespace murvelle::platform
