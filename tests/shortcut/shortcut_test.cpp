/*
 * Drives the shortcut layer against a fake shell, fake key hooks and a fake desktop shortcut
 * service. A fixture test stores the keyboard implementation, initialises the shortcuts, then
 * feeds key events or changes bindings, and reads the outcome from the hook's grabs, the service's
 * registrations, the stored settings, the emitted events and the log. Many checks run once for
 * each of the two implementations, since the rules on refused, overlapping and unsaved keys hold
 * for both. Key events are handled on another thread, so their effects are awaited with bounded
 * polling. A fake has to be told to refuse a key before the call that registers it.
 */
#include "shortcut/shortcut.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transcription_coordinator/shortcut_action.hpp"
#include "lib/log_capture.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/fake/fake_key_hook.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shell_impl.hpp"
#include "shortcut/tovik_keys.hpp"
#include "support/app_temp_dir.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle::shortcut {
namespace {

using settings::KeyboardImplementation;
// Key codes as the fake hook takes them and reports them again in its delivered events.
constexpr uint32_t kCtrlL = 29, kSpace = 57, kEscape = 1;

// Members are destroyed from the last to the first: the log capture stands on top so that it still
// catches what the others write while they go.
struct Shortcuts : ::testing::Test {
  testing::LogCapture log;
  // The settings store outlives the shell: a save left for later must land before the folder goes.
  murvelle::testing::AppTempDir temp;
  std::shared_ptr<platform::FakeShell> app = platform::FakeShell::create(temp.path());
  std::shared_ptr<platform::FakeKeyHooks> hooks = std::make_shared<platform::FakeKeyHooks>();
  std::shared_ptr<platform::FakeGlobalShortcuts> global = std::make_shared<platform::FakeGlobalShortcuts>();

