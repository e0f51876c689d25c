/*
 * Scans into a copy of the registry and merges back only the ids the live one lacks, then
 * refreshes the download states before an empty selection is filled from them.
 */
#include <atomic>

#include "lib/logging.hpp"
#include "managers/model/model_manager.hpp"

namespace murvelle::managers::model {

void rescan_models_task(ModelManager& manager) {
  const auto& flag = manager.rescan_in_progress();
  if (flag->exchange(true)) {
    logging::debug(kLogTarget, "Model rescan already in progress; skipping");
    return;
  }
  // Created after the early return, so a skipped call cannot clear the running scan's flag; the
  // destructor also resets it when a later step throws.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{*flag};

  // The disks are scanned on a copy, without the registry lock.
  Registry found = manager.registry_snapshot();
  if (auto local = ModelManager::discover_local_models(manager.models_dir(), found); !local)
    logging::warn(kLogTarget, "Rescan: failed to discover custom models: {}", local.error());
  ModelManager::discover_hf_cache_models(found);
  const size_t added = manager.merge_new_models(found);

  manager.update_download_status();
  manager.auto_select_model();
  if (added > 0) logging::info(kLogTarget, "Model rescan discovered {} new model(s)", added);
  if (const auto& app = manager.app_handle()) app->emit("models-updated", platform::Json(nullptr));
}

}  // namespace murvelle::managers::model
