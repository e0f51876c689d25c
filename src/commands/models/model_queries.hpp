#pragma once
// The two read-only model commands: every registered model in display order, and one model
// by its exact id. Both reply with copies; the registry lock is never held while writing JSON.
#include <string>

#include <nlohmann/json.hpp>

#include "utils/result.hpp"

namespace murvelle::managers::model {
class ModelManager;
}
namespace murvelle::ipc {
class Dispatcher;
}

namespace murvelle::commands {

// [ModelInfo...] in the manager's listing order.
nlohmann::ordered_json available_models_reply(const managers::model::ModelManager& models);
// The model stored under exactly `id` (letter case matters), or null.
nlohmann::ordered_json model_info_reply(const managers::model::ModelManager& models, const std::string& id);

Result<void> register_model_query_commands(ipc::Dispatcher& dispatcher);

}  // namespace murvelle::commands
