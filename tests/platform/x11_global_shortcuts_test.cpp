// The X11 global shortcuts against a private X server: xdotool types, a focused probe window
// records what reaches it, rival clients hold grabs.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/x11_input.hpp"
#include "platform/linux/x11_shortcuts.hpp"
#include "platform/x11_test_support.hpp"

namespace murvelle::platform {
namespace {

using namespace std::chrono_literals;
using namespace x11_test;

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<ShortcutState> states;
  ShortcutHandler handler() {
    return [this](const ShortcutValue&, ShortcutState s, auto) {
      std::lock_guard l(m);
      states.push_back(s);
      cv.notify_all();
    };
  }
  // A generous deadline only turns a lost event into a failure instead of a hang.
  std::vector<ShortcutState> wait_for(size_t n) {
    std::unique_lock l(m);
    cv.wait_for(l, 10s, [&] { return states.size() >= n; });
    return states;
  }
};

class X11GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_x11_global_shortcuts();
    ASSERT_TRUE(opened) << opened.error();
    service = std::move(*opened);
    auto v = service->parse("ctrl+space");
    ASSERT_TRUE(v) << v.error();
    ctrl_space = *v;
    space = keycode_of(probe.c, 0x20);
    ASSERT_NE(space, 0);
  }
  // Events the server sent before now have been handled once a marker combination pressed
  // now has reached its handler: presses are handled and delivered in order.
  void settle() {
    auto other = service->parse("ctrl+shift+f12");
    auto seen = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    ASSERT_TRUE(service->register_shortcut(*other, [seen, once](auto&, ShortcutState s, auto) {
      if (s == ShortcutState::Pressed) std::call_once(*once, [&] { seen->set_value(); });
    }));
    ASSERT_FALSE(service->register_shortcut(*other, [](auto&, auto, auto) {}));
    xdotool("key ctrl+shift+F12");
    ASSERT_EQ(seen->get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(service->unregister_shortcut(*other));
  }

  Probe probe;
  Recorder rec;  // outlives the service that calls it
  std::unique_ptr<GlobalShortcuts> service;
  ShortcutValue ctrl_space;
  xcb_keycode_t space = 0;
};

TEST_F(X11GlobalShortcutsTest, ComboReachesHandlerNotTheFocusUnderEveryLockState) {
  ASSERT_TRUE(service->register_shortcut(ctrl_space, rec.handler()));
  struct Case {
    const char* locks;
  } cases[] = {{""}, {"Num_Lock"}, {"Num_Lock Caps_Lock"}, {"Caps_Lock"}};
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("locks on: ") + c.locks);
    if (*c.locks) xdotool(std::string("key ") + c.locks);
    probe.pressed();
    xdotool("key ctrl+space");
    expected += 2;
    auto states = rec.wait_for(expected);
    ASSERT_EQ(states.size(), expected);
    EXPECT_EQ(states[expected - 2], ShortcutState::Pressed);
    EXPECT_EQ(states[expected - 1], ShortcutState::Released);
    auto seen = probe.pressed();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), space), 0);
    EXPECT_EQ(seen.size(), 1u);  // Control alone
    if (*c.locks) xdotool(std::string("key ") + c.locks);
  }
  // Space without Control is the application's.
  xdotool("key space");
  auto seen = probe.pressed();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), space), 1);
  settle();
  EXPECT_EQ(rec.wait_for(0).size(), expected);

  ASSERT_TRUE(service->unregister_shortcut(ctrl_space));
  probe.pressed();
  xdotool("key ctrl+space");
  seen = probe.pressed();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), space), 1);
}

