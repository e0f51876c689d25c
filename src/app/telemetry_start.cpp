/*
 * Creates the telemetry client first and then, if it is enabled, the crash monitor, which needs
 * that client. A monitor that cannot start is reported on stderr and start-up goes on.
 */
#include "app/telemetry_start.hpp"

#include <cstdio>

namespace murvelle::startup {

StartedTelemetry start_telemetry(bool full_start) {
  StartedTelemetry started{telemetry::telemetry_init(full_start), std::nullopt};
  if (started.client->is_enabled()) {
    auto monitor = telemetry::start_crash_monitor(telemetry::default_monitor_config(), started.client);
    if (monitor)
      started.monitor.emplace(std::move(*monitor));
    else
      std::fprintf(stderr, "native crash reporting unavailable: %s\n", monitor.error().c_str());
  }
  return started;
}

}  // namespace murvelle::startup
