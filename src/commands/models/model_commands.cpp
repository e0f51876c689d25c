/*
 * Carries out model downloads, deletion and rescans, and reports which model is loaded or
 * selected. Two separate states are involved: the selection kept in the settings and the model
 * held by the transcription manager. Deletion touches both and must follow a fixed order: clear
 * the selection, unload, delete, and restore the selection if the deletion fails. The registration
 * at the end binds the commands to handlers that look up their managers on each call.
 */
#include "commands/models/model_commands.hpp"

#include <exception>

#include "managers/transcription/switch_model.hpp"
#include "ipc/dispatcher.hpp"
#include "lib/logging.hpp"
#include "managers/model/download/events.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::commands::models {

using managers::model::ModelManager;
using transcription::ModelDirectory;
using transcription::TranscriptionManager;

// A failure is reported three times: in the log, as an event to the interface, and as the reply.
// The event goes out before the reply is returned.
Result<Json> download_model(platform::Shell& app, ModelManager& models, const std::string& model_id) {
  auto done = models.download_model(model_id);
  if (done) return Json(nullptr);
  logging::error(kLogTarget, "Model download failed for {}: {}", model_id, done.error());
  managers::model::download::emit_failure_event(app, managers::model::download::kDownloadFailed, model_id,
                                                done.error());
  return fail(done.error());
}

Result<Json> delete_model(platform::Shell& app, ModelManager& models, TranscriptionManager* manager,
                          const std::string& model_id) {
  // Remembers that the selection matched, because after the clearing below the settings no longer
  // show it and a failed deletion has to restore it.
  bool was_selected = false;
  if (settings::load_settings(app).selected_model == model_id) {
    was_selected = true;
    // The cleared choice is saved before the model is let go: when it cannot be kept, the
    // model stays chosen, loaded and on disk.
    auto saved = settings::update_settings(app, [&](settings::AppSettings& s) {
      // Compared again on the settings being written, so a different model chosen since the load
      // above is not cleared.
      if (s.selected_model == model_id) s.selected_model.clear();
    });
    if (!saved) return fail(std::move(saved.error()));
    // Unloading precedes the deletion, so the files are not removed under a model still held by
    // the manager. A null manager means there is nothing to unload.
    if (manager) manager->unload_model();
  }
  // On success the selection stays empty when this model was the chosen one; no other model is
  // picked in its place.
  auto deleted = models.delete_model(model_id);
  if (deleted) return Json(nullptr);
  // The model is still there: it stays the choice (loaded again on next use). The deletion's
  // failure is the reply; a choice that cannot be put back is logged by the saver.
  if (was_selected)
    (void)settings::update_settings(app, [&](settings::AppSettings& s) {
      // Restored only while the selection is still empty. If deleting "a" fails but "b" was chosen
      // in the meantime, "b" stays.
      if (s.selected_model.empty()) s.selected_model = model_id;
    });
  return fail(deleted.error());
}

// Exceptions of either kind become failure text, so none reaches the dispatcher.
Result<Json> rescan_local_models(ModelManager& models) {
  try {
    managers::model::rescan_models_task(models);
  } catch (const std::exception& e) {
    return fail(std::string("rescan task panicked: ") + e.what());
  } catch (...) {
    return fail("rescan task panicked: unknown exception");
  }
  return Json(nullptr);
}

bool no_model_loaded(const TranscriptionManager& manager) { return !manager.get_current_model().has_value(); }

Result<void> register_model_commands(ipc::Dispatcher& d) {
  using ipc::Args;
  using Window = const std::string&;
  // Both managers are declared before the handlers are added, since the two accessors below
  // dereference them unchecked.
  d.add_state<ModelManager>("modelManager");
  d.add_state<TranscriptionManager>("transcriptionManager");
  // The dispatcher checks that the named managers are registered before a handler runs.
  auto models = [](platform::Shell& app) -> ModelManager& { return *app.try_state<ModelManager>(); };
  auto speech = [](platform::Shell& app) -> TranscriptionManager& { return *app.try_state<TranscriptionManager>(); };
  // The handlers capture the accessor lambdas by value. A reference would dangle, because the
  // accessors are locals of this function and the handlers outlive it.
  std::vector<std::pair<std::string_view, ipc::Handler>> table{
      {"download_model",
       [=](platform::Shell& app, Window, const Args& x) { return download_model(app, models(app), x.text("modelId")); }},
      {"cancel_download",
       [=](platform::Shell& app, Window, const Args& x) -> Result<Json> {
         // The reply is null in every case; the command does not report whether a download was
         // running.
         models(app).cancel_download(x.text("modelId"));
         return Json(nullptr);
       }},
      {"delete_model",
       [=](platform::Shell& app, Window, const Args& x) {
         // The raw pointer stays valid for the whole call, since the temporary handle it comes
         // from lives until the full expression ends.
         return delete_model(app, models(app), app.try_state<TranscriptionManager>().get(), x.text("modelId"));
       }},
      {"rescan_local_models", [=](platform::Shell& app, Window, const Args&) { return rescan_local_models(models(app)); }},
      {"is_model_loading",
       [=](platform::Shell& app, Window, const Args&) -> Result<Json> { return Json(no_model_loaded(speech(app))); }},
      {"get_transcription_model_status",
       [=](platform::Shell& app, Window, const Args&) -> Result<Json> {
         // Reports the loaded model, not the selected one. With "a" selected but nothing loaded,
         // this gives null while get_current_model gives "a".
         auto id = speech(app).get_current_model();
         return id ? Json(*id) : Json(nullptr);
       }},
      {"get_current_model",
       [](platform::Shell& app, Window, const Args&) -> Result<Json> {
         // With no selection the reply is an empty string, not null.
         return Json(settings::load_settings(app).selected_model);
       }},
  };
  for (auto& [name, handler] : table)
    if (auto added = d.add(name, std::move(handler)); !added) return added;
  return {};
}

}  // namespace murvelle::commands::models
