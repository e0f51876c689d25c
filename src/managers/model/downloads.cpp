// Download orchestration: which transfer a model needs, refusal of duplicate calls, the
// partial file's way into place, and cancellation.
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "hub/hub_cache.hpp"
#include "lib/logging.hpp"
#include "managers/model/disk.hpp"
#include "managers/model/download/transfers.hpp"
#include "managers/model/model_manager.hpp"

namespace murvelle::managers::model {

namespace fs = std::filesystem;

namespace {

// How long a new call waits for a cancelled transfer of the same model to end before it
// gives up; a cancel normally ends a transfer within a fraction of a second.
constexpr std::chrono::seconds kEndingTransferWait{10};

// The record's size is whole MiB, rounded down, and hosts repack files: a quarter more and
// 16 MiB leave room for both while a body that never ends is still cut near its size.
std::uint64_t size_bound_of(std::uint64_t size_mb) {
  if (size_mb == 0) return 0;
  return (size_mb + size_mb / 4) * 1048576u + (16u << 20);
}

void emit_id(const std::weak_ptr<platform::Shell>& app, const char* event, const std::string& id) {
  if (auto shell = app.lock()) shell->emit(event, platform::Json(id));
}

}  // namespace

void DownloadGuard::release() {
  if (disarmed_) return;
  disarmed_ = true;
  // A cut transfer leaves its partial file for a resume; the record says how much it holds.
  const fs::path models = manager_.models_dir();
  manager_.update_model(model_id_, [&](ModelInfo& m) {
    m.is_downloading = false;
    m.partial_size = partial_file_size(models, m.filename);
  });
  remove_token();
}

void DownloadGuard::remove_token() { manager_.active_downloads()->remove_own(model_id_, token_); }

void ModelManager::set_transfers(std::shared_ptr<download::Transfers> transfers) {
  std::lock_guard lock(registry_mutex_);
  transfers_ = std::move(transfers);
}

Result<void> ModelManager::download_model(std::string_view id_view) {
  const std::string id(id_view);
  // Nobody would hear of a transfer started now, and nothing would use the model.
  if (app_.expired()) return fail("the application is shutting down");
  {
    std::lock_guard lock(extracting_models_->mutex);
    if (extracting_models_->ids.contains(id)) {
      logging::info(kLogTarget, "Model {} is already being extracted; skipping duplicate download call", id);
      return {};
    }
  }

  // The duplicate check and the marking are one step under the registry lock (the token map
  // is taken inside it), so two calls never both start a transfer into one partial file.
  ModelInfo model;
  std::shared_ptr<download::Transfers> transfers;
  std::stop_source token;
  for (;;) {
    std::optional<std::stop_source> ending;
    {
      std::lock_guard lock(registry_mutex_);
      auto it = available_models_.find(id);
      if (it != available_models_.end() && it->second.is_downloading) {
        logging::info(kLogTarget, "Model {} is already being downloaded; skipping duplicate call", id);
        return {};
      }
      if (it == available_models_.end()) return fail(fmt::format("Model not found: {}", id));
      if (std::holds_alternative<catalog::LocalSource>(it->second.source))
        return fail("No download source for model");
      if (!transfers_) return fail("model downloads are not available in this build");
      std::lock_guard tokens_lock(active_downloads_->mutex);
      if (auto t = active_downloads_->tokens.find(id); t != active_downloads_->tokens.end()) {
        if (!t->second.stop_requested()) {
          logging::info(kLogTarget, "Model {} is already being downloaded; skipping duplicate call", id);
          return {};
        }
        ending = t->second;  // cancelled, still ending: it would write the same partial file
      } else {
        model = it->second;
        transfers = transfers_;
        it->second.is_downloading = true;
        // A hub transfer registers its own token.
        if (std::holds_alternative<catalog::UrlSource>(model.source))
          active_downloads_->tokens.insert_or_assign(id, token);
        else
          active_downloads_->starting.insert(id);
        break;
      }
    }
    if (!active_downloads_->wait_gone(id, kEndingTransferWait)) {
      logging::info(kLogTarget, "Model {} is already being downloaded; skipping duplicate call", id);
      return {};
    }
  }

  if (const auto* hub = std::get_if<catalog::HuggingFaceSource>(&model.source)) {
    auto result = transfers->download_hf_model(*this, model, hub->repo_id, hub->revision);
    // The hub transfer clears the flag on its own ways out, but not when it refuses before
    // starting; a newer transfer's flag (its token is there) stays.
    {
      std::lock_guard lock(registry_mutex_);
      std::lock_guard tokens_lock(active_downloads_->mutex);
      active_downloads_->starting.erase(id);
      auto it = available_models_.find(id);
      if (it != available_models_.end() && !active_downloads_->tokens.contains(id)) it->second.is_downloading = false;
    }
    return result;
  }

  const auto& url = std::get<catalog::UrlSource>(model.source);
  DownloadGuard guard(*this, id, token);
  if (!hub::is_contained_relative_path(model.filename))
    return fail(fmt::format("Invalid model file name: \"{}\"", model.filename));
  const fs::path model_path = models_dir_ / model.filename;
  const fs::path partial_path = models_dir_ / (model.filename + ".partial");

  if (path_exists(model_path)) {
    std::error_code ec;
    if (path_exists(partial_path)) fs::remove(partial_path, ec);
    guard.release();  // before the refresh, which would see the token as a running transfer
    update_download_status();
    return {};
  }

  // An archive whose extraction was cut off is whole: taking its size as the expected one
  // verifies it without a request (a resume from its end would only get 416).
  std::optional<std::uint64_t> expected_size;
  if (model.is_directory) {
    const fs::path marker = models_dir_ / (model.filename + ".extracting");
    std::error_code ec;
    if (fs::is_directory(marker, ec) && fs::is_regular_file(partial_path, ec)) {
      if (auto size = fs::file_size(partial_path, ec); !ec && size > 0) expected_size = size;
    }
    if (!expected_size) fs::remove_all(marker, ec);
  }
  auto outcome = transfers->download_with_resume(app_, id, url.url, partial_path, expected_size, url.sha256,
                                                 token.get_token(), size_bound_of(model.size_mb));
  if (!outcome) return fail(outcome.error());
  if (*outcome == download::DownloadOutcome::Cancelled) {
    logging::info(kLogTarget, "Download cancelled for: {}", id);
    return {};
  }

  if (!model.is_directory) {
    std::error_code ec;
    fs::rename(partial_path, model_path, ec);
    if (ec) return fail(ec.message());
  } else if (auto extracted = transfers->extract_model_archive(app_, *this, id, model.filename); !extracted) {
    return fail(extracted.error());
  }

  guard.disarm();
  update_model(id, [](ModelInfo& m) {
    m.is_downloaded = true;
    m.is_downloading = false;
    m.partial_size = 0;
  });
  guard.remove_token();
  emit_id(app_, download::kDownloadComplete, id);
  logging::info(kLogTarget, "Successfully downloaded model {} to {}", id, model_path.string());
  return {};
}

void ModelManager::cancel_download(std::string_view id_view) {
  const std::string id(id_view);
  logging::debug(kLogTarget, "ModelManager: cancel_download called for: {}", id);
  {
    std::lock_guard lock(active_downloads_->mutex);
    if (auto it = active_downloads_->tokens.find(id); it != active_downloads_->tokens.end()) {
      it->second.request_stop();
      logging::info(kLogTarget, "Cancellation token triggered for: {}", id);
    } else {
      logging::warn(kLogTarget, "No active download found for: {}", id);
    }
  }
  update_model(id, [](ModelInfo& m) { m.is_downloading = false; });
  update_download_status();
  emit_id(app_, download::kDownloadCancelled, id);
  logging::info(kLogTarget, "Download cancellation initiated for: {}", id);
}

}  // namespace murvelle::managers::model
