#pragma once
// The first step of every start that runs the application: the telemetry client, the local
// crash handler and, when the client sends, the crash monitor process.
#include <memory>
#include <optional>

#include "telemetry/crash_monitor.hpp"
#include "telemetry/telemetry.hpp"

namespace murvelle::startup {

struct StartedTelemetry {
  std::shared_ptr<telemetry::Client> client;
  std::optional<telemetry::MonitorHandle> monitor;
};

StartedTelemetry start_telemetry(bool full_start);

}  // namespace murvelle::startup