  // Also called directly after app, hooks or global were replaced. It hands the app whatever these
  // members point to at that moment, so replace them first.
  void SetUp() override {
    auto services = std::make_shared<KeyboardServices>();
    services->key_hooks = hooks->factory();
    services->global_shortcuts = global;
    app->manage(services);
  }
  // A key event still in hand on the key hook's thread holds the shell and reads the settings:
  // the folder must outlive it, or the read finds no store and ends the program.
  void TearDown() override {
    // The weak pointer watches the shell without keeping it alive; once app is reset, the loop
    // waits about five seconds at most for other holders to let go.
    std::weak_ptr<platform::FakeShell> shell = app;
    app.reset();
    for (int i = 0; i < 5000 && !shell.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stores the choice and starts nothing; the initialisation has to come afterwards to pick it up.
  // A failed ASSERT leaves this helper, not the calling test.
  void use(KeyboardImplementation impl) {
    ASSERT_TRUE(settings::update_settings(*app, [&](settings::AppSettings& s) { s.keyboard_implementation = impl; }));
  }
  // A new run on fresh keyboard services, with `impl` stored.
  void start_over(KeyboardImplementation impl) {
    // The folder stays, and with it the stored settings, and so does the captured log. A test that
    // looks for a line of this run has to skip the earlier ones.
    app = platform::FakeShell::create(temp.path());
    hooks = std::make_shared<platform::FakeKeyHooks>();
    global = std::make_shared<platform::FakeGlobalShortcuts>();
    SetUp();
    use(impl);
  }
  // Waits (bounded) for a log line containing `text`.
  bool logged(const std::string& text) {
    // About six seconds at most. The search covers the log from its beginning, so a matching line
    // from an earlier step satisfies it at once.
    for (int i = 0; i < 3000; ++i) {
      for (const auto& l : log.lines())
        if (l.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Looks through the whole history of events passed on to the focused window: once true it stays
  // true, so a check that Space was withheld must come before one that lets it through.
  bool space_reached_focus() {
    for (const auto& d : hooks->delivered())
      if (d.code == kSpace) return true;
    return false;
  }
};

TEST_F(Shortcuts, KeyHookDeliversPressAndReleaseAndSwallowsSpace) {
  use(KeyboardImplementation::TovikKeys);
  initialize_shortcuts(*app);
  ASSERT_TRUE(app->try_state<tovik_keys::TovikKeysState>());
  hooks->key(kCtrlL, true);
  hooks->key(kSpace, true);
  // A second press without a release, as a held key repeats.
  hooks->key(kSpace, true);
  hooks->key(kSpace, false);
  hooks->key(kCtrlL, false);
  EXPECT_TRUE(logged("tovik-keys event: binding=transcribe, hotkey=ctrl+space, state=Pressed"));
  EXPECT_TRUE(logged("tovik-keys event: binding=transcribe, hotkey=ctrl+space, state=Released"));
  // No coordinator is managed in this test, so this line is as far as a press can get; it shows
  // that the press was handed on.
  EXPECT_TRUE(logged("TranscriptionCoordinator is not initialized"));
  // Checked after the waits above, when the hook's thread has dealt with the release; before that,
  // an empty history would prove nothing.
  EXPECT_FALSE(space_reached_focus());
  hooks->tap(kSpace);  // plain space is not claimed
  EXPECT_TRUE(space_reached_focus());
  initialize_shortcuts(*app);
  EXPECT_TRUE(logged("Shortcuts already initialized"));
}

// Both implementations hand the coordinator the time a key went down, not the time their
// threads got to it: a press 5 ms after the one that started a recording is a bounce though
// handled 40 ms later, and one 40 ms after it stops the recording though handled at once.
struct PressTimes : Shortcuts {
  using Clock = std::chrono::steady_clock;
  // Records the coordinator's calls and records as a microphone would.
  struct Action : actions::ShortcutAction {
    // Guards calls, which the test reads while the coordinator may be adding to it.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<bool> recording{false};
    void start(const platform::AppHandle&, const std::string&, const std::string&) override {
      std::lock_guard lock(mutex);
      calls.push_back("start");
      recording = true;
    }
    void stop(const platform::AppHandle&, const std::string&, const std::string&) override {
      std::lock_guard lock(mutex);
      calls.push_back("stop");
      recording = false;
    }
    // Waits (bounded) for `n` calls.
    std::vector<std::string> calls_after(size_t n) {
      // Returns a copy as soon as there are at least n calls, or what there is after about six
      // seconds. The caller compares the whole list, so both a missing and a surplus call show up.
      for (int i = 0; i < 3000; ++i) {
        {
          std::lock_guard lock(mutex);
          if (calls.size() >= n) return calls;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::lock_guard lock(mutex);
      return calls;
    }
  };

  void check(KeyboardImplementation impl) {
    use(impl);
    // Without push-to-talk, one press starts and the next one stops, and a release ends nothing.
    // With it, the release inside press_at would already stop the recording.
    ASSERT_TRUE(settings::update_settings(*app, [](settings::AppSettings& s) { s.push_to_talk = false; }));
    auto action = std::make_shared<Action>();
    // The coordinator gets a lookup from binding id to action, with null for ids other than
    // transcribe, and a question whether a recording runs, answered by the fake action's flag. The
    // third member is left empty.
    auto coordinator = transcription_coordinator::TranscriptionCoordinator::start(
        app, {[action](const std::string& id) -> std::shared_ptr<actions::ShortcutAction> {
                return id == "transcribe" ? action : nullptr;
              },
              [action] { return action->recording.load(); },
              {}});
    app->manage(coordinator);
    initialize_shortcuts(*app);
    // One full press and release with a single time stamp. The hook gets the raw keys, modifier
    // down first and up last, while the desktop service reports the finished shortcut.
    auto press_at = [&](Clock::time_point at) {
      if (impl == KeyboardImplementation::TovikKeys) {
        for (uint32_t code : {kCtrlL, kSpace}) hooks->key(code, true, 0, at);
        for (uint32_t code : {kSpace, kCtrlL}) hooks->key(code, false, 0, at);
      } else {
        auto v = *global->parse("ctrl+space");
        ASSERT_TRUE(global->fire(v, platform::ShortcutState::Pressed, at));
        ASSERT_TRUE(global->fire(v, platform::ShortcutState::Released, at));
      }
    };
    // A second in the past, so that the stamps 5 ms and 40 ms later still lie behind the present
    // when they are handed over.
    const auto origin = Clock::now() - std::chrono::seconds(1);
    press_at(origin);
    EXPECT_EQ(action->calls_after(1), std::vector<std::string>{"start"});
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the next press is handled late
    press_at(origin + std::chrono::milliseconds(5));
    // Waiting for this line keeps the bounce and the next press apart; the list compared below
    // then shows that the bounce added no call.
    EXPECT_TRUE(logged("Debounced press for 'transcribe'"));
    press_at(origin + std::chrono::milliseconds(40));
    EXPECT_EQ(action->calls_after(2), (std::vector<std::string>{"start", "stop"}));
    // Comes before TearDown, which waits for the shell to be let go; the coordinator was given the
    // shell at its start.
    coordinator->shutdown();
  }
};

TEST_F(PressTimes, OfTheKeyHook) { check(KeyboardImplementation::TovikKeys); }
TEST_F(PressTimes, OfTheDesktopShortcuts) { check(KeyboardImplementation::ShellGlobalShortcut); }

TEST_F(Shortcuts, SecondBindingOnTheSameKeysIsRefusedWithTheFirstId) {
  use(KeyboardImplementation::TovikKeys);
  // Starts the key hook implementation directly, so a failure is reported here and does not lead
  // to the fallback that initialize_shortcuts has.
  ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
  auto state = app->try_state<tovik_keys::TovikKeysState>();
  // The text differs from the stored "ctrl+space" but parses to the same hotkey. The error gives
  // the normal spelling and the id of the registration that came first.
  auto r = state->register_binding({"other", "", "", "", "Control+SPACE"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to register hotkey: Hotkey already registered: Ctrl+Space (id: HotkeyId(0))");
  EXPECT_EQ(state->register_binding({"x", "", "", "", "ctrl+nope"}).error(),
            "Failed to parse hotkey 'ctrl+nope': Unknown key: nope");
  // Registering an id again gives up its earlier hotkey.
  ASSERT_TRUE(state->register_binding({"transcribe", "", "", "", "f9"}));
  // The same request that was refused above succeeds, because transcribe moved to f9 and let go of
  // ctrl+space.
  EXPECT_TRUE(state->register_binding({"other", "", "", "", "ctrl+space"}));
}

TEST_F(Shortcuts, HeldCombinationIsAPlatformErrorAndChangeKeepsTheOldKey) {
  use(KeyboardImplementation::TovikKeys);
  ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
  hooks->refuse(*keys::parse_hotkey("ctrl+shift+f1"));
  auto held = change_binding(*app, "transcribe", "ctrl+shift+f1");
  // The call itself succeeds and the reply carries the failure: a key that is held is an answer
  // for the user.
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->success);
  EXPECT_EQ(*held->error,
            "Failed to register shortcut: Failed to register hotkey: Platform error: X error BadAccess (attempt to "
            "access private resource denied)");
  // The stored text and the live grab must agree after a refused change, or the shortcut would be
  // dead until the next start.
  EXPECT_EQ(get_bindings(*app).at("transcribe").current_binding, "ctrl+space");
  EXPECT_EQ(hooks->grabs(), std::vector<keys::Hotkey>{*keys::parse_hotkey("ctrl+space")});
}

TEST_F(Shortcuts, ChangeBindingReplies) {
  use(KeyboardImplementation::TovikKeys);
  ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
  // Failures come in two ways: an unknown id is a reply with success false, while blank text or an
  // unknown key name is the error of the result itself.
  EXPECT_EQ(change_binding(*app, "nope", "ctrl+a")->to_json().dump(),
            R"({"success":false,"binding":null,"error":"Binding with id 'nope' not found in defaults"})");
  EXPECT_EQ(change_binding(*app, "transcribe", "   ").error(), "Binding cannot be empty");
  EXPECT_EQ(change_binding(*app, "transcribe", "ctrl+foo").error(), "Invalid shortcut for TovikKeys: Unknown key: foo");
  // The cancel key is not grabbed at this point, as the grabs below show, yet its text is checked
  // just the same; otherwise the mistake would surface only when the key is claimed.
  EXPECT_EQ(change_binding(*app, "cancel", "ctrl+foo").error(), "Invalid shortcut for TovikKeys: Unknown key: foo");
  EXPECT_EQ(hooks->grabs(), std::vector<keys::Hotkey>{*keys::parse_hotkey("ctrl+space")});
  auto ok = change_binding(*app, "transcribe", " alt+f2 ");
  ASSERT_TRUE(ok && ok->success);
  // The text is stored as typed, outer blanks included, and the blanks are dropped when it is
  // parsed for the grab.
  EXPECT_EQ(ok->binding->current_binding, " alt+f2 ");
  EXPECT_EQ(get_bindings(*app).at("transcribe").current_binding, " alt+f2 ");
  EXPECT_EQ(hooks->grabs(), std::vector<keys::Hotkey>{*keys::parse_hotkey("alt+f2")});
}

TEST_F(Shortcuts, ABindingThatCannotBeSavedLeavesTheOldKeyLive) {
  use(KeyboardImplementation::TovikKeys);
  ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
  const auto file = *settings::settings_store_path(*app);
  // The file's place is taken by a folder: no write can replace it.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "occupied");
  auto changed = change_binding(*app, "transcribe", "alt+f2");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->success);
  EXPECT_TRUE(changed->error && changed->error->starts_with("Failed to save settings to disk: "));
  // The new key is given up again when the save fails, so settings and grabs still tell the same
  // story.
  EXPECT_EQ(get_bindings(*app).at("transcribe").current_binding, "ctrl+space");
  EXPECT_EQ(hooks->grabs(), std::vector<keys::Hotkey>{*keys::parse_hotkey("ctrl+space")});

  // Nor does a switch of implementation that cannot be saved.
  auto switched = change_keyboard_implementation(*app, "shell_shortcuts");
  ASSERT_FALSE(switched);
  EXPECT_TRUE(switched.error().starts_with("Failed to save settings to disk: ")) << switched.error();
  // The failed switch leaves the old implementation stored and its grab alive, and registers
  // nothing with the desktop service.
  EXPECT_EQ(settings::load_settings(*app).keyboard_implementation, KeyboardImplementation::TovikKeys);
  EXPECT_EQ(hooks->grabs(), std::vector<keys::Hotkey>{*keys::parse_hotkey("ctrl+space")});
  EXPECT_TRUE(global->registered().empty());
  std::filesystem::remove_all(file);
}

// Capturing a key suspends every binding, so only the stored keys can tell that another
// binding already has the new one; taking it would leave that binding dead after the resume.
struct TakenKeys : Shortcuts {
  void check(KeyboardImplementation impl) {
    use(impl);
    // Switches on the second binding, whose default is ctrl+shift+space, so that two bindings are
    // registered before the suspend.
    ASSERT_TRUE(settings::update_settings(*app, [](settings::AppSettings& s) { s.post_process_enabled = true; }));
    if (impl == KeyboardImplementation::TovikKeys) ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
    else initialize_shortcuts(*app);
    suspend_all_shortcuts(*app);
    // Both spellings name the same key, so stored keys are compared by meaning; the error quotes
    // the text as it was given.
    for (const char* text : {"ctrl+shift+space", "shift+ctrl+space"}) {
      auto taken = change_binding(*app, "transcribe", text);
      ASSERT_TRUE(taken);
      EXPECT_FALSE(taken->success);
      EXPECT_EQ(taken->error.value_or(""),
                fmt::format("Failed to register shortcut: Shortcut '{}' is already in use", text));
    }
    EXPECT_EQ(get_bindings(*app).at("transcribe").current_binding, "ctrl+space");
    resume_all_shortcuts(*app);
    // Two again: transcribe and the post-processing binding both came back, which shows that the
    // refused changes left neither without its key.
    EXPECT_EQ(impl == KeyboardImplementation::TovikKeys ? hooks->grabs().size() : global->registered().size(), 2u);
    // A key that no other binding has is taken as before.
    auto free = change_binding(*app, "transcribe", "alt+f2");
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->success);
  }
};
TEST_F(TakenKeys, ByTheKeyHook) { check(KeyboardImplementation::TovikKeys); }
TEST_F(TakenKeys, ByTheDesktopShortcuts) { check(KeyboardImplementation::ShellGlobalShortcut); }

TEST_F(Shortcuts, ShellImplementationRegistersFiresAndReportsRefusals) {
  use(KeyboardImplementation::ShellGlobalShortcut);
  // Refuses the post-processing binding's default, so that of the two bindings registered at the
  // start one fails and the other still works.
  global->refuse(*global->parse("ctrl+shift+space"));
  ASSERT_TRUE(settings::update_settings(*app, [](settings::AppSettings& s) { s.post_process_enabled = true; }));
  initialize_shortcuts(*app);
  EXPECT_TRUE(logged("Couldn't register shortcut 'ctrl+shift+space': X error BadAccess"));
  ASSERT_EQ(global->registered().size(), 1u);
  ASSERT_TRUE(global->fire(*global->parse("ctrl+space"), platform::ShortcutState::Pressed));
  // The service's own spelling of the shortcut appears in the log, not the stored text ctrl+space.
  EXPECT_TRUE(logged("binding=transcribe, shortcut=control+Space, state=Pressed"));
  struct Case { const char* text; std::string error; };
  const Case cases[] = {
      {"ctrl+foo", "Failed to parse shortcut 'ctrl+foo': Unknown key: foo"},
      {"ctrlleft+a", "Failed to parse shortcut 'ctrlleft+a': Unknown key: ctrlleft"},
      {"ctrl+mouse1", "Failed to parse shortcut 'ctrl+mouse1': Unknown key: mouse1"},
      // A cut multi-byte space is a word of its own, not a space that takes the "+".
      {"\xe2\x80+a", "Failed to parse shortcut '\xe2\x80+a': Unknown key: \xe2\x80"},
      {"ctrl+\xe2\x80+", "Failed to parse shortcut 'ctrl+\xe2\x80+': Unknown key: \xe2\x80"},
      {"ctrl+space", "Shortcut 'ctrl+space' is already in use"},
      {"   ", "Shortcut cannot be empty"},
      {"fn+f5", "The 'fn' key is not supported by Shell global shortcuts"},
      {"ctrl+shift", "Shell shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers"},
  };
  // The id b belongs to no stored binding; what is tested is which check rejects the text and how
  // it is worded. An unknown word is quoted alone after the whole text, and a combination without
  // a main key gets a message of its own.
  for (const Case& c : cases)
    EXPECT_EQ(shell_impl::register_shortcut(*app, {"b", "", "", "", c.text}).error(), c.error) << c.text;
  // Still transcribe alone: a rejected text leaves no registration behind.
  EXPECT_EQ(global->registered().size(), 1u);
}

// Post-processing's key is held while post-processing is off, so switching it on later finds it free.
struct KeysOfBindingsThatAreOff : Shortcuts {
  void check(KeyboardImplementation impl) {
    use(impl);
    // Post-processing is not switched on here, unlike in TakenKeys, so nothing is registered on
    // ctrl+shift+space and the refusal can come only from the stored bindings.
    initialize_shortcuts(*app);
    auto taken = change_binding(*app, "transcribe", "ctrl+shift+space");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->success);
    EXPECT_EQ(taken->error.value_or(""), "Failed to register shortcut: Shortcut 'ctrl+shift+space' is already in use");
    EXPECT_EQ(get_bindings(*app).at("transcribe").current_binding, "ctrl+space");
  }
};
TEST_F(KeysOfBindingsThatAreOff, ByTheKeyHook) { check(KeyboardImplementation::TovikKeys); }
TEST_F(KeysOfBindingsThatAreOff, ByTheDesktopShortcuts) { check(KeyboardImplementation::ShellGlobalShortcut); }

// One press must not fire two bindings: a key is refused when some press matches both it and
// another binding's key (a plain Ctrl is either side's), however it is written, and the
// cancel key counts both ways. Checked while the bindings are suspended, as during a capture.
struct OverlappingKeys : Shortcuts {
  void check(KeyboardImplementation impl) {
    const bool hook = impl == KeyboardImplementation::TovikKeys;
    use(impl);
    initialize_shortcuts(*app);
    suspend_all_shortcuts(*app);
    // One attempt to give the binding id the key text, after the keys in stored were put over the
    // defaults.
    struct Case {
      std::map<std::string, std::string> stored;  // keys other than the defaults
      const char* id;
      const char* text;
      bool refused;
      bool side_words = false;  // the desktop's service knows no Left or Right but AltGr
    };
    // Modifiers have to match exactly, apart from the side. With altgr+e stored, alt+e is refused
    // because a press of the right Alt with E fits both. lctrl+f5 and rctrl+f5 collide when F5
    // comes with both Controls down. An additional modifier makes a different key, so lctrl+f5 and
    // lctrl+shift+f5 may stand side by side.
    const Case cases[] = {
        {{}, "cancel", "ctrl+space", true},
        {{}, "cancel", "Space + Control", true},
        {{}, "cancel", "shift+ctrl+space", true},  // post-processing's, off now
        {{}, "transcribe", "escape", true},        // cancel's
        {{{"cancel", "f8"}}, "transcribe_with_post_process", "F8", true},
        {{{"transcribe", "altgr+e"}}, "cancel", "alt+e", true},
        {{}, "transcribe", "lctrl+lshift+space", true, true},
        {{}, "transcribe_with_post_process", "space+ctrl_right", true, true},
        {{{"transcribe", "lctrl+f5"}}, "transcribe_with_post_process", "rctrl+f5", true, true},  // both held
        {{}, "cancel", "ctrl+escape", false},
        {{}, "transcribe", "ctrl+alt+space", false},
        {{}, "transcribe", "shift+space", false},
        {{{"transcribe", "lctrl+f5"}}, "transcribe_with_post_process", "lctrl+shift+f5", false, true},
    };
    for (const Case& c : cases) {
      if (c.side_words && !hook) continue;
      SCOPED_TRACE(fmt::format("{} as {}", c.id, c.text));
      ASSERT_TRUE(settings::update_settings(*app, [&](settings::AppSettings& s) {
        // Back to the defaults first: an accepted change of one case would otherwise still be
        // stored in the next and could collide there.
        s.bindings = settings::default_app_settings().bindings;
        for (const auto& [id, text] : c.stored) s.bindings[id].current_binding = text;
      }));
      // A copy taken before the change, to compare with after a refusal.
      const std::string before = get_bindings(*app).at(c.id).current_binding;
      auto r = change_binding(*app, c.id, c.text);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->success, !c.refused);
      EXPECT_EQ(r->error.value_or(""),
                c.refused ? fmt::format("Failed to register shortcut: Shortcut '{}' is already in use", c.text) : "");
      // A refused change keeps the earlier text; an accepted one is stored exactly as written.
      EXPECT_EQ(get_bindings(*app).at(c.id).current_binding, c.refused ? before : c.text);
    }
  }
};
TEST_F(OverlappingKeys, ByTheKeyHook) { check(KeyboardImplementation::TovikKeys); }
TEST_F(OverlappingKeys, ByTheDesktopShortcuts) { check(KeyboardImplementation::ShellGlobalShortcut); }

// A key another program holds is told to the user, at start and when its binding is switched
// on, until the binding registers.
TEST_F(Shortcuts, KeysThatCannotBeTakenAreToldUntilTheirBindingRegisters) {
  use(KeyboardImplementation::ShellGlobalShortcut);
  // Both defaults are refused, but post-processing is off at the start, so one problem is expected
  // first and the second once its binding is enabled.
  global->refuse(*global->parse("ctrl+space"));
  global->refuse(*global->parse("ctrl+shift+space"));
  initialize_shortcuts(*app);
  const std::string refused = "X error BadAccess (attempt to access private resource denied)";
  const std::string busy = "Couldn't register shortcut 'ctrl+space': " + refused;
  // The same failures are followed on two paths: told collects the events sent out so far and
  // listed asks for the problems that stand now. Events pile up, while the list shrinks when a
  // binding registers.
  const auto told = [&] {
    std::vector<std::string> out;
    for (const auto& e : app->emitted())
      if (e.event == kRegistrationFailedEvent) out.push_back(e.payload.dump());
    return out;
  };
  const auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& p : registration_problems(*app)) out.push_back(p.id + " " + p.binding + ": " + p.error);
    return out;
  };
  EXPECT_EQ(listed(), std::vector<std::string>{"transcribe ctrl+space: " + busy});
  // The message holds no character that JSON would escape, so it can be set into the expected text
  // as it is.
  EXPECT_EQ(told(), std::vector<std::string>{R"({"id":"transcribe","binding":"ctrl+space","error":")" + busy +
                                             R"(","cause":"held_by_another_program"})"});

  auto post = get_bindings(*app).at("transcribe_with_post_process");
  // Enabling tries the registration at once; its failure adds one problem and one event.
  EXPECT_FALSE(enable_binding(*app, post));
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(told().size(), 2u);

  // Moving transcribe to a free key clears its problem and leaves the other standing.
  auto moved = change_binding(*app, "transcribe", "alt+f2");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->success);
  EXPECT_EQ(listed(), std::vector<std::string>{
                          "transcribe_with_post_process ctrl+shift+space: "
                          "Couldn't register shortcut 'ctrl+shift+space': " + refused});
  std::vector<std::string> restored;
  for (const auto& e : app->emitted())
    if (e.event == kRegistrationRestoredEvent) restored.push_back(e.payload.dump());
  // One event, for the binding that had failed before, and with its new key.
  EXPECT_EQ(restored, std::vector<std::string>{R"({"id":"transcribe","binding":"alt+f2"})"});
}

// The log and the pages name why a key could not be taken, not the X error it came as.
TEST(RegistrationWords, TellTheCauseInWords) {
  const std::string bad_access = "X error BadAccess (attempt to access private resource denied)";
  // The cause is read from the error's text. BadAccess is how X reports a key grabbed by another
  // client, while "already in use" is this program's own refusal.
  struct Case {
    std::string binding, error;
    RegistrationCause cause;
    std::string words;
  } cases[] = {
      {"ctrl+space", "Failed to register hotkey: Platform error: " + bad_access,
       RegistrationCause::HeldByAnotherProgram, "another program already uses Ctrl+Space"},
      {"ctrl+shift+space", "Couldn't register shortcut 'ctrl+shift+space': " + bad_access,
       RegistrationCause::HeldByAnotherProgram, "another program already uses Ctrl+Shift+Space"},
      {"alt + page up", "Shortcut 'alt + page up' is already in use", RegistrationCause::UsedByAnotherBinding,
       "another shortcut of this program already uses Alt+Page Up"},
      {"ctrl++", "Failed to register hotkey: Platform error: the key has no key code in the keyboard map",
       RegistrationCause::NoSuchKey, "the keyboard has no key for Ctrl++"},
      {"f13", "Couldn't register shortcut 'f13': X error BadValue (integer parameter out of range for operation)",
       RegistrationCause::Other,
       "F13 could not be registered: Couldn't register shortcut 'f13': X error BadValue (integer parameter out of "
       "range for operation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(registration_cause(c.error), c.cause);
    // The key is respelt for reading: "alt + page up" becomes Alt+Page Up, and "ctrl++" is Control
    // with the plus key. An error without a known cause, such as BadValue, is quoted whole so that
    // nothing is lost.
    EXPECT_EQ(registration_failure_words(c.binding, c.error), c.words);
  }
}

// A start that leaves a binding without its keys says which and why, and claims no success.
TEST_F(Shortcuts, StartWithAKeyAnotherProgramHoldsIsNoSuccess) {
  for (auto impl : {KeyboardImplementation::TovikKeys, KeyboardImplementation::ShellGlobalShortcut}) {
    const bool hook = impl == KeyboardImplementation::TovikKeys;
    SCOPED_TRACE(hook ? "key hook" : "desktop shortcuts");
    // Replaces the fakes, so the refusal has to be set after this and before the initialisation.
    start_over(impl);
    if (hook) hooks->refuse(*keys::parse_hotkey("ctrl+space"));
    else global->refuse(*global->parse("ctrl+space"));
    // The log goes on over both rounds; counting from here leaves out the lines of the earlier
    // one.
    const size_t before = log.lines().size();
    initialize_shortcuts(*app);
    std::vector<std::string> said;
    const auto lines = log.lines();
    // Gathers each line of this round that speaks of the initialisation, so a success message
    // beside the warning would fail the comparison too.
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].find("Shortcuts initialized") != std::string::npos) said.push_back(lines[i]);
    EXPECT_EQ(said, std::vector<std::string>{"[murvelle_lib::commands][WARN] Shortcuts initialized without "
                                             "'transcribe' (ctrl+space): another program already uses Ctrl+Space"});
  }
}

