#pragma once
// The one door through which the model commands reach the transfers: URL downloads with
// resume, hub models, archive extraction and the download events. A test replaces it with a
// scripted implementation; the program uses real_transfers().
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "catalog/model_info.hpp"
#include "managers/model/download/events.hpp"
#include "managers/model/download/resumable.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::model {
class ModelManager;
}

namespace murvelle::managers::model::download {

class Transfers {
 public:
  virtual ~Transfers() = default;
  // The shell is passed weakly: it holds the manager these run for, and a transfer must not
  // keep it alive.
  virtual Result<DownloadOutcome> download_with_resume(std::weak_ptr<platform::Shell> app, const std::string& model_id,
                                                       const std::string& url, const std::filesystem::path& partial,
                                                       std::optional<std::uint64_t> expected_size,
                                                       std::optional<std::string> expected_sha256,
                                                       std::stop_token cancel, std::uint64_t size_bound) = 0;
  // `size_bound`: see UrlTimings.
  // Registers its own token under the model id in the manager's active downloads.
  virtual Result<void> download_hf_model(ModelManager& manager, const catalog::ModelInfo& model,
                                         const std::string& repo_id, const std::string& revision) = 0;
  virtual Result<void> extract_model_archive(std::weak_ptr<platform::Shell> app, ModelManager& manager,
                                             const std::string& model_id, const std::string& filename) = 0;
  virtual void emit_model_event(platform::Shell& app, std::string_view event, std::string_view model_id) = 0;
  virtual void emit_failure_event(platform::Shell& app, std::string_view event, std::string_view model_id,
                                  std::string_view error) = 0;
};

std::shared_ptr<Transfers> real_transfers();

}  // namespace murvelle::managers::model::download
