/*
 * Turns typed bindings such as "ctrl+shift+a" into a modifier mask and an optional key, writes
 * them back as text, and decides whether the held modifiers satisfy a binding. Parsing and writing
 * share one set of lookup tables, built on first use from the member names, the regular key runs
 * and a list of special cases, and constant afterwards. Modifiers other than Fn come as left and
 * right bits; when a binding has both bits of a pair, either side will do.
 */
#include "keys/hotkey.hpp"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace murvelle::keys {
namespace {

// Indexed by the numeric value of Key, so the order must match the enum. A name left out would
// shift those after it and leave an empty string at the end.
constexpr std::array<std::string_view, kKeyCount> kMemberNames{
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R",
    "S", "T", "U", "V", "W", "X", "Y", "Z",
    "Num0", "Num1", "Num2", "Num3", "Num4", "Num5", "Num6", "Num7", "Num8", "Num9",
    "PlayPause", "Stop", "PrevTrack", "NextTrack",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "Space", "Return", "Tab", "Escape", "Delete", "ForwardDelete", "Insert", "Pause", "Home",
    "End", "PageUp", "PageDown", "LeftArrow", "RightArrow", "UpArrow", "DownArrow",
    "Minus", "Equal", "LeftBracket", "RightBracket", "Backslash", "Semicolon", "Quote", "Comma",
    "Period", "Slash", "Grave", "Section",
    "JisYen", "JisUnderscore", "JisEisu", "JisKana",
    "Keypad0", "Keypad1", "Keypad2", "Keypad3", "Keypad4", "Keypad5", "Keypad6", "Keypad7",
    "Keypad8", "Keypad9", "KeypadDecimal", "KeypadMultiply", "KeypadPlus", "KeypadClear",
    "KeypadDivide", "KeypadEnter", "KeypadMinus", "KeypadEquals", "KeypadComma",
    "CapsLock", "ScrollLock", "NumLock", "PrintScreen", "ContextMenu", "Dictation",
    "MouseLeft", "MouseRight", "MouseMiddle", "MouseX1", "MouseX2",
};

// Keys whose text form or words differ from the member name.
struct Special {
  Key key;
  // What key_text returns. Lower-cased it must also be one of the words, or a written binding
  // could not be parsed again.
  std::string_view text;
  // Must be lower case in ASCII: the parser lower-cases its input before the lookup, so a word
  // with a capital would not be found.
  std::vector<std::string_view> words;
};

// "delete" is the backspace key here, while "del" is the forward one. No word may contain "+",
// since the parser splits there.
const std::vector<Special>& specials() {
  static const std::vector<Special> table{
      {Key::Return, "Return", {"enter", "return"}},
      {Key::Escape, "Escape", {"esc", "escape"}},
      {Key::Delete, "Delete", {"backspace", "delete"}},
      {Key::ForwardDelete, "ForwardDelete", {"del", "forwarddelete"}},
      {Key::Insert, "Insert", {"ins", "insert"}},
      {Key::Pause, "Pause", {"break", "pause"}},
      {Key::LeftArrow, "Left", {"left", "leftarrow"}},
      {Key::RightArrow, "Right", {"right", "rightarrow"}},
      {Key::UpArrow, "Up", {"up", "uparrow"}},
      {Key::DownArrow, "Down", {"down", "downarrow"}},
      {Key::Minus, "-", {"-", "minus"}},
      {Key::Equal, "=", {"=", "equal", "equals"}},
      {Key::LeftBracket, "[", {"[", "leftbracket"}},
      {Key::RightBracket, "]", {"]", "rightbracket"}},
      {Key::Backslash, "\\", {"\\", "backslash"}},
      {Key::Semicolon, ";", {";", "semicolon"}},
      {Key::Quote, "'", {"'", "quote"}},
      {Key::Comma, ",", {",", "comma"}},
      {Key::Period, ".", {".", "period"}},
      {Key::Slash, "/", {"/", "slash"}},
      {Key::Grave, "`", {"`", "backtick", "grave"}},
      {Key::Section, "\u00a7", {"\u00a7", "section"}},
      {Key::JisYen, "\u00a5", {"\u00a5", "jisyen", "yen"}},
      {Key::JisEisu, "Eisu", {"eisu", "jiseisu", "\u82f1\u6570"}},
      {Key::JisKana, "Kana", {"kana", "jiskana", "\u304b\u306a"}},
      {Key::KeypadDecimal, "KeypadDecimal", {"keypad.", "keypaddecimal"}},
      {Key::KeypadMultiply, "KeypadMultiply", {"keypad*", "keypadmultiply"}},
      {Key::KeypadDivide, "KeypadDivide", {"keypad/", "keypaddivide"}},
      {Key::KeypadMinus, "KeypadMinus", {"keypad-", "keypadminus"}},
      {Key::KeypadEquals, "KeypadEquals", {"keypad=", "keypadequals"}},
      {Key::KeypadComma, "KeypadComma", {"keypad,", "keypadcomma"}},
      {Key::CapsLock, "CapsLock", {"caps", "capslock"}},
      {Key::ScrollLock, "ScrollLock", {"scroll", "scrolllock"}},
      {Key::PrintScreen, "PrintScreen", {"printscreen", "prtsc", "sysrq"}},
      {Key::ContextMenu, "ContextMenu", {"contextmenu", "menu", "apps", "application"}},
      {Key::Dictation, "Dictation", {"dictation", "globe", "voice"}},
      {Key::MouseLeft, "MouseLeft", {"mouseleft", "leftclick", "lmb", "mouse1"}},
      {Key::MouseRight, "MouseRight", {"mouseright", "rightclick", "rmb", "mouse2"}},
      {Key::MouseMiddle, "MouseMiddle", {"mousemiddle", "middleclick", "mmb", "mouse3"}},
      {Key::MouseX1, "MouseX1", {"mousex1", "xbutton1", "back", "mouse4"}},
      {Key::MouseX2, "MouseX2", {"mousex2", "xbutton2", "forward", "mouse5"}},
  };
  return table;
}

// Changes the bytes A to Z and no others, whatever the locale, so UTF-8 sequences come through
// whole.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Tables {
  std::unordered_map<std::string, Modifiers> modifier_words;
  std::unordered_map<std::string, Key> key_words;
  // Indexed by Key, like kMemberNames.
  std::array<std::string, kKeyCount> texts;
};

