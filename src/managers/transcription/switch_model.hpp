#pragma once
// Switching the model to dictate with, from the web interface or the tray menu. Both end
// in switch_active_model: check the choice, store it as `selected_model`, then load it,
// unless models are unloaded right after every use, in which case only the choice is
// stored. A failed load puts the previous choice back.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "managers/transcription/model_directory.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::transcription {

inline constexpr std::string_view kSwitchLogTarget = "murvelle_lib::commands::models";
// The argument key of set_active_model.
inline constexpr std::string_view kModelIdArg = "modelId";

using Reply = Result<nlohmann::json>;

// Refused without touching anything while a load is reserved (another switch or a load of
// the manager's own), for an id the registry lacks (letter case matters) or a model not on
// disk. Holds the manager's load reservation until it returns.
Result<void> switch_active_model(platform::Shell& app, const ModelDirectory& models,
                                 TranscriptionManager& manager, const std::string& model_id);
// The same on the application's managed ModelManager and TranscriptionManager.
Result<void> switch_active_model(platform::Shell& app, const std::string& model_id);

// The command body: null, or the switch's failure text unchanged. It neither compares with
// the current selection nor touches the tray. Blocking (it loads the model): run it off the
// main thread.
Reply set_active_model(platform::Shell& app, const ModelDirectory& models, TranscriptionManager& manager,
                       const std::string& model_id);

// The tray's path, run on a thread of its own: switch, log the outcome, refresh the tray so
// its check marks follow the stored selection. Never throws.
void tray_switch_model_task(platform::AppHandle app, std::string model_id);

}  // namespace murvelle::transcription
