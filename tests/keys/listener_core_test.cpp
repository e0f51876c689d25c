/*
 * Drives HookCore without a real hook and checks its two outputs: the verdict on whether a key
 * passes or is swallowed, and the events put on the queue. The blocking set decides the verdicts,
 * while the queue receives events for swallowed and passed keys alike. The tests also cover the
 * repair of modifier state that has gone stale, the mapping of codes to keys, and the ways a
 * blocking pop ends.
 */
#include "keys/listener_core.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace murvelle::keys {
namespace {

// Input codes (X keycode minus 8).
constexpr uint32_t kCtrlL = 29, kCtrlR = 97, kShiftL = 42, kSuperL = 125, kAltL = 56;
constexpr uint32_t kSpace = 57, kEscape = 1, kMinusPos = 12;

// A core with its shared blocking set and queue, plus a set of held codes that plays the system's
// own key state. The core member comes after the two it is built from, since members are
// initialised in order of declaration.
struct Rig {
  std::shared_ptr<BlockingSet> blocking = std::make_shared<BlockingSet>();
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  HookCore core{blocking, queue};
  std::set<uint32_t> held;

  explicit Rig(std::initializer_list<const char*> blocking_texts) {
    // Each text must parse, as the result is dereferenced unchecked.
    for (auto t : blocking_texts) blocking->hotkeys.insert(*parse_hotkey(t));
  }
  Verdict key(uint32_t code, bool down, uint32_t keysym = 0) {
    // The held set changes before the core is called, so the state it queries already includes
    // this key. Tests can also edit the set directly to make the two disagree.
    if (down) held.insert(code); else held.erase(code);
    return core.key(code, keysym, down, [&] { return modifiers_held([&](uint32_t c) { return held.count(c) > 0; }); });
  }
  std::vector<KeyEvent> drain() {
    std::vector<KeyEvent> out;
    while (auto e = queue->try_pop()) out.push_back(*e);
    return out;
  }
};

TEST(ListenerCore, CtrlSpaceSwallowsSpaceButPassesCtrl) {
  Rig rig{"ctrl+space"};
  EXPECT_EQ(rig.key(kCtrlL, true), Verdict::Pass);
  EXPECT_EQ(rig.key(kSpace, true), Verdict::Swallow);
  EXPECT_EQ(rig.key(kSpace, true), Verdict::Swallow);  // auto-repeat: swallowed again
  EXPECT_EQ(rig.key(kSpace, false), Verdict::Swallow);
  EXPECT_EQ(rig.key(kCtrlL, false), Verdict::Pass);
  // Each event gives the modifier that changed, the modifiers held afterwards, whether it was a
  // press, and the key. Releasing Ctrl therefore carries CTRL_LEFT as the change and 0 as the held
  // set.
  EXPECT_EQ(rig.drain(), (std::vector<KeyEvent>{
                             {mods::CTRL_LEFT, mods::CTRL_LEFT, true, std::nullopt},
                             {std::nullopt, mods::CTRL_LEFT, true, Key::Space},
                             {std::nullopt, mods::CTRL_LEFT, true, Key::Space},
                             {std::nullopt, mods::CTRL_LEFT, false, Key::Space},
                             {mods::CTRL_LEFT, 0, false, std::nullopt},
                         }));
}

TEST(ListenerCore, VerdictsForHeldSets) {
  struct Case { std::vector<uint32_t> held; uint32_t key; Verdict verdict; };
  // Generic Ctrl is met by the right key as well. An extra Shift breaks the match, and a hotkey
  // without modifiers, such as escape, needs none held.
  const Case cases[] = {
      {{kCtrlR}, kSpace, Verdict::Swallow},
      {{kCtrlL, kShiftL}, kSpace, Verdict::Pass},
      {{}, kSpace, Verdict::Pass},
      {{}, kEscape, Verdict::Swallow},
      {{kAltL}, kEscape, Verdict::Pass},
  };
  for (const Case& c : cases) {
    Rig rig{"ctrl+space", "escape"};
    for (uint32_t h : c.held) rig.key(h, true);
    EXPECT_EQ(rig.key(c.key, true), c.verdict) << c.key << " with " << c.held.size() << " held";
  }
}

TEST(ListenerCore, ModifierOnlyHotkeySwallowsTheCompletingPressOnly) {
  Rig rig{"ctrl+shift"};
  EXPECT_EQ(rig.key(kCtrlL, true), Verdict::Pass);
  EXPECT_EQ(rig.key(kShiftL, true), Verdict::Swallow);
  EXPECT_EQ(rig.key(kShiftL, true), Verdict::Pass);  // repeat of a held modifier: no event
  EXPECT_EQ(rig.key(kShiftL, false), Verdict::Pass);
  // Four calls give three events: Ctrl pressed, Shift pressed and Shift released. The repeat adds
  // none.
  EXPECT_EQ(rig.drain().size(), 3u);
}

TEST(ListenerCore, StaleModifiersAreReleasedInFixedOrderBeforeTheNextKey) {
  Rig rig{};
  rig.key(kCtrlL, true);
  rig.key(kSuperL, true);
  rig.key(kShiftL, true);
  // Discards the three presses, so that the next drain shows just what follows.
  rig.drain();
  rig.held.clear();  // releases the system never delivered
  rig.key(kSpace, true);
  // The releases come as Cmd, Shift, Ctrl, though the keys were pressed as Ctrl, Super, Shift.
  // Each one carries the modifiers still left, so the space that follows sees none.
  EXPECT_EQ(rig.drain(), (std::vector<KeyEvent>{
                             {mods::CMD_LEFT, mods::SHIFT_LEFT | mods::CTRL_LEFT, false, std::nullopt},
                             {mods::SHIFT_LEFT, mods::CTRL_LEFT, false, std::nullopt},
                             {mods::CTRL_LEFT, 0, false, std::nullopt},
                             {std::nullopt, 0, true, Key::Space},
                         }));
}

TEST(ListenerCore, ButtonsAndKeyMapping) {
  Rig rig{};
  auto none = [] { return Modifiers{0}; };
  auto ctrl = [] { return mods::CTRL_LEFT; };
  rig.core.button(1, true, none);   // plain left click: no event
  rig.core.button(4, true, none);   // wheel: ignored
  rig.core.button(2, true, none);
  // A release is reported even though no press of this button came before it.
  rig.core.button(9, false, none);
  rig.core.button(3, true, ctrl);   // resync adopts Ctrl silently, then the click counts
  EXPECT_EQ(rig.drain(), (std::vector<KeyEvent>{
                             {std::nullopt, 0, true, Key::MouseMiddle},
                             {std::nullopt, 0, false, Key::MouseX2},
                             {std::nullopt, mods::CTRL_LEFT, true, Key::MouseRight},
                         }));
  struct M { uint32_t code, keysym; std::optional<Key> key; };
  // The keysym decides for letters, so code 30 is Q when the layout says so and A without a
  // keysym. Code 12 stays Minus even when the layout gives ')'. Modifier codes and unknown ones
  // give no key.
  const M cases[] = {
      {30, 'q', Key::Q},            // AZERTY: the layout names the letter
      {30, 0, Key::A},              // no keysym: US position
      {kMinusPos, ')', Key::Minus}, // punctuation keeps its position
      {28, 0, Key::Return}, {96, 0, Key::KeypadEnter}, {11, '0', Key::Num0},
      {kCtrlL, 0, std::nullopt}, {240, 0, std::nullopt},
  };
  for (const M& c : cases) EXPECT_EQ(key_for_code(c.code, c.keysym), c.key) << c.code;
}

// The blocking pop ends in each of its three ways: an event, the hook's end, a stop request
// made while it sleeps.
TEST(EventQueue, BlockingPopEndsOnEventCloseOrStop) {
  KeyEvent space{std::nullopt, 0, true, Key::Space};
  EventQueue queue;
  queue.push(space);
  queue.close();
  EXPECT_EQ(queue.pop({}), space);  // what was queued before the close is still handed out
  // Closed and empty, the queue returns at once. The default token can never request a stop, so
  // only the close can end this call.
  EXPECT_EQ(queue.pop({}), std::nullopt);

  EventQueue idle;
  std::stop_source stop;
  // Starts out holding an event, so that an empty value at the end proves pop returned one.
  std::optional<KeyEvent> got = space;
  std::thread waiter([&] { got = idle.pop(stop.get_token()); });
  // The request may come before the waiter enters pop or while it sleeps. Either way pop must
  // return, or the join below would hang.
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace murvelle::keys
