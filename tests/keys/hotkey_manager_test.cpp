#include "keys/hotkey_manager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fake/fake_key_hook.hpp"

namespace murvelle::keys {
namespace {

constexpr uint32_t kCtrlL = 29, kShiftL = 42, kSpace = 57;

// Waits (bounded) until `n` events arrived.
std::vector<HotkeyEvent> take(HotkeyManager& m, size_t n) {
  std::vector<HotkeyEvent> out;
  for (int i = 0; i < 5000 && out.size() < n; ++i) {
    if (auto e = m.try_recv()) out.push_back(*e);
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<platform::FakeKeyHooks> hooks = std::make_shared<platform::FakeKeyHooks>();
  std::unique_ptr<HotkeyManager> manager = *HotkeyManager::create(hooks->factory());

  // Everything that arrived before a press of F12, which proves the queue has run past
  // the inputs typed so far.
  std::vector<HotkeyEvent> all_events() {
    auto sentinel = *manager->register_hotkey(*parse_hotkey("f12"));
    hooks->tap(88);
    std::vector<HotkeyEvent> out;
    bool seen = false;
    for (int i = 0; i < 10000 && !seen; ++i) {
      auto e = manager->try_recv();
      if (!e) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); continue; }
      if (e->id == sentinel) seen = true;
      else out.push_back(*e);
    }
    EXPECT_TRUE(seen) << "F12 never arrived";
    EXPECT_TRUE(manager->unregister_hotkey(sentinel));
    return out;
  }
};

TEST_F(Fixture, IdsCountFromZeroAndRefusalsTakeNone) {
  EXPECT_EQ(*manager->register_hotkey(*parse_hotkey("ctrl+space")), 0u);
  auto dup = manager->register_hotkey(*parse_hotkey("control+SPACE"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Hotkey already registered: Ctrl+Space (id: HotkeyId(0))");
  hooks->refuse(*parse_hotkey("escape"));
  auto held = manager->register_hotkey(*parse_hotkey("escape"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, HotkeyErrorKind::Platform);
  EXPECT_EQ(*manager->register_hotkey(*parse_hotkey("ctrl_left+space")), 1u);
  EXPECT_TRUE(manager->unregister_hotkey(1));
  EXPECT_EQ(manager->unregister_hotkey(1).error().message(), "Hotkey with id HotkeyId(1) not found");
  EXPECT_EQ(*manager->register_hotkey(*parse_hotkey("f5")), 2u);
}

// A press keeps the time it happened, however late the hook and its reader get to it: a
// bounce is judged between the presses, not between their collections. The time is the one the
// display server stamped on the input; a hook that has none stamps it when it takes it in.
TEST_F(Fixture, PressCarriesTheTimeItHappened) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(manager->register_hotkey(*parse_hotkey("ctrl+space")));
  for (bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "the input's own time" : "no time of its own");
    const auto before = Clock::now();
    // The server's time of the keys: 40 ms before the hook got to them.
    const HookCore::At came = stamped ? HookCore::At(before - 40ms) : std::nullopt;
    hooks->key(kCtrlL, true, 0, came);
    hooks->key(kSpace, true, 0, came);
    const auto typed = Clock::now();
    std::this_thread::sleep_for(50ms);  // a reader busy elsewhere
    auto got = take(*manager, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, HotkeyState::Pressed);
    if (came) {
      EXPECT_EQ(got[0].at, *came);
    } else {
      EXPECT_GE(got[0].at, before);
      EXPECT_LE(got[0].at, typed);
    }
    hooks->key(kSpace, false, 0, came);
    hooks->key(kCtrlL, false, 0, came);
    auto released = take(*manager, 1);
    ASSERT_EQ(released.size(), 1u);
    if (came) {
      EXPECT_EQ(released[0].at, *came);
    }
  }
}

TEST_F(Fixture, HeldChordGivesOnePressAndOneRelease) {
  ASSERT_TRUE(manager->register_hotkey(*parse_hotkey("ctrl+space")));
  hooks->key(kCtrlL, true);
  for (int i = 0; i < 20; ++i) hooks->key(kSpace, true);  // auto-repeat
  hooks->key(kSpace, false);
  hooks->key(kCtrlL, false);
  EXPECT_EQ(all_events(), (std::vector<HotkeyEvent>{{0, HotkeyState::Pressed}, {0, HotkeyState::Released}}));
  // Control reached the focused window, space did not.
  for (const auto& d : hooks->delivered()) EXPECT_NE(d.code, kSpace);
}

TEST_F(Fixture, CtrlReleasedFirstReleasesTheChord) {
  ASSERT_TRUE(manager->register_hotkey(*parse_hotkey("ctrl+space")));
  ASSERT_TRUE(manager->register_hotkey(*parse_hotkey("ctrl+shift")));
  hooks->key(kCtrlL, true);
  hooks->key(kSpace, true);
  hooks->key(kCtrlL, false);
  hooks->key(kSpace, false);
  hooks->key(kCtrlL, true);
  hooks->key(kShiftL, true);
  hooks->key(kShiftL, false);
  hooks->key(kCtrlL, false);
  EXPECT_EQ(all_events(), (std::vector<HotkeyEvent>{{0, HotkeyState::Pressed}, {0, HotkeyState::Released},
                                                         {1, HotkeyState::Pressed}, {1, HotkeyState::Released}}));
}

TEST_F(Fixture, SideSpecificAndGenericBothFire) {
  ASSERT_TRUE(manager->register_hotkey(*parse_hotkey("ctrl+space")));
  ASSERT_TRUE(manager->register_hotkey(*parse_hotkey("lctrl+space")));
  hooks->key(kCtrlL, true);
  hooks->key(kSpace, true);
  hooks->key(kSpace, false);
  hooks->key(kCtrlL, false);
  auto events = all_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].state, HotkeyState::Pressed);
  EXPECT_EQ(events[1].state, HotkeyState::Pressed);
  EXPECT_EQ(events[2].state, HotkeyState::Released);
  EXPECT_NE(events[2].id, events[3].id);
}

