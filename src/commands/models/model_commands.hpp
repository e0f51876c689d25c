#pragma once
// The model commands that change or report state: downloads and their cancellation,
// deletion, the rescan, and what is loaded or selected.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::model {
class ModelManager;
}
namespace murvelle::transcription {
class TranscriptionManager;
}
namespace murvelle::ipc {
class Dispatcher;
}

namespace murvelle::commands::models {

inline constexpr std::string_view kLogTarget = "murvelle_lib::commands::models";

using Json = platform::Json;

// null, or the download's failure text, which also goes out as "model-download-failed".
Result<Json> download_model(platform::Shell& app, managers::model::ModelManager& models, const std::string& model_id);
// Lets go of the model first when it is the selected one (unload, clear the selection); a
// failed deletion puts the selection back.
Result<Json> delete_model(platform::Shell& app, managers::model::ModelManager& models,
                          transcription::TranscriptionManager* manager, const std::string& model_id);
// The rescan on the calling thread; an exception in it is the failure "rescan task panicked: ...".
Result<Json> rescan_local_models(managers::model::ModelManager& models);

// True while no model is loaded, whether or not a load is under way: `is_model_loading`
// answers this.
bool no_model_loaded(const transcription::TranscriptionManager& manager);

Result<void> register_model_commands(ipc::Dispatcher& dispatcher);

}  // namespace murvelle::commands::models
