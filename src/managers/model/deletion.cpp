// Model deletion: exactly the model's own files in the models folder or the hub cache. Links
// are removed, never followed, except a snapshot link into its own repository's blobs.
#include <set>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "catalog/catalog.hpp"
#include "hub/hub_cache.hpp"
#include "lib/logging.hpp"
#include "managers/model/disk.hpp"
#include "managers/model/model_manager.hpp"

namespace murvelle::managers::model {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNothingToDelete = "No model files found to delete";
// A deletion cancels the model's running download and waits this long for it to end: the
// transfer would otherwise write on into the unlinked partial file.
constexpr std::chrono::seconds kTransferEndWait{10};

// Quotes text for the debug log, escaping only backslash, quote and newline; other bytes pass
// unchanged. The name a"b comes out as "a\"b", and a newline becomes the two characters \n, so it
// cannot split the log entry.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string debug_source(const catalog::ModelSource& source) {
  if (const auto* hub = std::get_if<catalog::HuggingFaceSource>(&source))
    return fmt::format("HuggingFace {{ repo_id: {}, revision: {} }}", debug_quoted(hub->repo_id), debug_quoted(hub->revision));
  if (const auto* url = std::get_if<catalog::UrlSource>(&source))
    return fmt::format("Url {{ url: {}, sha256: {} }}", debug_quoted(url->url),
                       url->sha256 ? "Some(" + debug_quoted(*url->sha256) + ")" : std::string("None"));
  return "Local";
}

std::string debug_form(const ModelInfo& m) {
  std::string langs = "[";
  for (size_t i = 0; i < m.supported_languages.size(); ++i)
    langs += (i ? ", " : "") + debug_quoted(m.supported_languages[i]);
  langs += "]";
  return fmt::format(
      "ModelInfo {{ id: {}, name: {}, description: {}, filename: {}, source: {}, size_mb: {}, is_downloaded: {}, "
      "is_downloading: {}, partial_size: {}, is_directory: {}, engine_type: {}, accuracy_score: {}, speed_score: {}, "
      "supports_translation: {}, is_recommended: {}, supported_languages: {}, supports_language_selection: {}, "
      "is_custom: {}, supports_streaming: {}, supports_language_detection: {} }}",
      debug_quoted(m.id), debug_quoted(m.name), debug_quoted(m.description), debug_quoted(m.filename), debug_source(m.source), m.size_mb,
      m.is_downloaded, m.is_downloading, m.partial_size, m.is_directory, catalog::engine_type_name(m.engine_type),
      m.accuracy_score, m.speed_score, m.supports_translation, m.is_recommended, langs,
      m.supports_language_selection, m.is_custom, m.supports_streaming, m.supports_language_detection);
}

// Looks at the path itself and not at what a link points to, so a link to a folder is no folder
// here. An error gives another type and thus false.
bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// The blob a snapshot entry links to, when the link ends inside the repository's own blobs.
std::optional<fs::path> own_blob(const fs::path& entry, const std::optional<fs::path>& blobs) {
  std::error_code ec;
  // Without a resolved blobs folder no entry has a blob of its own, and neither has a plain file,
  // which holds its data itself.
  if (!blobs || !fs::is_symlink(fs::symlink_status(entry, ec))) return std::nullopt;
  // Resolving follows the whole chain of links and needs the target to exist; a dangling link ends
  // in an error and so yields no blob.
  fs::path target = fs::canonical(entry, ec);
  if (ec || target.parent_path() != *blobs) return std::nullopt;
  return target;
}

// Every entry below snapshots/ that is not a folder (links not followed).
std::vector<fs::path> snapshot_entries(const fs::path& snapshots) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(snapshots, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) out.push_back(it->path());
  }
  return out;
}

