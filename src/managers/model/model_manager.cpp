/*
 * Keeps the registry of known models and brings it in line with the disk. The factory fills a
 * plain Registry from the built-in list, the catalog and two discovery passes, wraps it in a
 * manager, runs the migrations, refreshes the download state and then picks a model. From then on
 * registry_mutex_ guards the registry, and readers get copies, not references. Where locks nest,
 * registry_mutex_ is taken first and the download or extraction lock inside it; the reverse order
 * could deadlock.
 */
#include "managers/model/model_manager.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "catalog/catalog.hpp"
#include "lib/app_dirs.hpp"
#include "lib/logging.hpp"
#include "managers/model/disk.hpp"
#include "hub/hub_cache.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::managers::model {

namespace fs = std::filesystem;

namespace {

// The folder of the running executable, read from the Linux /proc link. When the link cannot be
// read the result is empty, and the migrations then have no resource folder to look in.
std::optional<fs::path> default_resource_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

ModelManager::ModelManager(platform::AppHandle app, fs::path models_dir, Registry registry)
    : app_(std::move(app)),
      models_dir_(std::move(models_dir)),
      available_models_(std::move(registry)),
      active_downloads_(std::make_shared<ActiveDownloads>()),
      extracting_models_(std::make_shared<ExtractingModels>()),
      rescan_in_progress_(std::make_shared<std::atomic<bool>>(false)) {}

// Fails only when the data folder cannot be determined or the models folder cannot be created;
// failures of local discovery and of the migrations are logged and passed over.
Result<std::shared_ptr<ModelManager>> ModelManager::create(platform::AppHandle app,
                                                           ModelManagerOptions options) {
  auto data_dir = app_dirs::resolve_app_data_dir(*app);
  if (!data_dir) return fail(data_dir.error());
  fs::path models_dir = *data_dir / "models";
  if (!path_exists(models_dir)) {
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return fail(ec.message());
  }

  Registry registry;
  for (auto& info : catalog::builtin_models()) {
    std::string id = info.id;
    registry.insert_or_assign(std::move(id), std::move(info));
  }

  size_t seeded = 0;
  for (const auto& entry : catalog::CATALOG_ENTRIES()) {
    // A built-in entry wins over a catalog entry with the same id.
    if (registry.contains(entry.id)) continue;
    registry.emplace(entry.id,
                     catalog::catalog_entry_to_model_info(entry, entry.default_file(), 0, false, false));
    ++seeded;
  }
  logging::info(kLogTarget, "Seeded {} catalog model(s) into the registry", seeded);

  // Discovery works on the local registry, before a manager exists, so no lock is needed. It is
  // handed the entries seeded above.
  if (auto found = discover_local_models(models_dir, registry); !found)
    logging::warn(kLogTarget, "Failed to discover custom models: {}", found.error());
  discover_hf_cache_models(registry);

  std::shared_ptr<ModelManager> manager(
      new ModelManager(std::move(app), std::move(models_dir), std::move(registry)));
  manager->runs_architecture_ = std::move(options.runs_architecture);

  // Both repairs are optional: a failure leaves the old files in place and start-up goes on.
  const auto resource_dir = options.resource_dir ? options.resource_dir : default_resource_dir();
  if (auto migrated = migrate_resource_models(resource_dir, manager->models_dir_); !migrated)
    logging::warn(kLogTarget, "Failed to migrate bundled models: {}", migrated.error());
  if (auto migrated = migrate_gigaam_layout(resource_dir, manager->models_dir_); !migrated)
    logging::warn(kLogTarget, "Failed to migrate GigaAM layout: {}", migrated.error());

  // The order matters: the migrations above have put files in place, this call turns them into
  // is_downloaded flags, and the selection after it picks by those flags.
  manager->update_download_status();
  manager->auto_select_model();
  return manager;
}

std::optional<ModelInfo> ModelManager::get_model_info(const std::string& id) const {
  std::optional<ModelInfo> info;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = available_models_.find(id);
    if (it == available_models_.end()) return std::nullopt;
    info = it->second;
  }
  // Outside the registry lock: the answer may read the model file's header.
  fill_runnable(*info);
  return info;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::vector<ModelInfo> list;
  {
    std::lock_guard lock(registry_mutex_);
    list.reserve(available_models_.size());
    for (const auto& [id, info] : available_models_) list.push_back(info);
  }
  for (auto& info : list) fill_runnable(info);
  catalog::sort_for_listing(list);
  return list;
}

