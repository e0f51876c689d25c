// The X11 key hook against a private X server: xdotool types through XTest, a focused probe
// window records what reaches the application, the listener's queue what the hook saw.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keys/listener_core.hpp"
#include "platform/key_hook.hpp"
#include "platform/linux/x11_input.hpp"
#include "platform/x11_test_support.hpp"

namespace murvelle::platform {
namespace {

using namespace std::chrono_literals;
using namespace x11_test;
using keys::Key;
using keys::KeyEvent;
namespace m = keys::mods;

keys::Hotkey hotkey(const char* text) {
  auto h = keys::parse_hotkey(text);
  EXPECT_TRUE(h) << text;
  return h ? *h : keys::Hotkey{};
}

class X11KeyHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocking = std::make_shared<keys::BlockingSet>();
    queue = std::make_shared<keys::EventQueue>();
    auto started = start_x11_key_hook(std::make_shared<keys::HookCore>(blocking, queue));
    ASSERT_TRUE(started) << started.error();
    hook = std::move(*started);
    space = keycode_of(probe.c, 0x20);
    control = keycode_of(probe.c, 0xffe3);
    ASSERT_NE(space, 0);
    ASSERT_NE(control, 0);
  }

  void block(const keys::Hotkey& h) {
    {
      std::lock_guard lock(blocking->mutex);
      blocking->hotkeys.insert(h);
    }
    auto r = hook->grab(h);
    ASSERT_TRUE(r) << r.error();
  }

  // What the hook saw until `last` arrived; a generous deadline only turns a lost event
  // into a failure instead of a hang.
  std::vector<KeyEvent> seen_until(const KeyEvent& last) {
    std::vector<KeyEvent> out;
    while (auto e = queue->pop_for(10s)) {
      out.push_back(*e);
      if (*e == last) break;
    }
    return out;
  }

  // A hook that reads the keyboard map anew, with a queue of its own.
  void restart_hook() {
    hook.reset();
    auto restarted =
        start_x11_key_hook(std::make_shared<keys::HookCore>(blocking, queue = std::make_shared<keys::EventQueue>()));
    ASSERT_TRUE(restarted) << restarted.error();
    hook = std::move(*restarted);
  }

  static KeyEvent key(Key k, bool down, keys::Modifiers held) { return {std::nullopt, held, down, k}; }
  static KeyEvent modifier(keys::Modifiers bit, bool down) { return {bit, down ? bit : 0, down, std::nullopt}; }

  Probe probe;
  std::shared_ptr<keys::BlockingSet> blocking;
  std::shared_ptr<keys::EventQueue> queue;
  std::unique_ptr<KeyHook> hook;
  xcb_keycode_t space = 0, control = 0;
};

TEST_F(X11KeyHookTest, BlockingHotkeyIsSeenButNeverReachesTheFocusUnderAnyLockState) {
  block(hotkey("ctrl+space"));
  // xdotool lets Control go first; while the grab is active both releases come to the hook.
  const std::vector<KeyEvent> expected{modifier(m::CTRL_LEFT, true), key(Key::Space, true, m::CTRL_LEFT),
                                       modifier(m::CTRL_LEFT, false), key(Key::Space, false, 0)};
  for (const char* locks : {"", "Num_Lock", "Num_Lock Caps_Lock"}) {
    SCOPED_TRACE(std::string("locks on: ") + locks);
    if (*locks) {
      xdotool(std::string("key ") + locks);
      // Lock keys are ordinary keys to the hook: drain them.
      auto last = std::string(locks) == "Num_Lock" ? Key::NumLock : Key::CapsLock;
      seen_until(key(last, false, 0));
    }
    probe.pressed();
    xdotool("key ctrl+space");
    EXPECT_EQ(seen_until(expected.back()), expected);
    auto reached = probe.pressed();
    EXPECT_EQ(std::count(reached.begin(), reached.end(), space), 0);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), control), 1);
    if (*locks) {
      xdotool(std::string("key ") + locks);
      seen_until(key(std::string(locks) == "Num_Lock" ? Key::NumLock : Key::CapsLock, false, 0));
    }
  }
  // Space alone is observed and passed on.
  xdotool("key space");
  EXPECT_EQ(seen_until(key(Key::Space, false, 0)), (std::vector{key(Key::Space, true, 0), key(Key::Space, false, 0)}));
  auto reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), space), 1);
}

// The grab covers both Control keys; the rules replay what the hotkey's side does not match.
TEST_F(X11KeyHookTest, GrabbedPressTheRulesDoNotBlockIsReplayedToTheFocus) {
  block(hotkey("ctrl_right+space"));
  xdotool("key ctrl+space");  // xdotool's ctrl is the left one
  seen_until(key(Key::Space, false, 0));
  auto reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), space), 1);
}