TEST_F(Shortcuts, KeyHookThatCannotStartFallsBackToTheShellAndStoresIt) {
  use(KeyboardImplementation::TovikKeys);
  // What fails is the start of the hook itself, not a single key, so the whole implementation is
  // exchanged.
  hooks->fail_next_start("Cannot open display");
  initialize_shortcuts(*app);
  EXPECT_TRUE(logged("Failed to initialize tovik-keys shortcuts: Platform error: Cannot open display"));
  EXPECT_EQ(settings::load_settings(*app).keyboard_implementation, KeyboardImplementation::ShellGlobalShortcut);
  // The dictation key is live with the desktop service in the same run, without a restart.
  EXPECT_EQ(global->registered().size(), 1u);
}

TEST_F(Shortcuts, CancelKeyIsNeverLeftClaimed) {
  use(KeyboardImplementation::TovikKeys);
  ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
  // Claims and releases in quick succession: a release that overtook its claim would leave Escape
  // grabbed. Many rounds make such a slip likelier to show.
  for (int i = 0; i < 200; ++i) {
    register_cancel_shortcut(*app);
    unregister_cancel_shortcut(*app);
  }
  drain_cancel_queue(*app);
  // The tap is the real proof: Escape arrives at the focused window only if nothing claims it.
  hooks->tap(kEscape);
  bool reached = false;
  for (const auto& d : hooks->delivered()) reached |= d.code == kEscape;
  EXPECT_TRUE(reached);
  // After all the releases a new claim must still work.
  register_cancel_shortcut(*app);
  drain_cancel_queue(*app);
  EXPECT_EQ(hooks->grabs().size(), 3u) << "ctrl+space, escape and ctrl+escape";
}

