#pragma once
// The model registry: every speech model the program knows, where its files are and
// whether they are on disk. One manager per process, shared as a std::shared_ptr.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/model_info.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::model::download {
class Transfers;
}

namespace murvelle::managers::model {

inline constexpr std::string_view kLogTarget = "murvelle_lib::managers::model";

using catalog::ModelInfo;
using Registry = std::unordered_map<std::string, ModelInfo>;

// Running downloads by model id; requesting a stop on the token cancels the download.
struct ActiveDownloads {
  std::mutex mutex;
  std::condition_variable ended;  // notified whenever an entry goes
  std::unordered_map<std::string, std::stop_source> tokens;
  // Hub downloads marked but whose transfer has not registered its token yet: a status
  // refresh meanwhile must still show them as downloading, or a second call would start.
  std::unordered_set<std::string> starting;
  // Ids whose running transfer a deletion cancelled: that transfer drops its partial data
  // instead of keeping it for a resume.
  std::unordered_set<std::string> discarding;

  bool discards(const std::string& id) {
    std::lock_guard lock(mutex);
    return discarding.contains(id);
  }
  // Removes the entry only while it still holds `token`: a newer transfer of the model may
  // have its own there.
  bool remove_own(const std::string& id, const std::stop_source& token) {
    std::lock_guard lock(mutex);
    auto it = tokens.find(id);
    if (it == tokens.end() || it->second != token) return false;
    tokens.erase(it);
    ended.notify_all();
    return true;
  }
  // Waits until the id has no entry; false when `limit` passed first.
  bool wait_gone(const std::string& id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, limit, [&] { return !tokens.contains(id); });
  }
};

// Ids whose archive is being unpacked. Entered before the ".extracting" folder is created.
struct ExtractingModels {
  std::mutex mutex;
  std::unordered_set<std::string> ids;
};

// Whether the speech library runs models of an architecture (general.architecture of a GGUF
// file, "whisper" for a GGML file).
using ArchitectureQuery = std::function<bool(const std::string& architecture)>;

struct ModelManagerOptions {
  // The folder that "resources/..." paths are relative to; by default the executable's.
  std::optional<std::filesystem::path> resource_dir;
  // Without one, no speech-library model counts as runnable.
  ArchitectureQuery runs_architecture = {};
};

