/*
 * Exercises the shortcut commands by name, from the page's invoke down to the fake key hooks, and
 * compares each reply as text. The fixture puts the fakes into the shell's state, registers the
 * commands on a dispatcher and routes the shell's invoke handler to it. A call then passes through
 * shell, handler and dispatcher, and its JSON or error comes back as one string. Start-up is not
 * part of the fixture: a test that needs running shortcuts initializes them itself, and state then
 * carries over between its calls.
 */
#include "commands/shortcut/shortcut_commands.hpp"

#include <gtest/gtest.h>

#include "lib/log_capture.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/fake/fake_key_hook.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::commands {
namespace {

using platform::Json;

struct ShortcutCommands : ::testing::Test {
  testing::LogCapture log;
  murvelle::testing::TempDir temp;
  std::shared_ptr<platform::FakeShell> app = platform::FakeShell::create(temp.path());
  std::shared_ptr<platform::FakeKeyHooks> hooks = std::make_shared<platform::FakeKeyHooks>();
  std::shared_ptr<ipc::Dispatcher> dispatcher;

  void SetUp() override {
    auto services = std::make_shared<shortcut::KeyboardServices>();
    services->key_hooks = hooks->factory();
    services->global_shortcuts = std::make_shared<platform::FakeGlobalShortcuts>();
    app->manage(services);
    dispatcher = std::make_shared<ipc::Dispatcher>(app);
    ASSERT_TRUE(register_shortcut_commands(*dispatcher));
    app->set_invoke_handler([d = dispatcher](const platform::InvokeRequest& r, platform::InvokeReply reply) {
      // reply is passed as a copy, so it can still answer here when dispatch returns false for a
      // command it does not know.
      if (!d->dispatch(r, reply)) reply(fail(ipc::command_not_found(r.command)));
    });
  }
  void TearDown() override { dispatcher->shutdown(); }
  // The "error: " prefix keeps a rejected call apart from a call that succeeds with
  // "success":false in its JSON.
  std::string call(const std::string& name, Json args = Json::object()) {
    auto r = app->invoke("main", name, std::move(args));
    return r ? r->dump() : "error: " + r.error();
  }
};

TEST_F(ShortcutCommands, RepliesThroughTheDispatcher) {
  struct Case { const char* name; Json args; std::string reply; };
  // The rows run in order against one fixture, so the second initialize_shortcuts meets shortcuts
  // that are already running. An empty {} gives a default-constructed Json, not the empty object
  // that call uses by default.
  const std::vector<Case> cases{
      {"initialize_shortcuts", {}, "null"},
      {"initialize_shortcuts", {}, "null"},
      {"get_keyboard_implementation", {}, R"("tovik_keys")"},
      {"change_binding", {{"id", "nope"}, {"binding", "ctrl+a"}},
       R"({"success":false,"binding":null,"error":"Binding with id 'nope' not found in defaults"})"},
      {"change_binding", {{"id", "transcribe"}, {"binding", "   "}}, "error: Binding cannot be empty"},
      {"change_binding", {{"id", "transcribe"}, {"binding", "ctrl+foo"}},
       "error: Invalid shortcut for TovikKeys: Unknown key: foo"},
      {"reset_binding", {{"id", "nope"}}, R"({"success":false,"binding":null,"error":"Binding with id 'nope' not found"})"},
      {"suspend_all_bindings", {}, "null"},
      {"resume_all_bindings", {}, "null"},
      {"stop_tovik_keys_recording", {}, "null"},
      {"get_secure_input_status", {},
       R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,)"
       R"("covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})"},
      {"run_keyboard_diagnostic", {}, "error: The keyboard diagnostic is only supported on macOS"},
      {"run_keyboard_diagnostic", {{"durationSecs", 3}}, "error: The keyboard diagnostic is only supported on macOS"},
      {"change_keyboard_implementation_setting", {{"implementation", "tovik_keys"}}, R"({"success":true,"reset_bindings":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.reply) << c.name << " " << c.args.dump();
  bool repeated = false;
  for (const auto& l : log.lines()) repeated |= l.find("Shortcuts already initialized") != std::string::npos;
  EXPECT_TRUE(repeated);
  // Comparing the whole list also catches a duplicate: after two initializations, a suspend and a
  // resume, ctrl+space must be grabbed exactly once.
  EXPECT_EQ(hooks->grabs(), std::vector<keys::Hotkey>{*keys::parse_hotkey("ctrl+space")});
}

TEST_F(ShortcutCommands, SwitchToTheShellAnnouncesTheReceivedText) {
  ASSERT_EQ(call("initialize_shortcuts"), "null");
  EXPECT_EQ(call("change_keyboard_implementation_setting", {{"implementation", "foo"}}),
            R"({"success":true,"reset_bindings":[]})");
  EXPECT_EQ(call("get_keyboard_implementation"), R"("shell_shortcuts")");
  EXPECT_EQ(call("start_tovik_keys_recording", {{"bindingId", "transcribe"}}),
            "error: tovik-keys is not the active keyboard implementation");
  bool announced = false;
  // Plain assignment lets the last settings-changed event decide. Its value is the raw "foo",
  // although the getter above reports shell_shortcuts.
  for (const auto& e : app->emitted())
    if (e.event == "settings-changed")
      announced = e.payload.dump() == R"({"setting":"keyboard_implementation","value":"foo","reset_bindings":[]})";
  EXPECT_TRUE(announced);
  EXPECT_TRUE(hooks->grabs().empty());
}

// A page that opens after the start still learns which keys another program holds, and why.
TEST_F(ShortcutCommands, ProblemsNameTheBindingItsKeysTheCauseAndTheError) {
  EXPECT_EQ(call("get_shortcut_problems"), "[]");
  // The refusal has to be in place before initialization, which is when the grab is tried.
  hooks->refuse(*keys::parse_hotkey("ctrl+space"));
  shortcut::initialize_shortcuts(*app);
  // The second literal needs the x delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(call("get_shortcut_problems"),
            R"(["transcribe","ctrl+space","held_by_another_program",)"
            R"x("Failed to register hotkey: Platform error: X error BadAccess (attempt to access private resource denied)"])x");
}

TEST_F(ShortcutCommands, RecordingBeforeStartUpHasNoState) {
  EXPECT_EQ(call("start_tovik_keys_recording", {{"bindingId", "transcribe"}}), "error: TovikKeysState not initialized");
}

}  // namespace
}  // namespace murvelle::commands
