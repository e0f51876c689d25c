/*
 * Sets up the input simulator on request and shares it through the application state, where its
 * presence marks the work as done. A failed attempt stores nothing, so the command can be called
 * again.
 */
#include "commands/paste/paste_commands.hpp"

#include "input_state/input_state.hpp"
#include "lib/logging.hpp"
#include "platform/linux/x11_input.hpp"

namespace murvelle::commands {

namespace {
constexpr const char* kLog = "murvelle_lib::commands";
}

Result<void> initialize_input_simulation(platform::Shell& app, const SimulatorFactory& make) {
  if (app.try_state<clipboard::InputSimulatorState>()) {
    logging::debug(kLog, "Input simulator already initialized");
    return {};
  }
  // An empty factory selects the X11 simulator, which is given the application's shared OwnInput
  // state, created here if absent. A supplied factory replaces both.
  auto simulator = make ? make() : platform::open_x11_input_simulator(app.state_or_default<platform::OwnInput>());
  if (!simulator) return fail("Failed to initialize input simulation: " + simulator.error());
  app.manage(std::make_shared<clipboard::InputSimulatorState>(std::move(*simulator)));
  logging::info(kLog, "Input simulator initialized");
  return {};
}

Result<void> register_paste_commands(ipc::Dispatcher& d, SimulatorFactory make) {
  auto r = d.add("initialize_input_simulation",
                 [make = std::move(make)](platform::Shell& app, const std::string&, const ipc::Args&) -> Result<platform::Json> {
                   if (auto done = initialize_input_simulation(app, make); !done) return fail(done.error());
                   return platform::Json(nullptr);
                 });
  if (!r) return r;
  // Only handlers added before this point are seen, so another provider of the list has to
  // register earlier to take precedence.
  if (!d.has_handler("get_available_typing_tools"))
    return d.add("get_available_typing_tools", [](platform::Shell&, const std::string&, const ipc::Args&) -> Result<platform::Json> {
      return platform::Json::array({"auto"});
    });
  return {};
}

}  // namespace murvelle::commands