TEST_F(X11KeyHookTest, UngrabbedHotkeyReachesTheFocusAgain) {
  auto h = hotkey("ctrl+space");
  block(h);
  {
    std::lock_guard lock(blocking->mutex);
    blocking->hotkeys.clear();
  }
  hook->ungrab(h);
  xdotool("key ctrl+space");
  seen_until(key(Key::Space, false, 0));
  auto reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), space), 1);
}

// The cancel key is claimed and given back once per dictation: after many quick pairs it is
// the focus's again, and while claimed it never reaches the focus.
TEST_F(X11KeyHookTest, EscapeIsTheFocusAgainAfterQuickGrabAndReleasePairs) {
  auto escape = hotkey("escape");
  const xcb_keycode_t code = keycode_of(probe.c, 0xff1b);
  ASSERT_NE(code, 0);
  auto unblock = [&] {
    {
      std::lock_guard lock(blocking->mutex);
      blocking->hotkeys.clear();
    }
    hook->ungrab(escape);
  };
  for (int i = 0; i < 200; ++i) {
    block(escape);
    unblock();
  }
  block(escape);
  xdotool("key Escape");
  seen_until(key(Key::Escape, false, 0));
  auto reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), code), 0);
  unblock();
  xdotool("key Escape");
  seen_until(key(Key::Escape, false, 0));
  reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), code), 1);
}

// A changed keyboard map makes the hook grab everything again: the hotkey is still kept from
// the focus afterwards, and a key that is not a hotkey still reaches it.
TEST_F(X11KeyHookTest, AChangedKeyboardMapKeepsTheHotkeyGrabbed) {
  block(hotkey("ctrl+space"));
  // Keycode 93 has no symbols in the server's map: giving it one announces a new map.
  ASSERT_EQ(std::system("xmodmap -e 'keycode 93 = F20'"), 0);
  probe.pressed();
  xdotool("key ctrl+space");
  seen_until(key(Key::Space, false, 0));
  xdotool("key space");
  seen_until(key(Key::Space, false, 0));
  auto reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), space), 1) << "only the plain space";
  ASSERT_EQ(std::system("xmodmap -e 'keycode 93 ='"), 0);
}

// ctrl+space and lctrl+space are one X grab: giving one back keeps the other swallowed.
TEST_F(X11KeyHookTest, HotkeysSharingAGrabKeepItUntilTheLastGoes) {
  auto either = hotkey("ctrl+space"), left = hotkey("lctrl+space");
  block(either);
  block(left);
  {
    std::lock_guard lock(blocking->mutex);
    blocking->hotkeys.erase(left);
  }
  hook->ungrab(left);
  // Still ours: another client cannot take the combination.
  xcb_connection_t* rival = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(rival)).data->root;
  xcb_generic_error_t* refused =
      xcb_request_check(rival, xcb_grab_key_checked(rival, 1, root, XCB_MOD_MASK_CONTROL, space, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC));
  EXPECT_NE(refused, nullptr);
  std::free(refused);
  xcb_disconnect(rival);
  round_trip(probe.c);
  probe.pressed();
  xdotool("key ctrl+space");
  seen_until(key(Key::Space, false, 0));
  auto reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), space), 0);
  {
    std::lock_guard lock(blocking->mutex);
    blocking->hotkeys.clear();
  }
  hook->ungrab(either);
  xdotool("key ctrl+space");
  seen_until(key(Key::Space, false, 0));
  reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), space), 1);
}

// On a German layout AltGr sets Mod5, not Alt's Mod1: altgr+e is swallowed (no € typed)
// under every lock state.
TEST_F(X11KeyHookTest, AltGrHotkeyIsSwallowedOnAGermanLayout) {
  ASSERT_EQ(std::system("setxkbmap de"), 0);
  ASSERT_NO_FATAL_FAILURE(restart_hook());
  const xcb_keycode_t e = keycode_of(probe.c, 'e');
  ASSERT_NE(e, 0);
  block(hotkey("altgr+e"));
  for (const char* locks : {"", "Num_Lock", "Caps_Lock"}) {
    SCOPED_TRACE(std::string("locks on: ") + locks);
    if (*locks) {
      xdotool(std::string("key ") + locks);
      seen_until(key(std::string(locks) == "Num_Lock" ? Key::NumLock : Key::CapsLock, false, 0));
    }
    probe.pressed();
    xdotool("key 108+e");  // the right Alt key, which this layout makes AltGr
    seen_until(key(Key::E, false, 0));
    auto reached = probe.pressed();
    EXPECT_EQ(std::count(reached.begin(), reached.end(), e), 0);
    if (*locks) {
      xdotool(std::string("key ") + locks);
      seen_until(key(std::string(locks) == "Num_Lock" ? Key::NumLock : Key::CapsLock, false, 0));
    }
  }
  ASSERT_EQ(std::system("setxkbmap us"), 0);
}

