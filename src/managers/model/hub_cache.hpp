#pragma once
// The shared Hugging Face hub cache: where it lives and how a repository's files are found
// in it. The cache is written by other programs too, so nothing read from it is trusted to
// form a path on its own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murvelle::managers::model {

enum class RepoKind { Model, Dataset, Space };

struct HubCache {
  std::filesystem::path root;

  // "hub" inside $HF_HOME when that is set, not empty and valid UTF-8, else
  // ~/.cache/huggingface/hub. Nothing when no home folder can be found: callers treat
  // that as an empty cache. The folder is not checked.
  static std::optional<HubCache> from_env();
};

struct HubRepo {
  std::string id;
  RepoKind kind = RepoKind::Model;

  // <root>/<kinds>--<id with "/" as "--">, e.g. models--org--name.
  std::filesystem::path folder_name(const std::filesystem::path& cache_root) const;
};

// A name that stays inside the folder it is joined to: relative, no "." or ".." segment,
// no NUL. Sub-folders ("bundle/x.gguf") are allowed.
bool is_contained_relative_path(std::string_view name);

// The commit a ref file names: the file refs/<revision> of the repository folder read as
// UTF-8 with white space trimmed at both ends. Nothing when the file cannot be read, is not
// UTF-8, or names something other than a single folder name (a ref like "../../x").
std::optional<std::string> read_ref_commit(const std::filesystem::path& repo_folder,
                                           std::string_view revision);

// The path of `filename` in the cached snapshot that `revision` points to, when the file
// (links followed) is there. Every file-system fault counts as not found.
std::optional<std::filesystem::path> resolve_hf_cache_path(const std::filesystem::path& cache_root,
                                                           std::string_view repo_id,
                                                           std::string_view filename,
                                                           std::string_view revision);
// The same in the cache of HubCache::from_env.
std::optional<std::filesystem::path> resolve_hf_cache_path(std::string_view repo_id,
                                                           std::string_view filename,
                                                           std::string_view revision);

}  // namespace murvelle::managers::model
