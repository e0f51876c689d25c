/*
 * Answers the two model queries by converting the manager's model descriptions to JSON, with the
 * reply functions kept separate from the handlers that look up the manager.
 */
#include "commands/models/model_queries.hpp"

#include "catalog/model_info.hpp"
#include "ipc/dispatcher.hpp"
#include "managers/model/model_manager.hpp"

namespace murvelle::commands {

using managers::model::ModelManager;

nlohmann::ordered_json available_models_reply(const ModelManager& models) {
  // Created as an array explicitly, so that an empty listing is sent as [] and not as null, the
  // default JSON value.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& info : models.get_available_models()) list.push_back(catalog::to_json(info));
  return list;
}

nlohmann::ordered_json model_info_reply(const ModelManager& models, const std::string& id) {
  auto info = models.get_model_info(id);
  // An unknown id is an ordinary answer, null, and not a failure.
  if (!info) return nullptr;
  return catalog::to_json(*info);
}

Result<void> register_model_query_commands(ipc::Dispatcher& d) {
  // Declared first because both handlers dereference the manager without checking it.
  d.add_state<ModelManager>("modelManager");
  // The dispatcher checks that the manager is registered before a handler runs.
  if (auto r = d.add("get_available_models",
                     [](platform::Shell& app, const std::string&, const ipc::Args&) -> Result<nlohmann::ordered_json> {
                       return available_models_reply(*app.try_state<ModelManager>());
                     });
      !r)
    return r;
  return d.add("get_model_info",
               [](platform::Shell& app, const std::string&, const ipc::Args& args) -> Result<nlohmann::ordered_json> {
                 return model_info_reply(*app.try_state<ModelManager>(), args.text("modelId"));
               });
}

}  // namespace murvelle::commands
