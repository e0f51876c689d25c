// Whether this build can transcribe with a model, told to the pages with every record.
#include "catalog/catalog.hpp"
#include "catalog/gguf.hpp"
#include "hub/hub_cache.hpp"
#include "managers/model/model_manager.hpp"

namespace murvelle::managers::model {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<std::string> ModelManager::model_architecture(const ModelInfo& info) const {
  if (info.engine_type != catalog::EngineType::TranscribeCpp) return std::nullopt;
  // GGML files carry no architecture key: the library reads them as Whisper models.
  if (ends_with(info.filename, ".bin")) return std::string("whisper");

  std::optional<fs::path> file;
  if (const auto* hub = std::get_if<catalog::HuggingFaceSource>(&info.source)) {
    if (auto match = catalog::find_catalog_file_by_hub(hub->repo_id, info.filename))
      return match->entry->metadata.architecture;
    file = resolve_hf_cache_path(hub->repo_id, info.filename, hub->revision);
  } else {
    if (auto match = catalog::find_catalog_file_by_name(info.filename))
      return match->entry->metadata.architecture;
    if (!info.filename.empty()) file = models_dir_ / info.filename;
  }
  if (!file) return std::nullopt;

  const std::string key = file->string();
  {
    std::lock_guard lock(architecture_mutex_);
    if (auto it = file_architectures_.find(key); it != file_architectures_.end()) return it->second;
  }
  std::error_code ec;
  // Not on disk (yet): nothing to remember, ask again once it is.
  if (!fs::is_regular_file(*file, ec)) return std::nullopt;
  auto architecture = catalog::read_gguf_metadata(*file).architecture;
  std::lock_guard lock(architecture_mutex_);
  file_architectures_.insert_or_assign(key, architecture);
  return architecture;
}

bool ModelManager::is_runnable(const ModelInfo& info) const {
  // Every ONNX family has its engine in this build.
  if (info.engine_type != catalog::EngineType::TranscribeCpp) return true;
  if (!runs_architecture_) return false;
  const auto architecture = model_architecture(info);
  return architecture && !architecture->empty() && runs_architecture_(*architecture);
}

void ModelManager::fill_runnable(ModelInfo& info) const { info.runnable = is_runnable(info); }

}  // namespace murvelle::managers::model