// The key capture names the right Alt "altgr"; on a German layout it sets Mod5, not Alt's Mod1.
TEST_F(X11GlobalShortcutsTest, AltGrComboIsTakenAndFiresOnTheGermanLayoutUnderEveryLockState) {
  ASSERT_EQ(std::system("setxkbmap de"), 0);
  settle();  // the service has read the new map
  auto altgr_e = service->parse("altgr+e");
  ASSERT_TRUE(altgr_e) << altgr_e.error();
  EXPECT_EQ(service->text_form(*altgr_e), "altgr+E");
  ASSERT_TRUE(service->register_shortcut(*altgr_e, rec.handler()));
  size_t expected = 0;
  for (const char* locks : {"", "Num_Lock", "Caps_Lock"}) {
    SCOPED_TRACE(std::string("locks on: ") + locks);
    if (*locks) xdotool(std::string("key ") + locks);
    xdotool("key 108+e");  // the right Alt key, AltGr on this layout
    expected += 2;
    EXPECT_EQ(rec.wait_for(expected).size(), expected);
    if (*locks) xdotool(std::string("key ") + locks);
  }
  ASSERT_TRUE(service->unregister_shortcut(*altgr_e));
  ASSERT_EQ(std::system("setxkbmap us"), 0);
  settle();
}

TEST_F(X11GlobalShortcutsTest, HeldComboGivesOnePressAndOneRelease) {
  ASSERT_TRUE(service->register_shortcut(ctrl_space, rec.handler()));
  xdotool("keydown ctrl+space sleep 1 keyup ctrl+space");
  rec.wait_for(2);
  settle();
  EXPECT_EQ(rec.wait_for(0), (std::vector{ShortcutState::Pressed, ShortcutState::Released}));
}

// A changed keyboard map makes the service grab everything again: the combination still
// reaches its handler and not the focus, and a plain space still reaches the focus.
TEST_F(X11GlobalShortcutsTest, AChangedKeyboardMapKeepsTheComboGrabbed) {
  ASSERT_TRUE(service->register_shortcut(ctrl_space, rec.handler()));
  // Keycode 93 has no symbols in the server's map: giving it one announces a new map.
  ASSERT_EQ(std::system("xmodmap -e 'keycode 93 = F20'"), 0);
  settle();  // the announcement has been handled
  probe.pressed();
  xdotool("key ctrl+space");
  EXPECT_EQ(rec.wait_for(2), (std::vector{ShortcutState::Pressed, ShortcutState::Released}));
  xdotool("key space");
  auto seen = probe.pressed();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), space), 1) << "only the plain space";
  ASSERT_EQ(std::system("xmodmap -e 'keycode 93 ='"), 0);
}

// A rival holding even one lock variant refuses the whole grab, and what was taken is given back.
TEST_F(X11GlobalShortcutsTest, RivalGrabIsRefusedAndPartialGrabsReleased) {
  xcb_connection_t* rival = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(rival)).data->root;
  uint16_t ctrl_lock = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK;
  ASSERT_EQ(xcb_request_check(rival, xcb_grab_key_checked(rival, 1, root, ctrl_lock, space, XCB_GRAB_MODE_ASYNC,
                                                          XCB_GRAB_MODE_ASYNC)),
            nullptr);

  auto refused = service->register_shortcut(ctrl_space, rec.handler());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "X error BadAccess (attempt to access private resource denied)");

  xcb_connection_t* third = xcb_connect(nullptr, nullptr);
  xcb_generic_error_t* e = xcb_request_check(
      third, xcb_grab_key_checked(third, 1, root, XCB_MOD_MASK_CONTROL, space, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  EXPECT_EQ(e, nullptr) << "the plain variant is still held";
  free(e);
  xcb_disconnect(third);

  xcb_disconnect(rival);
  round_trip(probe.c);
  EXPECT_TRUE(service->register_shortcut(ctrl_space, rec.handler()));
}

// A press whose handler waits for its own key to be given back from another thread (a cancel
// that unregisters the cancel key while a slow stop runs): the removal is answered, and the
// key is the focus's again.
TEST_F(X11GlobalShortcutsTest, HandlerWaitingForItsOwnRemovalDoesNotBlockIt) {
  auto quick = open_x11_global_shortcuts(500ms);
  ASSERT_TRUE(quick) << quick.error();
  GlobalShortcuts& svc = **quick;
  auto escape = svc.parse("escape");
  ASSERT_TRUE(escape) << escape.error();
  std::promise<Result<void>> removed;
  auto outcome = removed.get_future();
  ASSERT_TRUE(svc.register_shortcut(*escape, [&](const ShortcutValue& v, ShortcutState s, auto) {
    if (s != ShortcutState::Pressed) return;
    removed.set_value(std::async(std::launch::async, [&] { return svc.unregister_shortcut(v); }).get());
  }));
  xdotool("key Escape");
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto r = outcome.get();
  EXPECT_TRUE(r) << r.error();
  const xcb_keycode_t code = keycode_of(probe.c, 0xff1b);
  probe.pressed();
  xdotool("key Escape");
  auto seen = probe.pressed();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), code), 1);
  EXPECT_TRUE(svc.register_shortcut(*escape, [](auto&, auto, auto) {}));
}

