#pragma once
// Start-up: prepares the process-wide services in a fixed order, assembles the shell
// and hands the main thread to its event loop.
#include <filesystem>
#include <optional>
#include <memory>

#include "cli/cli.hpp"
#include "app/page_plugins.hpp"
#include "platform/shell.hpp"

namespace murvelle::startup {

struct StartFlags {
  bool full_start = true;  // not a one-shot or headless invocation
  bool headless = false;   // --transcribe-file, --list-devices or --list-models
};

StartFlags compute_start_flags(const cli::CliArgs& args);

// Plugin registration names, in the order the shell sets them up.
std::vector<std::string> plugin_names(bool headless);

// Registers the plugins and hooks on a shell (the real one or a test double).
struct Assembly {
  cli::CliArgs args;
  StartFlags flags;
  std::shared_ptr<platform::Plugin> log_plugin;
  std::shared_ptr<platform::Plugin> crash_bridge_plugin;
  page_plugins::AppIdentity identity = {};  // answered to the pages' "app" queries
  // Where the running instance holds its lock and socket; empty: no single-instance check
  // (test shells).
  std::filesystem::path instance_folder = {};
  // Launch at login on this machine; empty in test shells, which must not touch the user's
  // autostart folder.
  std::shared_ptr<platform::Plugin> autostart_plugin = {};
  // The update check against the configured service; empty in test shells.
  std::shared_ptr<platform::Plugin> updater_plugin = {};
  // Why the instance folder is not the usual one (logged once the log runs).
  std::optional<std::string> instance_folder_note = {};
};
void assemble_shell(platform::Shell& shell, Assembly assembly);

[[noreturn]] void run(cli::CliArgs args);

}  // namespace murvelle::startup
