// The input-simulation commands through the real dispatcher.
#include <gtest/gtest.h>

#include <cstdlib>

#include "input_state/input_state.hpp"
#include "commands/paste/paste_commands.hpp"
#include "platform/fake/fake_input.hpp"
#include "platform/fake/fake_shell.hpp"

namespace murvelle::commands {
namespace {

// Joins a fake shell to a dispatcher holding the paste commands. The handler captures this
// object's address, so a Host must stay where it was built.
struct Host {
  explicit Host(SimulatorFactory make) {
    EXPECT_TRUE(register_paste_commands(dispatcher, std::move(make)));
    app->set_invoke_handler([this](const platform::InvokeRequest& request, platform::InvokeReply reply) {
      // The original is moved into dispatch, so a copy is kept to answer an unknown command.
      auto not_found = reply;
      if (!dispatcher.dispatch(request, std::move(reply))) not_found(fail(ipc::command_not_found(request.command)));
    });
    platform::WindowOptions main;
    // Matches the label that invoke() sends from.
    main.label = "main";
    EXPECT_TRUE(app->create_window(main));
  }
  Result<platform::Json> invoke(const std::string& command) { return app->invoke("main", command); }
  // Must stay above the dispatcher, whose initializer uses it.
  std::shared_ptr<platform::FakeShell> app = platform::FakeShell::create();
  ipc::Dispatcher dispatcher{app};
};

TEST(PasteCommands, InitializesOnceAndListsTheTypingTool) {
  int made = 0;
  Host host([&]() -> Result<std::unique_ptr<platform::InputSimulator>> {
    ++made;
    return std::make_unique<platform::FakeInputSimulator>();
  });
  EXPECT_EQ(host.invoke("get_available_typing_tools"), platform::Json::array({"auto"}));
  EXPECT_EQ(host.invoke("initialize_input_simulation"), platform::Json(nullptr));
  EXPECT_EQ(host.invoke("initialize_input_simulation"), platform::Json(nullptr));
  // Two initializations, one factory call: the second reuses the stored simulator.
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(host.app->try_state<clipboard::InputSimulatorState>());
}

TEST(PasteCommands, WithoutDisplayTheErrorSaysSo) {
  const char* display = std::getenv("DISPLAY");
  // Copied because changing the environment may invalidate the pointer from getenv.
  std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  // No fake is supplied, so initialization runs into the missing display.
  Host host({});
  auto r = host.invoke("initialize_input_simulation");
  // Restored before the assertions, since a failing one would leave the test early.
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to initialize input simulation: no X display is available (DISPLAY is unset or unreachable); "
            "typing needs X11");
  // A failed initialization leaves no simulator state behind.
  EXPECT_FALSE(host.app->try_state<clipboard::InputSimulatorState>());
}

}  // namespace
}  // namespace murvelle::commands
