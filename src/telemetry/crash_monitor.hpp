#pragma once
// The crash-dump monitor: a second process of the same executable that outlives a crash
// of the program process and sends the reports the crash handler left behind.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::telemetry {

class Client;

// Called in the monitor process for every report file found. True: the report was
// delivered (or can never be) and is removed; false: it stays for the next monitor.
using DumpHandler = std::function<bool(const std::filesystem::path& report)>;

// In the monitor's environment, this key marks the process as the monitor.
inline constexpr const char* kMonitorEnvKey = "_CRASH_REPORTER_SERVER";

struct MonitorConfig {
  std::filesystem::path dump_folder;
  std::string env_key = kMonitorEnvKey;
  std::chrono::milliseconds stale_timeout{5000};
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds connect_poll{50};
  // How the monitor is run: this executable with this process's arguments by default.
  std::filesystem::path executable = "/proc/self/exe";
  std::vector<std::string> args;  // empty: this process's own
  // Empty: each report becomes an event sent through the client.
  DumpHandler dump_handler;
};

// Dump folder in the private folder, the defaults above.
MonitorConfig default_monitor_config();

// The program side of a running monitor: the connection and the heartbeat thread.
class MonitorHandle {
 public:
  struct State;
  explicit MonitorHandle(std::unique_ptr<State> state);
  MonitorHandle(MonitorHandle&&) noexcept;
  MonitorHandle& operator=(MonitorHandle&&) noexcept;
  ~MonitorHandle();
  pid_t pid() const;

 private:
  std::unique_ptr<State> state_;
};

// Without `env_key` in the environment: starts the monitor process, connects to it and
// installs the crash handler. With it: this is the monitor; it tags the client's scope
// "event.process" = "crash-reporter", serves until the program process is gone, sends
// the reports and ends the process (exit 0). Returns only on failure in that case.
Result<MonitorHandle> start_crash_monitor(const MonitorConfig& config,
                                          std::shared_ptr<Client> client);

// Sends every report in `folder` through `handler`, removing the delivered ones. Returns
// how many were delivered.
size_t drain_reports(const std::filesystem::path& folder, const DumpHandler& handler);

}  // namespace murvelle::telemetry