// Held, the dictation chord's Control comes with the cancel key: Escape still cancels (and
// stays from the window), and what it was claimed as is given back with it.
TEST_F(Shortcuts, CancelKeyWorksUnderTheHeldDictationChord) {
  for (auto impl : {KeyboardImplementation::TovikKeys, KeyboardImplementation::ShellGlobalShortcut}) {
    const bool hook = impl == KeyboardImplementation::TovikKeys;
    SCOPED_TRACE(hook ? "key hook" : "desktop shortcuts");
    start_over(impl);
    initialize_shortcuts(*app);
    register_cancel_shortcut(*app);
    drain_cancel_queue(*app);
    // The hook sees raw keys, so the chord is held down for real and Escape is tapped inside it.
    // The desktop service reports finished shortcuts, so there ctrl+escape is fired directly.
    if (hook) {
      hooks->key(kCtrlL, true);
      hooks->key(kSpace, true);
      hooks->tap(kEscape);
      hooks->key(kSpace, false);
      hooks->key(kCtrlL, false);
      EXPECT_TRUE(logged("tovik-keys event: binding=cancel, hotkey=ctrl+escape, state=Pressed"));
      // Runs over the whole history, so neither the press nor the release of Escape may have gone
      // to the window.
      for (const auto& d : hooks->delivered()) EXPECT_NE(d.code, kEscape);
    } else {
      EXPECT_TRUE(global->fire(*global->parse("ctrl+escape"), platform::ShortcutState::Pressed));
      EXPECT_TRUE(logged("Shell shortcut event: binding=cancel, shortcut=control+Escape, state=Pressed"));
    }
    unregister_cancel_shortcut(*app);
    drain_cancel_queue(*app);
    // Both forms, plain Escape and the one with Control, are gone, and the dictation key has
    // stayed.
    if (hook)
      EXPECT_EQ(hooks->grabs(), std::vector<keys::Hotkey>{*keys::parse_hotkey("ctrl+space")});
    else
      EXPECT_EQ(global->registered(), std::vector<platform::ShortcutValue>{*global->parse("ctrl+space")});
  }
}