// The lambda runs once, on the first call, and the language guards that against concurrent
// callers. Later calls return the same constant object, so parsing and writing need no lock.
const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    auto mod = [&](Modifiers bits, std::initializer_list<std::string_view> words) {
      // emplace keeps the first entry for a word: a word added twice keeps its earlier meaning
      // without any error.
      for (auto w : words) t.modifier_words.emplace(std::string(w), bits);
    };
    // The names of different platforms share the same bits, so "win+a", "super+a" and "cmd+a"
    // parse to the same hotkey.
    mod(mods::CMD, {"cmd", "command", "win", "windows", "meta", "super"});
    mod(mods::CMD_LEFT, {"lcmd", "cmdleft", "cmd_left", "lcommand", "commandleft", "command_left",
                         "winleft", "win_left", "windowsleft", "windows_left", "metaleft",
                         "meta_left", "superleft", "super_left"});
    mod(mods::CMD_RIGHT, {"rcmd", "cmdright", "cmd_right", "rcommand", "commandright",
                          "command_right", "winright", "win_right", "windowsright",
                          "windows_right", "metaright", "meta_right", "superright", "super_right"});
    mod(mods::SHIFT, {"shift"});
    mod(mods::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"});
    mod(mods::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"});
    mod(mods::CTRL, {"ctrl", "control"});
    mod(mods::CTRL_LEFT, {"lctrl", "ctrlleft", "ctrl_left", "lcontrol", "controlleft", "control_left"});
    mod(mods::CTRL_RIGHT, {"rctrl", "ctrlright", "ctrl_right", "rcontrol", "controlright", "control_right"});
    mod(mods::OPT, {"alt", "opt", "option"});
    mod(mods::OPT_LEFT, {"lalt", "altleft", "alt_left", "lopt", "optleft", "opt_left", "loption",
                         "optionleft", "option_left"});
    mod(mods::OPT_RIGHT, {"ralt", "altright", "alt_right", "altgr", "ropt", "optright", "opt_right",
                          "roption", "optionright", "option_right"});
    mod(mods::FN, {"fn", "function"});

    // Each key starts with its member name as text. This has to come first, because the digit loop
    // and the special cases below overwrite some of these entries.
    for (size_t i = 0; i < kKeyCount; ++i) t.texts[i] = std::string(kMemberNames[i]);
    // Relies on the letters being the Key values 0 to 25 in order: i = 2 maps "c" to the third
    // member.
    for (int i = 0; i < 26; ++i) {
      t.key_words.emplace(std::string(1, static_cast<char>('a' + i)), static_cast<Key>(i));
    }
    // "7" and "num7" both mean Num7, whose text becomes "7". "keypad7" is a different key and
    // keeps its member name as text. Both runs of ten must be consecutive in Key.
    for (int i = 0; i < 10; ++i) {
      auto k = static_cast<Key>(static_cast<int>(Key::Num0) + i);
      t.key_words.emplace(std::to_string(i), k);
      t.key_words.emplace("num" + std::to_string(i), k);
      t.texts[static_cast<size_t>(k)] = std::to_string(i);
      t.key_words.emplace("keypad" + std::to_string(i),
                          static_cast<Key>(static_cast<int>(Key::Keypad0) + i));
    }
    for (int i = 0; i < 24; ++i)
      t.key_words.emplace("f" + std::to_string(i + 1), static_cast<Key>(static_cast<int>(Key::F1) + i));
    // Keys whose one word is their member name in lower case. A new key needs an entry here, in a
    // loop above or in specials(); without one it would have a text but could not be typed. The
    // keypad's plus is here as "keypadplus", because "keypad+" would be split.
    for (Key k : {Key::PlayPause, Key::Stop, Key::PrevTrack, Key::NextTrack, Key::Space, Key::Tab,
                  Key::Home, Key::End, Key::PageUp, Key::PageDown, Key::JisUnderscore,
                  Key::KeypadPlus, Key::KeypadClear, Key::KeypadEnter, Key::NumLock})
      t.key_words.emplace(ascii_lower(kMemberNames[static_cast<size_t>(k)]), k);
    for (const auto& s : specials()) {
      t.texts[static_cast<size_t>(s.key)] = std::string(s.text);
      for (auto w : s.words) t.key_words.emplace(std::string(w), s.key);
    }
    return t;
  }();
  return t;
}

