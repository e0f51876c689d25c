#pragma once
// What a second start of the program does: it hands its command line to the running
// instance and ends; the running instance turns that command line into one action.
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace murvelle::second_instance {

inline constexpr const char* kLogTarget = "murvelle_lib::signal_handle";

// On the main loop of the running instance. `args` starts with the program path; the first
// of --toggle-transcription, --toggle-post-process, --cancel found wins, else the main
// window is shown.
void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// The command line of this process as it was given (/proc/self/cmdline).
std::vector<std::string> own_command_line();

// Takes the instance lock, or hands this start's command line to the instance holding it and
// ends the start: exit 0 once answered, exit 1 when it does not answer within five seconds.
// `why`, when set, says why the folder is not the usual one; it is logged at the set-up.
std::shared_ptr<platform::Plugin> make_single_instance_plugin(std::filesystem::path folder,
                                                             std::optional<std::string> why = {});

// Once the loop has ended: the next start runs instead of handing over to an ending instance.
void release_instance(platform::Shell& app);

}  // namespace murvelle::second_instance