void ModelManager::update_model_capabilities(const std::string& id, bool supports_streaming,
                                             bool supports_translation,
                                             bool supports_language_detection,
                                             const std::vector<std::string>& languages) {
  auto normalized = catalog::normalize_language_codes(languages);
  std::lock_guard lock(registry_mutex_);
  auto it = available_models_.find(id);
  if (it == available_models_.end()) return;
  ModelInfo& info = it->second;
  info.supports_streaming = supports_streaming;
  info.supports_translation = supports_translation;
  info.supports_language_detection = supports_language_detection;
  // An empty normalized list leaves both language fields as they were. A list of one language sets
  // supports_language_selection to false, a list of two sets it to true.
  if (!normalized.empty()) {
    info.supports_language_selection = normalized.size() >= 2;
    info.supported_languages = std::move(normalized);
  }
}

void ModelManager::insert_or_replace(ModelInfo info) {
  std::lock_guard lock(registry_mutex_);
  std::string id = info.id;
  available_models_.insert_or_assign(std::move(id), std::move(info));
}

bool ModelManager::insert_if_absent(ModelInfo info) {
  std::lock_guard lock(registry_mutex_);
  std::string id = info.id;
  return available_models_.try_emplace(std::move(id), std::move(info)).second;
}

bool ModelManager::remove_model(const std::string& id) {
  std::lock_guard lock(registry_mutex_);
  return available_models_.erase(id) > 0;
}

// The change runs with registry_mutex_ held, so other users of the registry wait until it returns.
// It must not keep the reference, which is unguarded afterwards. An unknown id gives false and the
// change is not called.
bool ModelManager::update_model(const std::string& id,
                                const std::function<void(ModelInfo&)>& change) {
  std::lock_guard lock(registry_mutex_);
  auto it = available_models_.find(id);
  if (it == available_models_.end()) return false;
  change(it->second);
  return true;
}

Registry ModelManager::registry_snapshot() const {
  std::lock_guard lock(registry_mutex_);
  return available_models_;
}

size_t ModelManager::merge_new_models(const Registry& found) {
  std::lock_guard lock(registry_mutex_);
  size_t added = 0;
  // A new id adds 1 and a taken one 0: three found models of which one is known give 2. Known
  // entries keep their state, such as a download in progress.
  for (const auto& [id, info] : found) added += available_models_.try_emplace(id, info).second;
  return added;
}

// Also true for a cancelled transfer that has not ended, as its token stays until then. A hub
// download that is only in `starting` does not count.
bool ModelManager::is_download_active(const std::string& id) const {
  std::lock_guard lock(active_downloads_->mutex);
  return active_downloads_->tokens.contains(id);
}

