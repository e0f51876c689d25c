/*
 * Lets the transcription manager use the model manager through the ModelDirectory interface, and
 * finds the usable file or folder of a model. The adapter only forwards; the path rules sit in the
 * free resolve_model_path(). That checks the record first, then the hub cache for a hub model,
 * then the models folder, where a ".partial" entry beside the target tells of an unfinished
 * download.
 */
#include "managers/transcription/model_manager_directory.hpp"

#include <system_error>

#include <fmt/format.h>

#include "hub/hub_cache.hpp"

namespace murvelle::transcription {
namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
  // The error code keeps a failed query from throwing; links are followed, so a dangling one
  // counts as missing.
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

class ManagerDirectory final : public ModelDirectory {
 public:
  explicit ManagerDirectory(std::shared_ptr<managers::model::ModelManager> models) : models_(std::move(models)) {}
  std::optional<catalog::ModelInfo> get_model_info(const std::string& id) const override {
    return models_->get_model_info(id);
  }
  Result<fs::path> resolve_model_path(const std::string& id) override {
    // Qualified because the bare name would find this class's own member.
    return transcription::resolve_model_path(*models_, id);
  }
  void update_model_capabilities(const std::string& id, bool streaming, bool translation, bool detection,
                                 std::vector<std::string> languages) override {
    models_->update_model_capabilities(id, streaming, translation, detection, languages);
  }

 private:
  std::shared_ptr<managers::model::ModelManager> models_;
};

}  // namespace

Result<fs::path> resolve_model_path(const managers::model::ModelManager& models, const std::string& id) {
  auto info = models.get_model_info(id);
  if (!info) return fail(fmt::format("Model not found: {}", id));
  if (!info->is_downloaded) return fail(fmt::format("Model not available: {}", id));
  if (info->is_downloading) return fail(fmt::format("Model is currently downloading: {}", id));

  const fs::path path = models.models_dir() / info->filename;
  const fs::path partial = models.models_dir() / (info->filename + ".partial");
  if (const auto* hub = std::get_if<catalog::HuggingFaceSource>(&info->source)) {
    auto cached = managers::model::resolve_hf_cache_path(hub->repo_id, info->filename, hub->revision);
    // Another revision falls back to "main"; when "main" was asked for already, a second look
    // would be the same.
    if (!cached && hub->revision != "main")
      cached = managers::model::resolve_hf_cache_path(hub->repo_id, info->filename, "main");
    if (cached) return *cached;
    if (!path_exists(path)) return fail(fmt::format("Complete model file not found in HF cache or models dir: {}", id));
    // A running download owns its partial file.
    if (path_exists(partial) && !models.is_download_active(id)) {
      std::error_code ec;
      fs::remove(partial, ec);
    }
    return path;
  }
  if (info->is_directory) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is refused here.
    const bool real_dir = fs::is_directory(fs::symlink_status(path, ec));
    if (!real_dir || path_exists(partial)) return fail(fmt::format("Complete model directory not found: {}", id));
    return path;
  }
  // A partial beside the file refuses it even when the file exists, unlike a hub model above,
  // whose file is still used.
  if (!path_exists(path) || path_exists(partial)) return fail(fmt::format("Complete model file not found: {}", id));
  return path;
}

std::shared_ptr<ModelDirectory> model_directory(std::shared_ptr<managers::model::ModelManager> models) {
  return std::make_shared<ManagerDirectory>(std::move(models));
}

}  // namespace murvelle::transcription