// Removes `filename` from every snapshot of the repository, each blob it linked to that no
// other snapshot still links to, and the repository once no snapshot holds a file. Returns
// whether a snapshot file went.
Result<bool> delete_hub_files(const fs::path& repo, const std::string& filename) {
  // The caller must have checked that `filename` stays inside a folder, because it is joined to
  // each snapshot path as it stands.
  const std::string name = repo.filename().string();
  if (name.size() < 8 || !name.starts_with("models--") || !is_real_folder(repo)) return false;
  std::error_code ec;
  std::optional<fs::path> blobs;
  // The blobs folder is resolved too, since own_blob compares it with fully resolved link targets;
  // in a cache reached through a link the two would otherwise never match.
  if (auto canonical = fs::canonical(repo / "blobs", ec); !ec) blobs = canonical;

  const fs::path snapshots = repo / "snapshots";
  bool deleted = false;
  std::set<fs::path> orphans;
  fs::directory_iterator it(snapshots, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    if (!is_real_folder(it->path())) continue;
    const fs::path entry = it->path() / fs::path(filename);
    std::error_code st_ec;
    const auto status = fs::symlink_status(entry, st_ec);
    if (st_ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory) continue;
    // The blob is looked up while the link still exists; after the removal nothing would lead to
    // it. The set holds a blob shared by two snapshots once.
    if (auto blob = own_blob(entry, blobs)) orphans.insert(*blob);
    logging::info(kLogTarget, "Deleting HF cache file at: {}", debug_quoted(entry.string()));
    fs::remove(entry, ec);
    // An error ends the pass before any blob is touched, so links not yet removed keep their data.
    if (ec) return fail(ec.message());
    deleted = true;
  }

  // Listing again after the removals shows just the entries that remain. If two file names link to
  // the same blob and one is deleted, the other is found here and takes the blob off the list.
  const auto left = snapshot_entries(snapshots);
  for (const auto& entry : left)
    if (auto blob = own_blob(entry, blobs)) orphans.erase(*blob);
  for (const auto& blob : orphans) {
    logging::info(kLogTarget, "Deleting HF cache blob at: {}", debug_quoted(blob.string()));
    std::error_code blob_ec;
    fs::remove(blob, blob_ec);  // an orphaned blob costs space, nothing else
  }
  // Any remaining entry keeps the repository, even another model's file in another snapshot. A
  // repository from which nothing was deleted stays as well.
  if (deleted && left.empty()) {
    logging::info(kLogTarget, "Deleting HF cache repo at: {}", debug_quoted(repo.string()));
    fs::remove_all(repo, ec);
    if (ec) return fail(ec.message());
  }
  return deleted;
}

}  // namespace