// White space of Unicode that can surround a typed binding: ASCII blanks, NBSP, NEL, the
// U+2000 block, line and paragraph separators, ideographic space. Other characters are kept
// as written. Only a whole sequence inside the text counts: a cut one is kept as text.
constexpr std::array<std::string_view, 19> kSpaceSequences{
    "\u00a0", "\u0085", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// Byte length of the white space that starts at i, or 0 when there is none: 1 for a tab, 2 for
// NBSP, 3 for U+3000. i must be below the size, since the first byte is read unchecked.
size_t space_len(std::string_view s, size_t i) {
  const std::string_view rest = s.substr(i);
  const unsigned char c = static_cast<unsigned char>(rest.front());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  for (std::string_view space : kSpaceSequences)
    if (rest.starts_with(space)) return space.size();
  return 0;
}

size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  // Walk back to the start of the last UTF-8 sequence.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  size_t n = space_len(s, i);
  // The sequence must reach exactly to the end. For a blank followed by a stray continuation byte
  // the walk stops at the blank, which is 1 long while 2 bytes remain, so nothing is cut.
  return n == s.size() - i ? n : 0;
}

}  // namespace

// Cuts one whole character per pass, first from the front, then from the back; white space inside
// stays. Text that is all white space is used up by the first loop. The result points into the
// argument and must not outlive its buffer.
std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    size_t n = space_len(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = trailing_space_len(s);
    if (!n) break;
    s.remove_suffix(n);
  }
  return s;
}

// Holds as long as the mouse buttons are the last members of Key; a key added behind them would
// count as a button.
bool is_mouse_button(Key key) { return key >= Key::MouseLeft; }

std::string hotkey_id_text(HotkeyId id) { return fmt::format("HotkeyId({})", id); }

