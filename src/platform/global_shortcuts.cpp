/*
 * Turns shortcut text into a modifier mask plus one key number, and back again. parse cuts the
 * text at each '+', sets a bit for a modifier word and hands other words to the key parser;
 * text_form writes the bits in a fixed order, then the key name.
 */
#include "platform/global_shortcuts.hpp"

#include <fmt/format.h>

#include "keys/hotkey.hpp"

namespace murvelle::platform {

Result<ShortcutValue> GlobalShortcuts::parse(std::string_view text) const {
  ShortcutValue v;
  bool have_key = false;
  std::string_view rest = text;
  while (true) {
    size_t plus = rest.find('+');
    std::string part(keys::trim_unicode(rest.substr(0, plus)));
    std::string lower = part;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "shift") v.modifiers |= kShortcutShift;
    else if (lower == "ctrl" || lower == "control") v.modifiers |= kShortcutControl;
    else if (lower == "alt" || lower == "option") v.modifiers |= kShortcutAlt;
    else if (lower == "altgr" || lower == "ralt" || lower == "altright" || lower == "alt_right")
      v.modifiers |= kShortcutAltGr;
    else if (lower == "super" || lower == "cmd" || lower == "command" || lower == "win" ||
             lower == "windows" || lower == "meta")
      v.modifiers |= kShortcutSuper;
    else {
      // Empty text, "ctrl+" and "a++b" all end here, since a part with nothing in it is neither
      // modifier nor key.
      if (lower.empty()) return fail("empty key in shortcut");
      if (have_key) return fail(fmt::format("more than one key: '{}'", part));
      auto hotkey = keys::parse_hotkey(lower);
      // A result that carries modifiers, lacks a key or names a mouse button is refused: the value
      // has room for one plain key.
      if (!hotkey || hotkey->modifiers || !hotkey->key || keys::is_mouse_button(*hotkey->key))
        return fail(fmt::format("Unknown key: {}", part));
      v.key = static_cast<uint32_t>(*hotkey->key);
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (!have_key) return fail("a shortcut needs a key");
  // Modifiers start at bit 8: control (2) with key number 30 gives 2 * 256 + 30 = 542. Ids stay
  // distinct only while key numbers are below 256.
  v.id = (v.modifiers << 8) | v.key;
  return v;
}

std::string GlobalShortcuts::text_form(const ShortcutValue& v) const {
  std::string out;
  if (v.modifiers & kShortcutShift) out += "shift+";
  if (v.modifiers & kShortcutControl) out += "control+";
  if (v.modifiers & kShortcutAlt) out += "alt+";
  if (v.modifiers & kShortcutAltGr) out += "altgr+";
  if (v.modifiers & kShortcutSuper) out += "super+";
  if (v.key < keys::kKeyCount) out += keys::key_member_name(static_cast<keys::Key>(v.key));
  return out;
}

}  // namespace murvelle::platform