// A change of the cancel key or of the implementation while the key is claimed: the end of
// the recording gives back what was claimed, and Escape reaches the focus again.
TEST_F(Shortcuts, CancelKeyClaimedDuringAChangeIsGivenBack) {
  const auto escape_reached = [&] {
    hooks->tap(kEscape);
    for (const auto& d : hooks->delivered())
      if (d.code == kEscape) return true;
    return false;
  };
  // The three ways in which the stored cancel key or the implementation can differ from what was
  // in force when the key was claimed, or come back to it.
  for (const char* change : {"rebinding", "rebinding and restoring", "switching implementation"}) {
    SCOPED_TRACE(change);
    app = platform::FakeShell::create(temp.path());
    // Fresh hooks start with an empty history, so an Escape delivered in an earlier round cannot
    // satisfy escape_reached.
    hooks = std::make_shared<platform::FakeKeyHooks>();
    SetUp();
    use(KeyboardImplementation::TovikKeys);
    // The folder is shared by the rounds and the first one leaves f9 stored, so the cancel key is
    // set back before the start.
    ASSERT_TRUE(change_binding(*app, "cancel", "escape")->success);
    ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
    register_cancel_shortcut(*app);
    drain_cancel_queue(*app);
    ASSERT_EQ(hooks->grabs().size(), 3u);
    if (std::string(change) == "switching implementation") {
      ASSERT_TRUE(change_keyboard_implementation(*app, "shell_shortcuts"));
    } else {
      // From here the stored key is f9 while Escape is still claimed. A release that went by the
      // stored key would look for f9 and leave Escape grabbed.
      ASSERT_TRUE(change_binding(*app, "cancel", "f9")->success);
      if (std::string(change) == "rebinding and restoring") {
        // Now the stored text equals the claimed one again; the claim must still be neither
        // doubled nor forgotten.
        ASSERT_TRUE(change_binding(*app, "cancel", "escape")->success);
      }
    }
    unregister_cancel_shortcut(*app);
    drain_cancel_queue(*app);
    EXPECT_TRUE(escape_reached());
    if (std::string(change) != "switching implementation") {
      // The dictation key alone. The switch is left out because it gives up the hook's grabs
      // altogether.
      EXPECT_EQ(hooks->grabs().size(), 1u);
    }
  }
}

