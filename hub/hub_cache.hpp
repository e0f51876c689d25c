#pragma once
// The shared Hugging Face hub cache: where it lives and how a repository's files are found
// in it. The cache is written by other programs too, so nothing read from it is trusted to
// form a path on its own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/result.hpp"

namespace murvelle::hub {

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

// Writes refs/<revision> of the repository folder (nested folders for a "/" in the revision)
// with the commit as its whole content. Fails with the system's text; a revision that leaves
// the refs folder or a commit that is not one plain name is refused before anything is written.
Result<void> create_ref(const std::filesystem::path& repo_folder, std::string_view revision,
                        std::string_view commit);

// One plain file-name component: not empty, not "." or "..", no "/", "\\" or ":".
bool is_plain_component(std::string_view name);

// The path with everything after the last "." of its final component replaced by `ext`
// (a dot and `ext` appended when there is none): blobs/<etag> gives blobs/<etag>.lock.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);

// The relative path from the entry's folder to the blob: ../../blobs/<etag> for
// snapshots/<commit>/<file>.
std::filesystem::path relative_link_target(const std::filesystem::path& blob, const std::filesystem::path& entry);

// A held exclusive lock on a blob's lock file (flock: it excludes other tasks of this process
// too, not only other processes). Released, and the file closed, when it goes.
class HubLock {
 public:
  HubLock() = default;
  explicit HubLock(int fd) : fd_(fd) {}
  HubLock(HubLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  HubLock& operator=(HubLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~HubLock() { release(); }
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace murvelle::hub

// The model manager's own names for the cache.
namespace murvelle::managers::model {
using hub::HubCache;
using hub::HubRepo;
using hub::is_contained_relative_path;
using hub::read_ref_commit;
using hub::RepoKind;
using hub::resolve_hf_cache_path;
}  // namespace murvelle::managers::model