class ModelManager {
 public:
  // Builds the registry (built-in list, catalogue, models folder, hub cache), repairs old
  // file layouts, refreshes the download state and fills an empty selection.
  static Result<std::shared_ptr<ModelManager>> create(platform::AppHandle app,
                                                      ModelManagerOptions options = {});

  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }
  // The shell while it lives; null once it has gone.
  platform::AppHandle app_handle() const { return app_.lock(); }

  // A copy of the record stored under exactly this id (letter case matters), with
  // `runnable` filled.
  std::optional<ModelInfo> get_model_info(const std::string& id) const;
  // Every record, in listing order, with `runnable` filled.
  std::vector<ModelInfo> get_available_models() const;
  // Whether this build can transcribe with the model: every ONNX family has its engine
  // here; a speech-library model only when the library runs its architecture.
  bool is_runnable(const ModelInfo& info) const;
  // The architecture of a speech-library model: from the catalogue, the GGML form, or the
  // file's own metadata; none when unknown (or for an ONNX family).
  std::optional<std::string> model_architecture(const ModelInfo& info) const;
  // What the speech library reports after loading a model. An empty language list keeps
  // the stored languages.
  void update_model_capabilities(const std::string& id, bool supports_streaming,
                                 bool supports_translation, bool supports_language_detection,
                                 const std::vector<std::string>& languages);

  // Registry edits for downloads, rescans and deletions.
  void insert_or_replace(ModelInfo info);
  bool insert_if_absent(ModelInfo info);
  bool remove_model(const std::string& id);
  // Runs `change` on the stored record under the registry lock; false when absent.
  bool update_model(const std::string& id, const std::function<void(ModelInfo&)>& change);
  Registry registry_snapshot() const;
  // Adds the records of `found` whose ids the registry lacks; returns how many.
  size_t merge_new_models(const Registry& found);

  // Recomputes is_downloaded, is_downloading and partial_size from the disk, removes
  // leftovers of interrupted extractions and drops vanished non-default catalogue quants.
  void update_download_status();
  // Clears a stale selected_model and, after onboarding, fills an empty one with the first
  // downloaded model in listing order.
  void auto_select_model();

  // Adds the model files lying directly in `models_dir` that the registry lacks. Fails
  // only when the folder exists but cannot be listed.
  static Result<void> discover_local_models(const std::filesystem::path& models_dir,
                                            Registry& registry);
  // Adds the GGUF files of the hub cache that the registry lacks.
  static void discover_hf_cache_models(Registry& registry);
  static void discover_hf_cache_models(const std::filesystem::path& cache_root,
                                       Registry& registry);

  // Shared with download and rescan tasks that outlive the command starting them.
  const std::shared_ptr<ActiveDownloads>& active_downloads() const { return active_downloads_; }
  const std::shared_ptr<ExtractingModels>& extracting_models() const { return extracting_models_; }
  const std::shared_ptr<std::atomic<bool>>& rescan_in_progress() const { return rescan_in_progress_; }
  bool is_download_active(const std::string& id) const;

  // The transfers downloads go through; without them URL and hub downloads fail.
  void set_transfers(std::shared_ptr<download::Transfers> transfers);

  // Fetches the model unless it is on disk or already on its way; a second call while it
  // transfers or extracts does nothing. Cancelled transfers are a success; their partial
  // file stays for the next call to resume. Refused once the shell is gone.
  Result<void> download_model(std::string_view id);
  // Stops the model's running transfer, if any, and tells the UI either way.
  void cancel_download(std::string_view id);
  // Removes the model's files from the models folder or the hub cache, never anything
  // outside them. A running download of the model is cancelled and waited for first.
  Result<void> delete_model(std::string_view id);

 private:
  ModelManager(platform::AppHandle app, std::filesystem::path models_dir, Registry registry);
  void fill_runnable(ModelInfo& info) const;

  // Weak: the shell holds this manager in its state, and a strong handle back would keep both
  // alive for good.
  std::weak_ptr<platform::Shell> app_;
  std::filesystem::path models_dir_;
  mutable std::mutex registry_mutex_;
  Registry available_models_;
  std::shared_ptr<ActiveDownloads> active_downloads_;
  std::shared_ptr<ExtractingModels> extracting_models_;
  std::shared_ptr<std::atomic<bool>> rescan_in_progress_;
  std::shared_ptr<download::Transfers> transfers_;
  ArchitectureQuery runs_architecture_;
  // Architectures read from model files, by path: a listing must not parse them each time.
  mutable std::mutex architecture_mutex_;
  mutable std::unordered_map<std::string, std::optional<std::string>> file_architectures_;
};

// Scans the models folder and the hub cache again and adds what the registry lacks, then
// refreshes the states and sends "models-updated". A call while another runs does nothing.
void rescan_models_task(ModelManager& manager);

// Keeps the registry flags and the token map true to one transfer on every way out: unless
// disarmed, clears is_downloading and removes the transfer's own token entry.
class DownloadGuard {
 public:
  DownloadGuard(ModelManager& manager, std::string model_id, std::stop_source token)
      : manager_(manager), model_id_(std::move(model_id)), token_(std::move(token)) {}
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  ~DownloadGuard() { release(); }

  void disarm() { disarmed_ = true; }
  // Does the release now; later releases do nothing.
  void release();
  // Removes the token entry, if still this transfer's.
  void remove_token();

 private:
  ModelManager& manager_;
  std::string model_id_;
  std::stop_source token_;
  bool disarmed_ = false;
};

// The display name of a custom model file's stem: "-" and "_" become blanks, words are
// split at white space and start with their upper-case form ("my_model--large.q8" gives
// "My Model Large.q8").
std::string display_name_from_stem(std::string_view stem);

// Start-up repairs of the models folder. Both leave every file usable when they fail.
// Copies bundled model files from <resource_dir>/resources/models that the models folder lacks.
Result<void> migrate_resource_models(const std::optional<std::filesystem::path>& resource_dir,
                                     const std::filesystem::path& models_dir);
// Moves the old single-file GigaAM model into its folder layout with its vocabulary.
Result<void> migrate_gigaam_layout(const std::optional<std::filesystem::path>& resource_dir,
                                   const std::filesystem::path& models_dir);

}  // namespace murvelle::managers::model
