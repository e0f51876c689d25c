#pragma once
// The input-simulation start-up command and the typing-tool list.
#include <functional>
#include <memory>

#include "ipc/dispatcher.hpp"
#include "platform/input_simulator.hpp"

namespace murvelle::commands {

using SimulatorFactory = std::function<Result<std::unique_ptr<platform::InputSimulator>>()>;

// Creates the shared input simulator once; later calls succeed without a new one.
Result<void> initialize_input_simulation(platform::Shell& app, const SimulatorFactory& make);

// Registers both commands; the typing-tool list only where no other folder answers it.
Result<void> register_paste_commands(ipc::Dispatcher& dispatcher, SimulatorFactory make = {});

}  // namespace murvelle::commands