TEST_F(Shortcuts, SwitchRepairsKeysTheNewImplementationRefuses) {
  use(KeyboardImplementation::TovikKeys);
  ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
  // Modifiers alone are a valid key for the hook, but the desktop service wants a main key, so
  // this binding cannot come along.
  ASSERT_TRUE(change_binding(*app, "transcribe", "ctrl+shift")->success);
  auto r = change_keyboard_implementation(*app, "shell_shortcuts");
  ASSERT_TRUE(r);
  // The reply lists the bindings that were put back to their defaults, so the caller can tell the
  // user.
  EXPECT_EQ(r->to_json().dump(), R"({"success":true,"reset_bindings":["transcribe"]})");
  EXPECT_EQ(get_bindings(*app).at("transcribe").current_binding, "ctrl+space");
  // The old implementation lets go of its grabs as the new one registers; otherwise the two would
  // compete for ctrl+space.
  EXPECT_TRUE(hooks->grabs().empty());
  EXPECT_EQ(global->registered().size(), 1u);
  // Switching to the implementation already in use succeeds and resets nothing.
  EXPECT_EQ(change_keyboard_implementation(*app, "shell_shortcuts")->to_json().dump(),
            R"({"success":true,"reset_bindings":[]})");
}

TEST_F(Shortcuts, ASwitchThatCannotBeSavedRepairsNoKey) {
  use(KeyboardImplementation::TovikKeys);
  ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
  ASSERT_TRUE(change_binding(*app, "transcribe", "ctrl+shift")->success);
  const auto file = *settings::settings_store_path(*app);
  std::filesystem::remove(file);
  // With a folder in the file's place the save fails, after the switch has found a key that it
  // would have to reset.
  std::filesystem::create_directories(file / "occupied");
  auto r = change_keyboard_implementation(*app, "shell_shortcuts");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to save settings to disk: ")) << r.error();
  const auto stored = settings::load_settings(*app);
  EXPECT_EQ(stored.keyboard_implementation, KeyboardImplementation::TovikKeys);
  // The reset belongs to the switch: ctrl+shift works with the implementation that stays, so
  // losing it here would cost the user a good key.
  EXPECT_EQ(stored.bindings.at("transcribe").current_binding, "ctrl+shift");
  EXPECT_EQ(hooks->grabs(), std::vector<keys::Hotkey>{*keys::parse_hotkey("ctrl+shift")});
  EXPECT_TRUE(global->registered().empty());
  std::filesystem::remove_all(file);
}