// Stops a running download, deletes the files where the model's source puts them, updates the
// registry and last tells the UI. Hub models may lie in the cache or the models folder, others
// only in the models folder. A failed deletion returns at once, before the registry is updated or
// the event sent.
Result<void> ModelManager::delete_model(std::string_view id_view) {
  const std::string id(id_view);
  logging::debug(kLogTarget, "ModelManager: delete_model called for: {}", id);
  auto found = get_model_info(id);
  if (!found) return fail(fmt::format("Model not found: {}", id));
  const ModelInfo& model = *found;
  logging::debug(kLogTarget, "ModelManager: Found model info: {}", debug_form(model));

  bool cancelled_transfer = false;
  {
    std::unique_lock lock(active_downloads_->mutex);
    if (auto it = active_downloads_->tokens.find(id); it != active_downloads_->tokens.end()) {
      cancelled_transfer = true;
      // The mark is set before the stop request and cleared after the wait, so it covers the whole
      // time the transfer is given to end.
      active_downloads_->discarding.insert(id);
      it->second.request_stop();
      logging::info(kLogTarget, "Cancelling the running download of {} before deleting it", id);
      // Waiting releases the mutex, which lets the token be taken out meanwhile. `it` must not be
      // used afterwards, as its entry may be gone.
      if (!active_downloads_->ended.wait_for(lock, kTransferEndWait,
                                             [&] { return !active_downloads_->tokens.contains(id); }))
        logging::warn(kLogTarget, "Download of {} did not end in time; deleting anyway", id);
      active_downloads_->discarding.erase(id);
    }
  }

  // Guards the paths built next: joining an absolute file name would replace the models folder
  // altogether, and one with ".." could climb out of it. They may be touched only when this is
  // true.
  const bool plain = hub::is_contained_relative_path(model.filename);
  const fs::path model_path = models_dir_ / model.filename;
  const fs::path partial_path = models_dir_ / (model.filename + ".partial");
  bool deleted = false;

  if (const auto* hub = std::get_if<catalog::HuggingFaceSource>(&model.source)) {
    const bool nondefault = catalog::is_non_default_catalog_quant(hub->repo_id, model.filename);
    const auto cache = HubCache::from_env();
    if (cache && plain) {
      // The look-up only decides whether the model is cached, at its own revision or, failing
      // that, at main. The deletion then covers all snapshots of the repository.
      auto resolved = resolve_hf_cache_path(cache->root, hub->repo_id, model.filename, hub->revision);
      if (!resolved && hub->revision != "main")
        resolved = resolve_hf_cache_path(cache->root, hub->repo_id, model.filename, "main");
      if (resolved) {
        auto removed = delete_hub_files(HubRepo{hub->repo_id, RepoKind::Model}.folder_name(cache->root),
                                        model.filename);
        if (!removed) return fail(removed.error());
        deleted = *removed;
      }
    }
    for (const fs::path& path : {model_path, partial_path}) {
      if (!plain || !path_exists(path)) continue;
      logging::info(kLogTarget, "Deleting model file at: {}", debug_quoted(path.string()));
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return fail(ec.message());
      deleted = true;
    }
    // A transfer this deletion cancelled dropped its partial data in the cache itself.
    if (!deleted && !cancelled_transfer) return fail(kNothingToDelete);
    if (nondefault) remove_model(id);
    update_download_status();
  } else {
    if (!plain) return fail(kNothingToDelete);
    logging::debug(kLogTarget, "ModelManager: Model path: {}", debug_quoted(model_path.string()));
    logging::debug(kLogTarget, "ModelManager: Partial path: {}", debug_quoted(partial_path.string()));
    std::error_code ec;
    if (model.is_directory) {
      // path_exists follows links and is_real_folder does not, so a link in place of the folder is
      // left alone.
      if (path_exists(model_path) && is_real_folder(model_path)) {
        logging::info(kLogTarget, "Deleting model directory at: {}", debug_quoted(model_path.string()));
        // Links inside are removed as links: remove_all does not follow them.
        fs::remove_all(model_path, ec);
        if (ec) return fail(ec.message());
        logging::info(kLogTarget, "Model directory deleted successfully");
        deleted = true;
      }
    } else if (path_exists(model_path)) {
      logging::info(kLogTarget, "Deleting model file at: {}", debug_quoted(model_path.string()));
      fs::remove(model_path, ec);
      if (ec) return fail(ec.message());
      logging::info(kLogTarget, "Model file deleted successfully");
      deleted = true;
    }
    // A partial file alone makes the deletion succeed; the error comes only when neither the model
    // nor a partial file was there.
    if (path_exists(partial_path)) {
      logging::info(kLogTarget, "Deleting partial file at: {}", debug_quoted(partial_path.string()));
      fs::remove(partial_path, ec);
      if (ec) return fail(ec.message());
      logging::info(kLogTarget, "Partial file deleted successfully");
    } else if (!deleted) {
      return fail(kNothingToDelete);
    }
    // Discovery registers a custom model just because its file exists, so the entry goes with the
    // file. Other models stay listed.
    if (model.is_custom) {
      remove_model(id);
      logging::debug(kLogTarget, "ModelManager: removed custom model from available models");
    } else {
      update_download_status();
      logging::debug(kLogTarget, "ModelManager: download status updated");
    }
  }

  // Reached only when the steps above succeeded. The shell is held weakly, and without it the
  // deletion still counts as a success.
  if (auto app = app_.lock()) app->emit("model-deleted", platform::Json(id));
  return {};
}

}  // namespace murvelle::managers::model