std::string HotkeyError::message() const {
  switch (kind) {
    case HotkeyErrorKind::Io: return "IO error: " + detail;
    case HotkeyErrorKind::AccessibilityNotGranted:
      return "Accessibility permission not granted. Please enable it in System Settings > "
             "Privacy & Security > Accessibility";
    case HotkeyErrorKind::EventTapCreation: return "Failed to create event tap: " + detail;
    case HotkeyErrorKind::RunLoopSourceCreation: return "Failed to create run loop source";
    case HotkeyErrorKind::HotkeyNotFound: return "Hotkey with id " + detail + " not found";
    case HotkeyErrorKind::AlreadyRegistered: return "Hotkey already registered: " + detail;
    case HotkeyErrorKind::EventLoopNotRunning: return "Event loop not running";
    case HotkeyErrorKind::Timeout: return "Operation timed out";
    case HotkeyErrorKind::RecordingFailed: return "Failed to start recording";
    case HotkeyErrorKind::Platform: return "Platform error: " + detail;
    case HotkeyErrorKind::EmptyHotkey:
      return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case HotkeyErrorKind::InvalidFormat: return "Invalid hotkey format: " + detail;
    case HotkeyErrorKind::UnknownKey: return "Unknown key: " + detail;
    case HotkeyErrorKind::UnknownModifier: return "Unknown modifier: " + detail;
    case HotkeyErrorKind::MutexPoisoned: return "Internal error: Mutex poisoned";
  }
  // A kind without a case above shows its bare detail.
  return detail;
}

