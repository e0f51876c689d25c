#include "hub/hub_cache.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "utils/bounded_file.hpp"
#include "utils/text.hpp"

namespace murvelle::hub {

namespace fs = std::filesystem;

namespace {

// HOME wins when it is set and not empty; otherwise the user's password entry decides. getpwuid_r
// returns 0 with a null result for an unknown user, so both are tested. The entry's strings live
// in buf, and the returned path copies them.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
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

// The path's metadata can be read, links followed (a file or a folder).
bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

bool is_single_segment(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; read as a plain C string the literal
  // would end before it.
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
  // The bound is <= so that a trailing slash shows up as an empty last segment: for "a/" start
  // becomes 2, equal to the size, and the name is refused. "a/b" ends with start at 4 and passes.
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
  // A commit name is 40 characters; anything much longer is no ref.
  auto text = utils::read_file_bounded(repo_folder / "refs" / fs::path(std::string(revision)), 4096);
  if (!text || !utils::is_valid_utf8(*text)) return std::nullopt;
  // Other tools may end the file with a line break; the commit is the same either way.
  std::string commit(utils::trim_unicode(*text));
  if (!is_single_segment(commit)) return std::nullopt;
  return commit;
}

std::optional<fs::path> resolve_hf_cache_path(const fs::path& cache_root, std::string_view repo_id,
                                              std::string_view filename,
                                              std::string_view revision) {
  // Checked before the join, because joining an absolute path with / would drop everything to its
  // left.
  if (!is_contained_relative_path(filename)) return std::nullopt;
  const fs::path repo = HubRepo{std::string(repo_id), RepoKind::Model}.folder_name(cache_root);
  auto commit = read_ref_commit(repo, revision);
  if (!commit) return std::nullopt;
  fs::path path = repo / "snapshots" / *commit / fs::path(std::string(filename));
  // A ref alone does not prove that this file is in the snapshot.
  if (!path_exists(path)) return std::nullopt;
  return path;
}

std::optional<fs::path> resolve_hf_cache_path(std::string_view repo_id, std::string_view filename,
                                              std::string_view revision) {
  auto cache = HubCache::from_env();
  if (!cache) return std::nullopt;
  return resolve_hf_cache_path(cache->root, repo_id, filename, revision);
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<void> create_ref(const fs::path& repo_folder, std::string_view revision, std::string_view commit) {
  if (!is_contained_relative_path(revision)) return fail("revision leaves the refs folder: " + std::string(revision));
  if (!is_plain_component(commit)) return fail("commit is not a plain name: " + std::string(commit));
  const fs::path path = repo_folder / "refs" / fs::path(std::string(revision));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::strerror(errno));
  out.write(commit.data(), static_cast<std::streamsize>(commit.size()));
  out.close();
  // close() flushes the buffer, so a full disk may only show up there; testing the stream any
  // earlier would miss it.
  if (!out) return fail("failed to write whole buffer");
  return {};
}

fs::path with_extension(const fs::path& path, std::string_view ext) {
  std::string name = path.filename().string();
  // "b.tar.gz" with "lock" gives "b.tar.lock", and ".x" gives ".lock", as a leading dot counts
  // too.
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  return path.parent_path() / (name + "." + std::string(ext));
}

// Works on the spelling of the paths alone, so both must start from the same root. For /c/blobs/e
// and /c/snapshots/h/f the shared part is two components ("/" and "c"); h and f each add "..",
// then blobs/e follows: ../../blobs/e.
fs::path relative_link_target(const fs::path& blob, const fs::path& entry) {
  std::vector<fs::path> b(blob.begin(), blob.end()), e(entry.begin(), entry.end());
  size_t i = 0;
  while (i < b.size() && i < e.size() && b[i] == e[i]) ++i;
  fs::path out;
  // The entry's own component at the split is dropped; each one after it is a folder to climb.
  for (size_t j = i + 1; j < e.size(); ++j) out /= "..";
  for (size_t j = i; j < b.size(); ++j) out /= b[j];
  return out;
}

void HubLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second call, or the destructor after an explicit release, do nothing; the number may
  // belong to another open file by then.
  fd_ = -1;
}

}  // namespace murvelle::hub