void ModelManager::update_download_status() {
  // Copies are made so that the token lock is released before the registry lock is taken.
  // download_model nests the two the other way round, so holding both here could deadlock.
  std::unordered_set<std::string> downloading, transferring;
  {
    std::lock_guard lock(active_downloads_->mutex);
    // A cancelled transfer that is still ending shows as not downloading (the model may be
    // fetched again), but its files and its entry stay until it has ended.
    for (const auto& [id, token] : active_downloads_->tokens) {
      transferring.insert(id);
      if (!token.stop_requested()) downloading.insert(id);
    }
    // These are hub downloads that download_model has marked but that may have no token yet. Left
    // out, they would show as idle and could lose their entry below.
    for (const auto& id : active_downloads_->starting) {
      transferring.insert(id);
      downloading.insert(id);
    }
  }

  const auto cache = HubCache::from_env();
  auto in_cache = [&](const catalog::HuggingFaceSource& hub, const std::string& file,
                      std::string_view revision) {
    return cache && resolve_hf_cache_path(cache->root, hub.repo_id, file, revision).has_value();
  };

  std::lock_guard lock(registry_mutex_);
  // Collected here and erased after the loop, since erasing the current entry would break the
  // iteration.
  std::vector<std::string> vanished;
  for (auto& [id, info] : available_models_) {
    const std::string& file = info.filename;
    // A running download keeps its state: the UI shows it and loading must not touch it.
    const bool running = transferring.contains(id);
    const bool shown = downloading.contains(id);
    if (const auto* hub = std::get_if<catalog::HuggingFaceSource>(&info.source)) {
      bool found = in_cache(*hub, file, hub->revision);
      // A file cached under "main" also counts when the model's own revision has none.
      if (!found && hub->revision != "main") found = in_cache(*hub, file, "main");
      info.is_downloaded = found || path_exists(models_dir_ / file);
      info.is_downloading = shown;
      info.partial_size = partial_file_size(models_dir_, file);
      // Only entries for which this catalog check holds are dropped; other hub models without a
      // file stay listed.
      if (!info.is_downloaded && !running &&
          catalog::is_non_default_catalog_quant(hub->repo_id, file))
        vanished.push_back(id);
    } else if (!info.is_directory) {
      info.is_downloaded = path_exists(models_dir_ / file);
      info.is_downloading = shown;
      info.partial_size = partial_file_size(models_dir_, file);
    } else {
      bool extracting;
      {
        std::lock_guard extracting_lock(extracting_models_->mutex);
        extracting = extracting_models_->ids.contains(id);
      }
      const fs::path leftover = models_dir_ / (file + ".extracting");
      std::error_code ec_leftover;
      // Beside its archive the emptied folder stays: it tells the next download that the
      // archive was complete.
      const bool archive_kept = fs::is_regular_file(models_dir_ / (file + ".partial"), ec_leftover);
      // Three cases for an idle model: without an archive the whole folder goes; with an archive
      // and some content only the content goes; with an archive and an empty folder nothing is
      // touched, so the warning is not repeated on each refresh.
      if (!extracting && !running && path_exists(leftover) &&
          !(archive_kept && fs::is_empty(leftover, ec_leftover))) {
        logging::warn(kLogTarget, "Cleaning up interrupted extraction for model: {}", id);
        std::error_code ec;
        if (archive_kept) {
          // Listed first and removed afterwards, because deleting entries during the walk leaves
          // it unspecified what the iterator yields next.
          std::vector<fs::path> inside;
          for (fs::directory_iterator it(leftover, ec), end; !ec && it != end; it.increment(ec))
            inside.push_back(it->path());
          for (const auto& path : inside) fs::remove_all(path, ec);
        } else {
          fs::remove_all(leftover, ec);
        }
      }
      std::error_code ec;
      info.is_downloaded = fs::is_directory(models_dir_ / file, ec);
      info.is_downloading = shown;
      info.partial_size = partial_file_size(models_dir_, file);
    }
  }
  for (const auto& id : vanished) available_models_.erase(id);
}

void ModelManager::auto_select_model() {
  // Without the shell there are no settings to read or keep the choice in.
  auto app = app_.lock();
  if (!app) return;
  auto settings = settings::load_settings_without_keys(*app);
  std::string selected = settings.selected_model;

  if (!selected.empty()) {
    bool known;
    {
      std::lock_guard lock(registry_mutex_);
      known = available_models_.contains(selected);
    }
    if (!known) {
      logging::info(kLogTarget,
                    "Selected model '{}' not found in available models, clearing selection",
                    selected);
      // Only this field changes, and only if nobody chose another model meanwhile. A
      // clearing that cannot be saved (logged by the saver) leaves nothing to fill.
      if (!settings::update_settings(*app, [&](settings::AppSettings& s) {
            if (s.selected_model == selected) s.selected_model.clear();
          }))
        return;
      // The local copy follows the cleared setting; otherwise the test further down would return
      // as if a model were still chosen.
      selected.clear();
    }
  }

  // This test comes after the clearing, so an unknown selection is dropped even before onboarding
  // is complete.
  if (!settings.onboarding_completed) {
    logging::debug(kLogTarget, "Skipping model auto-selection until onboarding is complete");
    return;
  }
  if (!selected.empty()) return;

  // A model this build can run goes before one it cannot.
  const auto list = get_available_models();
  // The list comes sorted, so the first match in listing order wins. When no downloaded model is
  // runnable, the second search takes the first downloaded one.
  auto pick = std::find_if(list.begin(), list.end(), [](const ModelInfo& m) { return m.is_downloaded && m.runnable; });
  if (pick == list.end())
    pick = std::find_if(list.begin(), list.end(), [](const ModelInfo& m) { return m.is_downloaded; });
  if (pick == list.end()) return;
  const ModelInfo& info = *pick;
  logging::info(kLogTarget, "Auto-selecting model: {} ({})", info.id, info.name);
  auto saved = settings::update_settings(*app, [&](settings::AppSettings& s) {
    // Tested again on the settings being saved, because a model may have been chosen since they
    // were loaded.
    if (s.selected_model.empty()) s.selected_model = info.id;
  });
  if (!saved) {
    logging::warn(kLogTarget, "Auto-selected model {} was not kept: {}", info.id, saved.error());
    return;
  }
  logging::info(kLogTarget, "Successfully auto-selected model: {}", info.id);
}

}  // namespace murvelle::managers::model
