/*
 * Turns raw key and button input into key events, decides whether the input is swallowed, and
 * queues the events for a reader. HookCore::key and HookCore::button translate codes through the
 * lookup functions, bring the tracked modifiers_ in line with the physical state before ordinary
 * input, then queue an event and return a Verdict. Swallowing and queueing are separate: a blocked
 * input is still queued, so the hotkey it completes can fire.
 */
#include "keys/listener_core.hpp"

#include <array>

namespace murvelle::keys {

void EventQueue::push(KeyEvent event) {
  // A default time_point means unset, so such an event gets the time of queueing.
  if (event.at == std::chrono::steady_clock::time_point{}) event.at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    // Events pushed after close are dropped, while those already queued stay readable.
    if (closed_) return;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<KeyEvent> EventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  KeyEvent e = events_.front();
  events_.pop_front();
  return e;
}

HotkeyResult<KeyEvent> EventQueue::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [&] { return !events_.empty() || closed_; });
  // Queued events win over closed, so a reader gets EventLoopNotRunning only once the queue is
  // empty.
  if (!events_.empty()) {
    KeyEvent e = events_.front();
    events_.pop_front();
    return e;
  }
  if (closed_) return tl::unexpected(HotkeyError{HotkeyErrorKind::EventLoopNotRunning, {}});
  return tl::unexpected(HotkeyError{HotkeyErrorKind::Timeout, {}});
}

std::optional<KeyEvent> EventQueue::pop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Wakes on an event, close or a stop request. An event already queued is returned even if stop
  // was requested, so event_thread tests the token itself before each call.
  ready_.wait(lock, stop, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  KeyEvent e = events_.front();
  events_.pop_front();
  return e;
}