TEST_F(Fixture, UnregisteredWhileHeldGivesNoRelease) {
  ASSERT_TRUE(manager->register_hotkey(*parse_hotkey("ctrl+space")));
  hooks->key(kCtrlL, true);
  hooks->key(kSpace, true);
  ASSERT_EQ(take(*manager, 1).size(), 1u);
  ASSERT_TRUE(manager->unregister_hotkey(0));
  EXPECT_TRUE(hooks->grabs().empty());
  hooks->key(kSpace, false);
  hooks->key(kCtrlL, false);
  EXPECT_TRUE(all_events().empty());
  EXPECT_EQ(*manager->register_hotkey(*parse_hotkey("f1")), 2u);  // ids never come back
}

// The owner sleeps until told: each notice comes after the events it announces are queued,
// and a key that completes no hotkey wakes nobody.
TEST(HotkeyManagerNotice, ComesOnceTheEventsAreQueued) {
  auto hooks = std::make_shared<platform::FakeKeyHooks>();
  std::mutex mutex;
  std::condition_variable cv;
  int notices = 0;
  std::vector<HotkeyEvent> seen;
  std::unique_ptr<HotkeyManager> manager;
  auto created = HotkeyManager::create(hooks->factory(), [&] {
    std::lock_guard lock(mutex);
    ++notices;
    // What a notice announces can be taken at once.
    while (auto e = manager->try_recv()) seen.push_back(*e);
    cv.notify_all();
  });
  ASSERT_TRUE(created);
  {
    std::lock_guard lock(mutex);
    manager = std::move(*created);
  }
  ASSERT_TRUE(manager->register_hotkey(*parse_hotkey("ctrl+space")));
  hooks->tap(kShiftL);  // no hotkey: no notice
  hooks->key(kCtrlL, true);
  hooks->key(kSpace, true);
  hooks->key(kSpace, false);
  hooks->key(kCtrlL, false);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<HotkeyEvent>{{0, HotkeyState::Pressed}, {0, HotkeyState::Released}}));
  EXPECT_EQ(notices, 2);
  lock.unlock();
  manager.reset();  // joins the sleeping event thread
}

TEST(HotkeyManagerStart, AHookThatCannotStartIsAPlatformError) {
  auto hooks = std::make_shared<platform::FakeKeyHooks>();
  hooks->fail_next_start("cannot open display");
  auto m = HotkeyManager::create(hooks->factory());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "Platform error: cannot open display");
}

}  // namespace
}  // namespace murvelle::keys
