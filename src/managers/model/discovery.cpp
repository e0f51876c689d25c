/*
 * Adds models found on disk to the registry: loose files in the models folder and GGUF files in
 * the Hugging Face cache. Both passes first collect what the registry already holds, then try to
 * match a file against the catalogue, and build an entry from the file's own metadata only when
 * that finds nothing. Existing entries are never replaced, so the registry should hold the known
 * models before a pass runs, and the first finder of an id wins.
 */
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "catalog/catalog.hpp"
#include "catalog/gguf.hpp"
#include "lib/logging.hpp"
#include "managers/model/disk.hpp"
#include "hub/hub_cache.hpp"
#include "managers/model/model_manager.hpp"
#include "utils/text.hpp"

namespace murvelle::managers::model {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The first code point in its full upper-case form (ß gives SS); the text unchanged when
// it does not start with well-formed UTF-8.
std::string upper_first(std::string_view word) {
  int32_t i = 0;
  UChar32 cp;
  // The word must not be empty, as U8_NEXT reads a byte before it looks at the length; flush sees
  // to that. Afterwards `i` is the byte length of the first code point: 2 for "é", so "été"
  // becomes "É" plus "té".
  U8_NEXT(reinterpret_cast<const uint8_t*>(word.data()), i, static_cast<int32_t>(word.size()), cp);
  if (cp < 0) return std::string(word);
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, cp);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t upper_len = u_strToUpper(upper, 8, in, in_len, "", &status);
  if (U_FAILURE(status)) return std::string(word);
  char out[32];
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out, sizeof out, &out_len, upper, upper_len, &status);
  if (U_FAILURE(status)) return std::string(word);
  return std::string(out, static_cast<size_t>(out_len)) + std::string(word.substr(i));
}