namespace {

constexpr std::array<std::pair<uint32_t, Modifiers>, 8> kModifierCodes{{
    {125, mods::CMD_LEFT}, {126, mods::CMD_RIGHT}, {42, mods::SHIFT_LEFT}, {54, mods::SHIFT_RIGHT},
    {29, mods::CTRL_LEFT}, {97, mods::CTRL_RIGHT}, {56, mods::OPT_LEFT}, {100, mods::OPT_RIGHT},
}};

// Stale modifiers are released in this order.
constexpr std::array<Modifiers, 8> kResyncOrder{mods::CMD_LEFT,  mods::CMD_RIGHT, mods::SHIFT_LEFT,
                                                mods::SHIFT_RIGHT, mods::CTRL_LEFT, mods::CTRL_RIGHT,
                                                mods::OPT_LEFT,  mods::OPT_RIGHT};

// Relies on Key listing A to Z, Num0 to Num9, F1 to F12 and F13 to F24 without gaps; reordering
// the enum breaks these lookups.
Key key_at(Key first, int offset) { return static_cast<Key>(static_cast<int>(first) + offset); }

// Input codes by US position.
std::optional<Key> key_by_position(uint32_t code) {
  static constexpr std::array<char, 10> row1{'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p'};
  static constexpr std::array<char, 9> row2{'a', 's', 'd', 'f', 'g', 'h', 'j', 'k', 'l'};
  static constexpr std::array<char, 7> row3{'z', 'x', 'c', 'v', 'b', 'n', 'm'};
  // Code 18 gives row1[2], which is 'e'; 'e' - 'a' is 4, so the result is Key::E.
  if (code >= 16 && code <= 25) return key_at(Key::A, row1[code - 16] - 'a');
  if (code >= 30 && code <= 38) return key_at(Key::A, row2[code - 30] - 'a');
  if (code >= 44 && code <= 50) return key_at(Key::A, row3[code - 44] - 'a');
  // Code 2 is Num1 and code 10 is Num9; zero follows nine at code 11, so the switch handles it.
  if (code >= 2 && code <= 10) return key_at(Key::Num1, static_cast<int>(code) - 2);
  if (code >= 59 && code <= 68) return key_at(Key::F1, static_cast<int>(code) - 59);
  if (code >= 183 && code <= 194) return key_at(Key::F13, static_cast<int>(code) - 183);
  switch (code) {
    case 11: return Key::Num0;
    case 1: return Key::Escape;
    case 12: return Key::Minus;
    case 13: return Key::Equal;
    case 14: return Key::Delete;
    case 15: return Key::Tab;
    case 26: return Key::LeftBracket;
    case 27: return Key::RightBracket;
    case 28: return Key::Return;
    case 39: return Key::Semicolon;
    case 40: return Key::Quote;
    case 41: return Key::Grave;
    case 43: return Key::Backslash;
    case 51: return Key::Comma;
    case 52: return Key::Period;
    case 53: return Key::Slash;
    case 55: return Key::KeypadMultiply;
    case 57: return Key::Space;
    case 58: return Key::CapsLock;
    case 69: return Key::NumLock;
    case 70: return Key::ScrollLock;
    case 71: return Key::Keypad7;
    case 72: return Key::Keypad8;
    case 73: return Key::Keypad9;
    case 74: return Key::KeypadMinus;
    case 75: return Key::Keypad4;
    case 76: return Key::Keypad5;
    case 77: return Key::Keypad6;
    case 78: return Key::KeypadPlus;
    case 79: return Key::Keypad1;
    case 80: return Key::Keypad2;
    case 81: return Key::Keypad3;
    case 82: return Key::Keypad0;
    case 83: return Key::KeypadDecimal;
    case 86: return Key::Section;
    case 87: return Key::F11;
    case 88: return Key::F12;
    case 89: return Key::JisUnderscore;
    case 93: return Key::JisKana;
    case 94: return Key::JisEisu;
    case 96: return Key::KeypadEnter;
    case 98: return Key::KeypadDivide;
    case 99: return Key::PrintScreen;
    case 210: return Key::PrintScreen;
    case 102: return Key::Home;
    case 103: return Key::UpArrow;
    case 104: return Key::PageUp;
    case 105: return Key::LeftArrow;
    case 106: return Key::RightArrow;
    case 107: return Key::End;
    case 108: return Key::DownArrow;
    case 109: return Key::PageDown;
    case 110: return Key::Insert;
    case 111: return Key::ForwardDelete;
    case 117: return Key::KeypadEquals;
    case 119: return Key::Pause;
    case 121: return Key::KeypadComma;
    case 124: return Key::JisYen;
    case 127: return Key::ContextMenu;
    case 139: return Key::ContextMenu;
    case 163: return Key::NextTrack;
    case 164: return Key::PlayPause;
    case 165: return Key::PrevTrack;
    case 166: return Key::Stop;
    default: return std::nullopt;
  }
}

bool is_positional_punctuation(uint32_t code) {
  switch (code) {
    case 12: case 13: case 26: case 27: case 39: case 40: case 41: case 43: case 51: case 52:
    case 53: case 86:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Modifiers> modifier_for_code(uint32_t code) {
  for (auto [c, bit] : kModifierCodes)
    if (c == code) return bit;
  return std::nullopt;
}

std::optional<Modifiers> modifier_for_key(uint32_t code, uint32_t keysym) {
  // The code table wins; at other codes a kIsoLevel3Shift keysym counts as right Opt. Code 58 with
  // that keysym is therefore a modifier, not CapsLock.
  if (auto bit = modifier_for_code(code)) return bit;
  if (keysym == kIsoLevel3Shift) return mods::OPT_RIGHT;
  return std::nullopt;
}

std::optional<Key> key_for_code(uint32_t code, uint32_t keysym) {
  if (modifier_for_key(code, keysym)) return std::nullopt;
  if (is_positional_punctuation(code)) return key_by_position(code);
  // Latin letters and main-row digits as the layout names them.
  bool alnum_position = (code >= 2 && code <= 11) || (code >= 16 && code <= 25) ||
                        (code >= 30 && code <= 38) || (code >= 44 && code <= 50);
  // On these codes the layout's name wins over position: code 16 with keysym 'a' is Key::A, though
  // its US position is Q. Other keysyms fall back to position, so code 2 with '&' is Num1.
  if (alnum_position) {
    if (keysym >= 'a' && keysym <= 'z') return key_at(Key::A, static_cast<int>(keysym - 'a'));
    if (keysym >= 'A' && keysym <= 'Z') return key_at(Key::A, static_cast<int>(keysym - 'A'));
    if (keysym >= '0' && keysym <= '9') return key_at(Key::Num0, static_cast<int>(keysym - '0'));
  }
  return key_by_position(code);
}

Modifiers modifiers_held(const std::function<bool(uint32_t)>& pressed, const std::function<uint32_t(uint32_t)>& keysym) {
  Modifiers m = 0;
  for (auto [code, bit] : kModifierCodes)
    if (pressed(code)) m |= bit;
  // Without a keysym lookup only the eight coded modifiers are found. With one, the scan also
  // finds a level 3 shift elsewhere; codes here are X key codes minus 8, hence 0 to 247.
  if (!keysym) return m;
  // X key codes 8 to 255.
  for (uint32_t code = 0; code < 248; ++code)
    if (!modifier_for_code(code) && keysym(code) == kIsoLevel3Shift && pressed(code)) m |= mods::OPT_RIGHT;
  return m;
}

bool HookCore::blocks(Modifiers modifiers, std::optional<Key> key) const {
  if (!blocking_) return false;
  std::lock_guard lock(blocking_->mutex);
  // Keys compare as optionals, so a modifiers-only hotkey matches only input without a key: Space
  // with Ctrl held does not match plain ctrl.
  for (const Hotkey& h : blocking_->hotkeys)
    if (h.key == key && modifiers_match(h.modifiers, modifiers)) return true;
  return false;
}

void HookCore::push(KeyEvent event, At at) {
  if (at) event.at = *at;
  queue_->push(std::move(event));
}

void HookCore::resync(Modifiers physical, At at) {
  // With CTRL_LEFT and SHIFT_LEFT tracked (0x6) and only SHIFT_LEFT physically held (0x2), stale
  // is 0x4: one release event for CTRL_LEFT goes out, carrying the remaining 0x2. FN is masked
  // out, so the physical state never clears it.
  Modifiers stale = modifiers_ & ~physical & ~mods::FN;
  for (Modifiers bit : kResyncOrder) {
    if (!(stale & bit)) continue;
    modifiers_ &= ~bit;
    push(KeyEvent{bit, modifiers_, false, std::nullopt}, at);
  }
  // Held modifiers not yet tracked are added without a press event, so this step alone fires no
  // modifiers-only hotkey.
  modifiers_ |= physical & ~mods::FN;
}

Verdict HookCore::modifier(Modifiers bit, bool down, At at) {
  Modifiers next = down ? (modifiers_ | bit) : (modifiers_ & ~bit);
  if (next == modifiers_) return Verdict::Pass;  // a held modifier's repeat, or an untracked release
  modifiers_ = next;
  // Tested against the state after the change, so the press that completes a modifiers-only hotkey
  // is the one swallowed.
  bool blocked = blocks(next, std::nullopt);
  push(KeyEvent{bit, next, down, std::nullopt}, at);
  return blocked ? Verdict::Swallow : Verdict::Pass;
}

Verdict HookCore::ordinary(std::optional<Key> key, bool down, At at) {
  if (!key) return Verdict::Pass;
  bool blocked = blocks(modifiers_, key);
  push(KeyEvent{std::nullopt, modifiers_, down, key}, at);
  return blocked ? Verdict::Swallow : Verdict::Pass;
}

Verdict HookCore::key(uint32_t code, uint32_t keysym, bool down, const std::function<Modifiers()>& physical,
                     At at) {
  if (auto bit = modifier_for_key(code, keysym)) return modifier(*bit, down, at);
  // Clears modifiers whose release never arrived; otherwise the key would be matched with a
  // modifier that is no longer held.
  resync(physical(), at);
  return ordinary(key_for_code(code, keysym), down, at);
}

Verdict HookCore::button(uint32_t button, bool down, const std::function<Modifiers()>& physical, At at) {
  std::optional<Key> key;
  switch (button) {
    case 1: case 2: case 3: case 8: case 9: break;
    default: return Verdict::Pass;  // wheel and the rest: untouched, no resync
  }
  resync(physical(), at);
  switch (button) {
    // Left and right clicks count only with a modifier held; a plain one leaves key empty, and
    // ordinary passes it without an event. The test must follow resync, which may just have
    // cleared a stale modifier.
    case 1: if (modifiers_) key = Key::MouseLeft; break;
    case 3: if (modifiers_) key = Key::MouseRight; break;
    case 2: key = Key::MouseMiddle; break;
    case 8: key = Key::MouseX1; break;
    case 9: key = Key::MouseX2; break;
  }
  return ordinary(key, down, at);
}

}  // namespace murvelle::keys