TEST_F(Shortcuts, RecordingModeReportsKeysAndStartsNothing) {
  use(KeyboardImplementation::TovikKeys);
  ASSERT_TRUE(tovik_keys::init_shortcuts(*app));
  platform::WindowOptions main;
  // The recording events are addressed to the window with this label, as the last loop checks.
  main.label = "main";
  ASSERT_TRUE(app->create_window(main));
  auto state = app->try_state<tovik_keys::TovikKeysState>();
  ASSERT_TRUE(state->start_recording(*app, "transcribe"));
  // A second recording is refused while one runs, even for the same binding.
  EXPECT_EQ(state->start_recording(*app, "transcribe").error(), "Already recording");
  hooks->key(kCtrlL, true);
  hooks->key(kSpace, true);
  std::vector<std::string> payloads;
  // The list is built anew in each round because emitted returns the whole history; adding to it
  // would count events twice.
  for (int i = 0; i < 3000 && payloads.size() < 2; ++i) {
    payloads.clear();
    for (const auto& e : app->emitted())
      if (e.event == "tovik-keys-event") payloads.push_back(e.payload.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(payloads.size(), 2u);
  // A left Control alone shows its side in hotkey_string but is missing from modifiers, which
  // names a modifier only when both sides are held.
  EXPECT_EQ(payloads[0], R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})");
  EXPECT_EQ(payloads[1], R"({"modifiers":[],"key":"space","is_key_down":true,"hotkey_string":"ctrl_left+space"})");
  // The combination is a registered binding, yet Space goes through: while recording, the keys are
  // reported and not claimed.
  EXPECT_TRUE(space_reached_focus());
  hooks->key(kSpace, false);
  hooks->key(kCtrlL, false);
  ASSERT_TRUE(state->stop_recording(*app));
  // Stopping brings the suspended grab back.
  EXPECT_EQ(hooks->grabs(), std::vector<keys::Hotkey>{*keys::parse_hotkey("ctrl+space")});
  for (const auto& e : app->emitted()) {
    if (e.event == "tovik-keys-event") {
      EXPECT_EQ(e.target, std::optional<std::string>("main"));
    }
  }
}

TEST(RecordingEvent, NamesBothSidesOnlyWhenBothHeld) {
  using namespace keys::mods;
  // The event's members are, in order, the modifier that changed, the modifiers held, whether a
  // key went down, and the key if there is one.
  struct Case { keys::KeyEvent e; const char* json; };
  const Case cases[] = {
      {{std::nullopt, CTRL, true, std::nullopt}, R"({"modifiers":["ctrl"],"key":null,"is_key_down":true,"hotkey_string":"ctrl"})"},
      {{std::nullopt, 0, true, keys::Key::F5}, R"({"modifiers":[],"key":"f5","is_key_down":true,"hotkey_string":"f5"})"},
      {{CTRL_LEFT, 0, false, std::nullopt}, R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})"},
      {{std::nullopt, OPT_RIGHT | SHIFT | FN, false, keys::Key::Space},
       R"({"modifiers":["shift","fn"],"key":"space","is_key_down":false,"hotkey_string":"alt_right+shift+space"})"},
  };
  // The third case shows that the changed modifier does not appear in the output when it is no
  // longer held. In the last one the right Alt is found in the string but not in the list, and Fn
  // in the list but not in the string.
  for (const Case& c : cases) EXPECT_EQ(tovik_keys::recording_event(c.e).dump(), c.json);
}