std::string name_or(const std::optional<std::string>& name, std::string fallback) {
  if (name) {
    auto trimmed = utils::trim_unicode(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fallback;
}

std::uint64_t size_mb_of(const fs::path& path, std::error_code& ec) {
  const auto bytes = fs::file_size(path, ec);
  return ec ? 0 : catalog::bytes_to_mb(bytes);
}

// Languages and capabilities of a file that no catalogue entry describes.
void apply_metadata(ModelInfo& info, const catalog::GgufMetadata& meta) {
  // Absent metadata leaves the entry's language list as it is and turns the capability flags off.
  // Selecting a language needs a list of at least two.
  if (meta.languages) info.supported_languages = catalog::normalize_language_codes(*meta.languages);
  info.supports_language_selection = info.supported_languages.size() >= 2;
  info.supports_translation = meta.translate.value_or(false);
  info.supports_streaming = meta.streaming.value_or(false);
  info.supports_language_detection = meta.lang_detect.value_or(false);
  info.engine_type = catalog::EngineType::TranscribeCpp;
  info.is_downloaded = true;
}

}  // namespace

// Turns a file stem into a readable name: "my_model--v2" becomes "My Model V2". Runs of separators
// make a single gap because flush ignores an empty word.
std::string display_name_from_stem(std::string_view stem) {
  std::string spaced(stem);
  for (char& c : spaced)
    if (c == '-' || c == '_') c = ' ';

  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += upper_first(word);
    word.clear();
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(spaced.data());
  const auto length = static_cast<int32_t>(spaced.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 cp;
    U8_NEXT(bytes, i, length, cp);
    // Decoding whole code points finds white space beyond ASCII too. Malformed bytes give a
    // negative code point and are copied into the word unchanged.
    if (cp >= 0 && u_isUWhiteSpace(cp)) flush();
    else word.append(spaced, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  flush();
  return out;
}

Result<void> ModelManager::discover_local_models(const fs::path& models_dir, Registry& registry) {
  if (!path_exists(models_dir)) return {};
  std::error_code ec;

  // These names already belong to a registry entry, so a downloaded catalogue file is not listed a
  // second time as a custom model.
  std::unordered_set<std::string> known;
  for (const auto& [id, info] : registry)
    if (info.engine_type == catalog::EngineType::TranscribeCpp && !info.is_directory)
      known.insert(info.filename);

  fs::directory_iterator it(models_dir, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_iterator end; it != end;) {
    // Copied before the step, since moving the iterator on makes its entry invalid.
    const fs::path path = it->path();
    std::error_code step;
    it.increment(step);
    // A failed step ends the listing; the entry already read is still looked at.
    if (step) logging::warn(kLogTarget, "Failed to read directory entry: {}", step.message());

    const std::string name = path.filename().string();
    std::error_code type_ec;
    // Links are followed, so a link to a file counts as a file. Names must be valid UTF-8 because
    // they become ids and display names.
    if (!fs::is_regular_file(path, type_ec) || !utils::is_valid_utf8(name)) continue;
    if (name.size() < 4 || name.front() == '.') continue;
    const bool is_gguf = ends_with(name, ".gguf");
    // An unfinished download ending in .partial fails both tests and is not taken for a model.
    if (!is_gguf && !ends_with(name, ".bin")) continue;
    if (known.contains(name)) continue;

    if (auto match = catalog::find_catalog_file_by_name(name)) {
      ModelInfo info = catalog::catalog_entry_to_model_info(*match->entry, match->file, 0, true, false);
      if (registry.contains(info.id)) continue;
      logging::info(kLogTarget, "Discovered catalog quant in models dir: {} ({})", info.id, name);
      std::string id = info.id;
      registry.emplace(std::move(id), std::move(info));
      continue;
    }

    // "tiny.gguf" loses 5 characters and "tiny.bin" 4, so both would get the id "tiny"; the one
    // listed first is kept.
    const std::string stem = name.substr(0, name.size() - (is_gguf ? 5 : 4));
    if (registry.contains(stem)) continue;

    ModelInfo info;
    std::error_code size_ec;
    info.size_mb = size_mb_of(path, size_ec);
    if (size_ec)
      logging::warn(kLogTarget, "Failed to get metadata for {}: {}", name, size_ec.message());
    // A .bin file gets empty metadata, so its name comes from the stem and its capability flags
    // stay off.
    const auto meta = is_gguf ? catalog::read_gguf_metadata(path) : catalog::GgufMetadata{};
    info.id = stem;
    info.name = name_or(meta.name, display_name_from_stem(stem));
    info.description = "Not officially supported";
    info.filename = name;
    info.source = catalog::LocalSource{};
    apply_metadata(info, meta);
    info.is_custom = true;
    logging::info(kLogTarget, "Discovered custom transcribe-cpp model: {} ({}, {} MB, streaming={})",
                  stem, name, info.size_mb, info.supports_streaming);
    registry.emplace(stem, std::move(info));
  }
  return {};
}

void ModelManager::discover_hf_cache_models(Registry& registry) {
  if (auto cache = HubCache::from_env()) discover_hf_cache_models(cache->root, registry);
}

void ModelManager::discover_hf_cache_models(const fs::path& cache_root, Registry& registry) {
  std::error_code ec;
  if (!fs::is_directory(cache_root, ec)) return;

  // The revision is left out of the pair: a file the registry offers at one revision is not listed
  // again at another.
  std::set<std::pair<std::string, std::string>> hub_files;
  for (const auto& [id, info] : registry)
    if (const auto* hub = std::get_if<catalog::HuggingFaceSource>(&info.source))
      hub_files.emplace(hub->repo_id, info.filename);

  fs::directory_iterator repos(cache_root, ec);
  if (ec) return;
  for (const fs::directory_iterator end; repos != end; repos.increment(ec)) {
    if (ec) break;
    const fs::path repo_folder = repos->path();
    const std::string folder = utils::repair_utf8(repo_folder.filename().string());
    if (folder.size() < 8 || !folder.starts_with("models--")) continue;
    // Decodes the folder name from position 8, after the prefix: "models--org--name" becomes
    // "org/name". The extra step skips the second hyphen of a pair; a single hyphen stays.
    std::string repo_id;
    for (size_t i = 8; i < folder.size(); ++i) {
      if (folder.compare(i, 2, "--") == 0) {
        repo_id += '/';
        ++i;
      } else {
        repo_id += folder[i];
      }
    }

    std::optional<std::string> ref;
    std::error_code ref_ec;
    // main is preferred. Without it the first ref file with a valid UTF-8 name is taken in listing
    // order, and a repository without refs is passed over.
    if (fs::is_regular_file(repo_folder / "refs" / "main", ref_ec)) {
      ref = "main";
    } else {
      fs::directory_iterator refs(repo_folder / "refs", ref_ec);
      for (; !ref_ec && refs != fs::directory_iterator(); refs.increment(ref_ec)) {
        std::error_code file_ec;
        const std::string ref_name = refs->path().filename().string();
        if (fs::is_regular_file(refs->path(), file_ec) && utils::is_valid_utf8(ref_name)) {
          ref = ref_name;
          break;
        }
      }
    }
    if (!ref) continue;
    // The same reading as the look-up, so a model found here also counts as downloaded.
    const auto commit = read_ref_commit(repo_folder, *ref);
    if (!commit) continue;

    const fs::path snapshot = repo_folder / "snapshots" / *commit;
    std::error_code snap_ec;
    fs::directory_iterator files(snapshot, snap_ec);
    // Lists the top level of this one snapshot; files in its subfolders or in other snapshots are
    // not offered.
    for (; !snap_ec && files != fs::directory_iterator(); files.increment(snap_ec)) {
      const fs::path file_path = files->path();
      const std::string file = utils::repair_utf8(file_path.filename().string());
      if (file.size() < 5 || !ends_with(file, ".gguf")) continue;
      if (hub_files.contains({repo_id, file})) continue;
      const std::string id = repo_id + "/" + file;
      if (registry.contains(id)) continue;

      if (auto match = catalog::find_catalog_file_by_hub(repo_id, file)) {
        ModelInfo info = catalog::catalog_entry_to_model_info(*match->entry, match->file, 0, true, false);
        logging::info(kLogTarget, "Discovered catalog quant in HF cache: {} ({})", info.id, repo_id);
        std::string key = info.id;
        registry.emplace(std::move(key), std::move(info));
        continue;
      }

      const auto meta = catalog::read_gguf_metadata(file_path);
      // Both a true and an absent value rule the file out; only metadata that says plainly it is
      // not unsupported lets it in. The models folder pass applies no such test.
      if (meta.unsupported != std::optional<bool>(false)) continue;
      // Repeated endings go too: "x.gguf.gguf" gives "x".
      std::string stem = file;
      while (ends_with(stem, ".gguf")) stem.resize(stem.size() - 5);

      ModelInfo info;
      std::error_code size_ec;
      info.size_mb = size_mb_of(file_path, size_ec);
      info.id = id;
      info.name = name_or(meta.name, stem);
      info.description = "From Hugging Face cache: " + repo_id;
      info.filename = file;
      // The ref found above is kept as the revision, so delete_model later looks the file up under
      // the same ref.
      info.source = catalog::HuggingFaceSource{repo_id, *ref};
      apply_metadata(info, meta);
      info.is_custom = false;
      logging::info(kLogTarget, "Discovered HF cache model: {} ({})", id, repo_id);
      registry.emplace(id, std::move(info));
    }
  }
}

}  // namespace murvelle::managers::model