// The German layout has its level-3 key on key code 92 as well as on the right Alt, and
// XTest typing (like a layout's level-3 options) presses that one for AltGr. It is AltGr all
// the same: a capture through it keeps the modifier, never a bare e that would then take every
// e typed, and altgr+e pressed with it is swallowed.
TEST_F(X11KeyHookTest, TheLevelThreeKeyIsAltGrOnWhateverKeyCodeCarriesIt) {
  ASSERT_EQ(std::system("setxkbmap de"), 0);
  struct Us {
    ~Us() { (void)std::system("setxkbmap us"); }
  } us;
  ASSERT_NO_FATAL_FAILURE(restart_hook());
  const xcb_keycode_t e = keycode_of(probe.c, 'e');
  ASSERT_NE(e, 0);
  xdotool("key 92+e");
  EXPECT_EQ(seen_until(key(Key::E, false, 0)),
            (std::vector{modifier(m::OPT_RIGHT, true), key(Key::E, true, m::OPT_RIGHT), modifier(m::OPT_RIGHT, false),
                         key(Key::E, false, 0)}));
  block(hotkey("altgr+e"));
  probe.pressed();
  xdotool("key 92+e");
  seen_until(key(Key::E, false, 0));
  auto reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), e), 0);
}

TEST_F(X11KeyHookTest, CombinationAnotherClientHoldsIsRefused) {
  xcb_connection_t* rival = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(rival)).data->root;
  ASSERT_EQ(xcb_request_check(rival, xcb_grab_key_checked(rival, 1, root, XCB_MOD_MASK_CONTROL, space,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
            nullptr);
  auto refused = hook->grab(hotkey("ctrl+space"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "X error BadAccess (attempt to access private resource denied)");
  xcb_disconnect(rival);
  round_trip(probe.c);
  EXPECT_TRUE(hook->grab(hotkey("ctrl+space")));
}

// Keys that come while the hook's thread is held up (a loaded machine) carry the times the
// server gave them, not the moment the thread got to them: all of them came before it did.
TEST_F(X11KeyHookTest, KeysTheHookGetsToLateCarryTheTimeTheyCame) {
  const xcb_keycode_t shift = keycode_of(probe.c, 0xffe1);
  ASSERT_NE(shift, 0);
  std::unique_lock held(blocking->mutex);  // the rules wait for it at the first key
  probe.pressed();
  xdotool("key ctrl+space key shift");
  // The server has handled them all once the focus has the last.
  for (int i = 0; i < 1000; ++i) {
    auto reached = probe.pressed();
    if (std::count(reached.begin(), reached.end(), shift)) break;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  const auto let_go = std::chrono::steady_clock::now();
  held.unlock();
  auto seen = seen_until(modifier(m::SHIFT_LEFT, false));
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LT(seen[i].at, let_go) << "event " << i << ": " << (seen[i].at - let_go) / 1us
                                  << " us after the hook could go on";
    if (i) {
      EXPECT_LE(seen[i - 1].at, seen[i].at) << "event " << i;
    }
  }
}

TEST_F(X11KeyHookTest, EndingTheHookEndsTheQueue) {
  hook.reset();
  auto next = queue->pop_for(10s);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, keys::HotkeyErrorKind::EventLoopNotRunning);
}

// The paste's own chord is not the user's: the hook neither reports nor swallows it (the focus
// gets it), while the same chord from another client is the hotkey.
TEST_F(X11KeyHookTest, OwnSyntheticKeysAreNeitherSeenNorSwallowed) {
  auto own = std::make_shared<OwnInput>();
  hook.reset();
  auto restarted =
      start_x11_key_hook(std::make_shared<keys::HookCore>(blocking, queue = std::make_shared<keys::EventQueue>()), own);
  ASSERT_TRUE(restarted) << restarted.error();
  hook = std::move(*restarted);
  auto simulator = open_x11_input_simulator(own);
  ASSERT_TRUE(simulator) << simulator.error();
  const xcb_keycode_t v = keycode_of(probe.c, 'v');
  ASSERT_NE(v, 0);
  block(hotkey("ctrl+v"));
  probe.pressed();
  ASSERT_TRUE((*simulator)->key(SimKey::Control, KeyDirection::Press));
  ASSERT_TRUE((*simulator)->key(SimKey::V, KeyDirection::Click));
  ASSERT_TRUE((*simulator)->key(SimKey::Control, KeyDirection::Release));
  xdotool("key ctrl+v");
  const std::vector<KeyEvent> expected{modifier(m::CTRL_LEFT, true), key(Key::V, true, m::CTRL_LEFT),
                                       modifier(m::CTRL_LEFT, false), key(Key::V, false, 0)};
  EXPECT_EQ(seen_until(expected.back()), expected);
  // Ours, handed on; the other client's, swallowed.
  auto reached = probe.pressed();
  EXPECT_EQ(std::count(reached.begin(), reached.end(), v), 1);
}

}  // namespace
}  // namespace murvelle::platform
