/*
 * Maps a repository, revision and file name to a path in the hub cache on disk, without network
 * access. The root comes from the environment, the repository id becomes a folder name, the
 * revision's ref file yields a commit, and the file is looked up in that commit's snapshot folder.
 * A step that fails ends the lookup with nothing. File name, revision and commit are checked
 * before they are joined to a path.
 */
#include "managers/model/hub_cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "managers/model/disk.hpp"
#include "utils/text.hpp"

namespace murvelle::managers::model {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with a null result means the user has no entry, so both are tested. pw_dir
  // points into buf, so the path is built while buf still exists.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::string_view kind_plural(RepoKind kind) {
  switch (kind) {
    case RepoKind::Dataset: return "datasets";
    case RepoKind::Space: return "spaces";
    case RepoKind::Model: break;
  }
  return "models";
}

// The set is given the length 3 so that the NUL counts; from the bare literal it would hold only
// the two slashes.
bool is_single_segment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::optional<HubCache> HubCache::from_env() {
  // An empty value names no folder; it would put the cache in the working folder.
  if (const char* hf_home = std::getenv("HF_HOME");
      hf_home && *hf_home && utils::is_valid_utf8(hf_home))
    return HubCache{fs::path(hf_home) / "hub"};
  if (auto home = home_folder()) return HubCache{*home / ".cache" / "huggingface" / "hub"};
  return std::nullopt;
}

fs::path HubRepo::folder_name(const fs::path& cache_root) const {
  std::string name(kind_plural(kind));
  name += "--";
  for (char c : id) {
    if (c == '/') name += "--";
    else name += c;
  }
  return cache_root / name;
}

bool is_contained_relative_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" start becomes 2, equal to the
  // size, and the empty last segment is refused. For "a" start becomes 2, past the size 1, and the
  // loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view segment = name.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> read_ref_commit(const fs::path& repo_folder, std::string_view revision) {
  // Branch names may hold "/" (refs/pr/1), but never climb out of the refs folder.
  if (!is_contained_relative_path(revision)) return std::nullopt;
  std::ifstream in(repo_folder / "refs" / fs::path(std::string(revision)), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utils::is_valid_utf8(text)) return std::nullopt;
  // Other tools may end the file with a line break; the commit is the same either way.
  std::string commit(utils::trim_unicode(text));
  // Also refuses a blank file, since trimming leaves an empty name.
  if (!is_single_segment(commit)) return std::nullopt;
  return commit;
}

std::optional<fs::path> resolve_hf_cache_path(const fs::path& cache_root, std::string_view repo_id,
                                              std::string_view filename,
                                              std::string_view revision) {
  if (!is_contained_relative_path(filename)) return std::nullopt;
  // Slashes in the id turn into "--", so even "../x" stays one folder name, "models--..--x".
  const fs::path repo = HubRepo{std::string(repo_id), RepoKind::Model}.folder_name(cache_root);
  auto commit = read_ref_commit(repo, revision);
  if (!commit) return std::nullopt;
  fs::path path = repo / "snapshots" / *commit / fs::path(std::string(filename));
  if (!path_exists(path)) return std::nullopt;
  return path;
}

std::optional<fs::path> resolve_hf_cache_path(std::string_view repo_id, std::string_view filename,
                                              std::string_view revision) {
  // The environment is read anew on each call, so a changed HF_HOME takes effect at once.
  auto cache = HubCache::from_env();
  if (!cache) return std::nullopt;
  return resolve_hf_cache_path(cache->root, repo_id, filename, revision);
}

}  // namespace murvelle::managers::model