// Splits at "+", trims each part and looks it up without regard to ASCII case. The order of the
// parts does not matter: "A + Ctrl" and "ctrl+a" give the same hotkey. Modifiers add up, while a
// second key is an error, even when it repeats the first.
HotkeyResult<Hotkey> parse_hotkey(std::string_view text) {
  using E = HotkeyErrorKind;
  std::string_view rest = trim_unicode(text);
  if (rest.empty()) return tl::unexpected(HotkeyError{E::EmptyHotkey, {}});
  const Tables& t = tables();
  Hotkey hotkey;
  while (true) {
    size_t plus = rest.find('+');
    // With no "+" left, plus is npos and substr takes everything that remains, which makes this
    // the last part.
    std::string_view part = trim_unicode(rest.substr(0, plus));
    // Empty parts are skipped, so "ctrl++a" reads as "ctrl+a", and "ctrl+" names just the
    // modifier.
    if (!part.empty()) {
      // Lower-casing covers ASCII; the few non-ASCII words have no case.
      std::string lower = ascii_lower(part);
      // Modifiers are tried before keys and before the test for a second key, so they may also
      // follow the key.
      if (auto m = t.modifier_words.find(lower); m != t.modifier_words.end()) {
        hotkey.modifiers |= m->second;
      } else if (hotkey.key) {
        // Comes before the key lookup: in "a+zzz" the complaint is about a second key, not about
        // an unknown word.
        return tl::unexpected(HotkeyError{
            E::InvalidFormat,
            fmt::format("Multiple keys specified: already have a key, found '{}'", part)});
      } else if (auto k = t.key_words.find(lower); k != t.key_words.end()) {
        hotkey.key = k->second;
      } else {
        // Reports the part as typed, trimmed but not lower-cased.
        return tl::unexpected(HotkeyError{E::UnknownKey, std::string(part)});
      }
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Catches a text like "+", which passes the first test for emptiness but sets neither a key nor
  // a modifier.
  if (!hotkey.valid()) return tl::unexpected(HotkeyError{E::EmptyHotkey, {}});
  return hotkey;
}

std::string_view key_member_name(Key key) { return kMemberNames[static_cast<size_t>(key)]; }

// The form that parse_hotkey reads back, unlike the member name: LeftArrow gives "Left", Num1
// gives "1".
std::string key_text(Key key) { return tables().texts[static_cast<size_t>(key)]; }

// Both bits of a pair give the bare name, one bit the name with its side: CTRL_LEFT is "CtrlLeft",
// CTRL_LEFT with CTRL_RIGHT is "Ctrl". The order is fixed whatever was typed, and each word is in
// the parser's modifier table once lower-cased. No modifiers give an empty string.
std::string modifiers_text(Modifiers m) {
  std::vector<std::string> words;
  auto pair = [&](Modifiers left, Modifiers right, const char* name) {
    bool l = m & left, r = m & right;
    if (l && r) words.emplace_back(name);
    else if (l) words.push_back(std::string(name) + "Left");
    else if (r) words.push_back(std::string(name) + "Right");
  };
  pair(mods::CTRL_LEFT, mods::CTRL_RIGHT, "Ctrl");
  pair(mods::OPT_LEFT, mods::OPT_RIGHT, "Opt");
  pair(mods::SHIFT_LEFT, mods::SHIFT_RIGHT, "Shift");
  pair(mods::CMD_LEFT, mods::CMD_RIGHT, "Cmd");
  if (m & mods::FN) words.emplace_back("Fn");
  return fmt::format("{}", fmt::join(words, "+"));
}

// CTRL_LEFT with LeftArrow gives "CtrlLeft+Left". The "(none)" for an empty hotkey is for display;
// the parser does not know that word.
std::string hotkey_text(const Hotkey& h) {
  std::string m = modifiers_text(h.modifiers);
  if (h.key) return m.empty() ? key_text(*h.key) : m + "+" + key_text(*h.key);
  return m.empty() ? "(none)" : m;
}

// Lists single bits, so a pair with both sides set shows as two names, unlike in hotkey_text.
// CTRL_LEFT with A gives "Hotkey { modifiers: CTRL_LEFT, key: Some(A) }"; the doubled braces in
// the format string each print one.
std::string hotkey_debug(const Hotkey& h) {
  static constexpr std::array<std::pair<Modifiers, const char*>, 9> names{{
      {mods::CMD_LEFT, "CMD_LEFT"}, {mods::SHIFT_LEFT, "SHIFT_LEFT"}, {mods::CTRL_LEFT, "CTRL_LEFT"},
      {mods::OPT_LEFT, "OPT_LEFT"}, {mods::FN, "FN"}, {mods::CMD_RIGHT, "CMD_RIGHT"},
      {mods::SHIFT_RIGHT, "SHIFT_RIGHT"}, {mods::CTRL_RIGHT, "CTRL_RIGHT"}, {mods::OPT_RIGHT, "OPT_RIGHT"},
  }};
  std::vector<std::string> set;
  for (auto [bit, name] : names)
    if (h.modifiers & bit) set.emplace_back(name);
  std::string key = h.key ? fmt::format("Some({})", key_member_name(*h.key)) : "None";
  return fmt::format("Hotkey {{ modifiers: {}, key: {} }}",
                     set.empty() ? std::string("(empty)") : fmt::format("{}", fmt::join(set, " | ")), key);
}

// Compares pair by pair. A pair the binding does not mention must not be held at all, so a binding
// of "a" alone does not match while Shift is down. Fn has no sides and must be equal in both.
bool modifiers_match(Modifiers required, Modifiers current) {
  auto pair = [&](Modifiers left, Modifiers right) {
    bool rl = required & left, rr = required & right;
    bool hl = current & left, hr = current & right;
    // Both bits required means either side will do, not both at once.
    if (rl && rr) return hl || hr;
    // The other side is not looked at: a required CTRL_LEFT still matches when both Ctrl keys are
    // held.
    if (rl) return hl;
    if (rr) return hr;
    return !hl && !hr;
  };
  return pair(mods::CMD_LEFT, mods::CMD_RIGHT) && pair(mods::SHIFT_LEFT, mods::SHIFT_RIGHT) &&
         pair(mods::CTRL_LEFT, mods::CTRL_RIGHT) && pair(mods::OPT_LEFT, mods::OPT_RIGHT) &&
         ((required & mods::FN) == (current & mods::FN));
}

// Two bindings overlap when some set of held modifiers would trigger both, found by trying each
// mask up to mods::ALL. A with CTRL_LEFT and A with CTRL_RIGHT overlap, as holding both Ctrl keys
// satisfies each; adding SHIFT_LEFT to just one of them ends that, since the other then needs
// Shift to be up. Modifiers must be able to hold a value above mods::ALL, or the loop would not
// end.
bool hotkeys_overlap(const Hotkey& a, const Hotkey& b) {
  // Two bindings without a key compare equal here and can overlap; one with a key and one without
  // cannot.
  if (a.key != b.key) return false;
  // Asked of the matcher itself, so the two can never disagree.
  for (Modifiers held = 0; held <= mods::ALL; ++held)
    if (modifiers_match(a.modifiers, held) && modifiers_match(b.modifiers, held)) return true;
  return false;
}

}  // namespace murvelle::keys