// Presses wait for their handler's thread behind a slow handler; each keeps the server's
// time of its key, which came before the handler let go.
TEST_F(X11GlobalShortcutsTest, APressBehindASlowHandlerKeepsTheTimeItCame) {
  using Clock = std::chrono::steady_clock;
  const xcb_keycode_t shift = keycode_of(probe.c, 0xffe1);
  ASSERT_NE(shift, 0);
  // Shared with the handler, which may run after a failed check has ended the test.
  struct Seen {
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<ShortcutState, Clock::time_point>> got;
  };
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(service->register_shortcut(ctrl_space, [seen](const ShortcutValue&, ShortcutState s, Clock::time_point at) {
    seen->gate.wait();
    std::lock_guard l(seen->m);
    seen->got.emplace_back(s, at);
    seen->cv.notify_all();
  }));
  probe.pressed();
  xdotool("key ctrl+space key ctrl+space key shift");
  // The server has handled them all once the focus has the last.
  for (int i = 0; i < 1000; ++i) {
    auto reached = probe.pressed();
    if (std::count(reached.begin(), reached.end(), shift)) break;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  const auto let_go = Clock::now();
  seen->go.set_value();
  std::unique_lock l(seen->m);
  ASSERT_TRUE(seen->cv.wait_for(l, 10s, [&] { return seen->got.size() >= 4; }));
  const auto got = seen->got;
  l.unlock();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, i % 2 ? ShortcutState::Released : ShortcutState::Pressed) << "event " << i;
    EXPECT_LT(got[i].second, let_go) << "event " << i << ": " << (got[i].second - let_go) / 1us
                                     << " us after the handler let go";
    if (i) {
      EXPECT_LE(got[i - 1].second, got[i].second) << "event " << i;
    }
  }
  EXPECT_TRUE(service->unregister_shortcut(ctrl_space));
}

TEST_F(X11GlobalShortcutsTest, KeyWithoutKeyCodeAndUnknownRemovalFail) {
  auto dictation = service->parse("dictation");
  ASSERT_TRUE(dictation) << dictation.error();
  auto r = service->register_shortcut(*dictation, [](auto&, auto, auto) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the key has no key code in the keyboard map");
  auto u = service->unregister_shortcut(ctrl_space);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "shortcut is not registered");
}

// The paste's own chord fires nothing; the same chord from another client does.
TEST_F(X11GlobalShortcutsTest, OwnSyntheticKeysFireNothing) {
  auto own = std::make_shared<OwnInput>();
  service.reset();
  auto opened = open_x11_global_shortcuts(2000ms, own);
  ASSERT_TRUE(opened) << opened.error();
  service = std::move(*opened);
  auto simulator = open_x11_input_simulator(own);
  ASSERT_TRUE(simulator) << simulator.error();
  auto ctrl_v = service->parse("ctrl+v");
  ASSERT_TRUE(ctrl_v) << ctrl_v.error();
  ASSERT_TRUE(service->register_shortcut(*ctrl_v, rec.handler()));
  ASSERT_TRUE((*simulator)->key(SimKey::Control, KeyDirection::Press));
  ASSERT_TRUE((*simulator)->key(SimKey::V, KeyDirection::Click));
  ASSERT_TRUE((*simulator)->key(SimKey::Control, KeyDirection::Release));
  xdotool("key ctrl+v");
  settle();
  std::lock_guard l(rec.m);
  EXPECT_EQ(rec.states, (std::vector{ShortcutState::Pressed, ShortcutState::Released}));
}

}  // namespace
}  // namespace murvelle::platform