// The manager thread sleeps in receive: a wake given while it was busy is not lost, it comes
// before a command queued beside it, and several wakes fold into one.
TEST(CommandChannel, WakesAreKeptAndComeBeforeCommands) {
  using Wait = tovik_keys::CommandChannel::Wait;
  tovik_keys::CommandChannel channel;
  std::optional<tovik_keys::ManagerCommand> got;
  channel.wake();
  ASSERT_TRUE(channel.send(tovik_keys::ShutdownCommand{}));
  // One wake before and one after the command: received as a single Woken, and ahead of the
  // command although the second came later.
  channel.wake();
  EXPECT_EQ(channel.receive(got), Wait::Woken);
  EXPECT_EQ(channel.receive(got), Wait::Command);
  // The command is handed over through got.
  EXPECT_TRUE(got && std::holds_alternative<tovik_keys::ShutdownCommand>(*got));

  // Starts at a value the wait must not give, so an unchanged variable would fail the check.
  Wait last = Wait::Command;
  std::thread receiver([&] { last = channel.receive(got); });
  // The receiver may already be asleep or not yet there. In the first case the wake rouses it, in
  // the second it is kept, so the result does not depend on timing.
  channel.wake();
  receiver.join();
  EXPECT_EQ(last, Wait::Woken);
  channel.close_senders();
  // With the senders closed and nothing queued, receive returns instead of sleeping on, which lets
  // the thread that waits there end.
  EXPECT_EQ(channel.receive(got), Wait::Disconnected);
}

}  // namespace
}  // namespace murvelle::shortcut
