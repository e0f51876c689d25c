#include "platform/linux/dbusmenu_layout.hpp"

#include <cctype>

namespace murvelle::platform {
namespace {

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

std::string modifier_name(const std::string& mod) {
  std::string lower;
  for (char c : mod) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" || lower == "commandorcontrol") return "Control";
  if (lower == "alt" || lower == "option") return "Alt";
  if (lower == "shift") return "Shift";
  if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") return "Super";
  return mod;
}

void add(const MenuEntry& entry, int32_t parent, std::vector<DbusMenuItem>& items) {
  DbusMenuItem item;
  item.id = static_cast<int32_t>(items.size());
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
  const int32_t id = item.id;
  items.push_back(std::move(item));
  items[static_cast<size_t>(parent)].children.push_back(id);
  for (const auto& child : entry.children) add(child, id, items);
}

}  // namespace

DbusMenuShortcut dbusmenu_shortcut(const std::string& accelerator) {
  if (accelerator.empty()) return {};
  // The key is what follows the last "+", unless the text ends in "+" (then "+" is the key).
  std::string key;
  std::string mods;
  if (accelerator.back() == '+') {
    key = "+";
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

std::vector<DbusMenuItem> dbusmenu_items(const TrayMenu& menu) {
  std::vector<DbusMenuItem> items(1);
  items[0].properties["children-display"] = std::string("submenu");
  for (const auto& entry : menu.entries) add(entry, 0, items);
  return items;
}

}  // namespace murvelle::platform
