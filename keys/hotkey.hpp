#pragma once
// Hotkeys of the key-hook listener: modifier bits, the 126 keys, the text grammar that
// binding texts are written in, and the listener's error type.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace murvelle::keys {

// Side-specific bits; the four pair masks mean "either side".
using Modifiers = uint32_t;
namespace mods {
inline constexpr Modifiers CMD_LEFT = 0x1;
inline constexpr Modifiers SHIFT_LEFT = 0x2;
inline constexpr Modifiers CTRL_LEFT = 0x4;
inline constexpr Modifiers OPT_LEFT = 0x8;
inline constexpr Modifiers FN = 0x10;
inline constexpr Modifiers CMD_RIGHT = 0x20;
inline constexpr Modifiers SHIFT_RIGHT = 0x40;
inline constexpr Modifiers CTRL_RIGHT = 0x80;
inline constexpr Modifiers OPT_RIGHT = 0x100;
inline constexpr Modifiers CMD = CMD_LEFT | CMD_RIGHT;
inline constexpr Modifiers SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
inline constexpr Modifiers CTRL = CTRL_LEFT | CTRL_RIGHT;
inline constexpr Modifiers OPT = OPT_LEFT | OPT_RIGHT;
inline constexpr Modifiers ALL = 0x1ff;
// Win and Alt keys of both sides.
inline constexpr Modifiers WIN_ALT = CMD | OPT;
}  // namespace mods

enum class Key : uint8_t {
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  PlayPause, Stop, PrevTrack, NextTrack,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
  LeftArrow, RightArrow, UpArrow, DownArrow,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
  Grave, Section,
  JisYen, JisUnderscore, JisEisu, JisKana,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter,
  KeypadMinus, KeypadEquals, KeypadComma,
  CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};
inline constexpr size_t kKeyCount = 126;

bool is_mouse_button(Key key);

struct Hotkey {
  Modifiers modifiers = 0;
  std::optional<Key> key;
  bool operator==(const Hotkey&) const = default;
  bool valid() const { return modifiers != 0 || key.has_value(); }
};

struct HotkeyHash {
  size_t operator()(const Hotkey& h) const {
    return std::hash<uint32_t>()(h.modifiers * 131u + (h.key ? static_cast<uint32_t>(*h.key) + 1 : 0));
  }
};

using HotkeyId = uint32_t;
// "HotkeyId(3)".
std::string hotkey_id_text(HotkeyId id);

enum class HotkeyErrorKind {
  Io, AccessibilityNotGranted, EventTapCreation, RunLoopSourceCreation, HotkeyNotFound,
  AlreadyRegistered, EventLoopNotRunning, Timeout, RecordingFailed, Platform, EmptyHotkey,
  InvalidFormat, UnknownKey, UnknownModifier, MutexPoisoned,
};

struct HotkeyError {
  HotkeyErrorKind kind = HotkeyErrorKind::Platform;
  std::string detail;  // the text the kind's message carries, if any
  std::string message() const;
};

template <class T>
using HotkeyResult = tl::expected<T, HotkeyError>;

// The text without the Unicode white space at its ends.
std::string_view trim_unicode(std::string_view text);

// Binding text to hotkey: words joined by "+", any order, case-insensitive.
HotkeyResult<Hotkey> parse_hotkey(std::string_view text);

// "Ctrl+Shift+Space"; modifiers Ctrl, Opt, Shift, Cmd, Fn; "(none)" when empty.
std::string key_text(Key key);
std::string modifiers_text(Modifiers modifiers);
std::string hotkey_text(const Hotkey& hotkey);
// "Hotkey { modifiers: CTRL_LEFT | CTRL_RIGHT, key: Some(Space) }".
std::string hotkey_debug(const Hotkey& hotkey);
// Member name, e.g. "LeftArrow".
std::string_view key_member_name(Key key);

// Whether the held set satisfies the required one: per side pair, both bits required means
// either side held, one bit means that side held, none means neither held; FN must equal.
bool modifiers_match(Modifiers required, Modifiers current);
// Whether one press can fire both: the same key, and some held set that satisfies both (a
// plain Ctrl covers either side's, so ctrl+space and lctrl+space overlap; so do lctrl+space and
// rctrl+space, with both Ctrls held).
bool hotkeys_overlap(const Hotkey& a, const Hotkey& b);

}  // namespace murvelle::keys
