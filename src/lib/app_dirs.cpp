/*
 * Picks the data and log folders, asking the shell only when there is no portable folder, and
 * closes stored files to other users. make_private corrects modes already on disk, while
 * create_private_files only affects what is created later, so neither replaces the other.
 */
#include "lib/app_dirs.hpp"

#include <sys/stat.h>

#include <system_error>

#include "lib/portable.hpp"

namespace murvelle::app_dirs {

Result<std::filesystem::path> resolve_app_data_dir(platform::Shell& shell) {
  if (auto data = portable::portable_data_dir()) return *data;
  return shell.app_data_dir();
}

Result<std::filesystem::path> log_dir(platform::Shell& shell) {
  if (auto data = portable::portable_data_dir()) return *data / "logs";
  return shell.app_log_dir();
}

namespace {

bool tighten(const std::filesystem::path& path, bool dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // For mode 0755 this is 055 and the chmod leaves 0700; with no such bits set, nothing is changed
  // or counted.
  const mode_t open = st.st_mode & (S_IRWXG | S_IRWXO);
  if (!open) return false;
  return ::chmod(path.c_str(), st.st_mode & ~open & 07777) == 0;
}

}  // namespace

size_t make_private(const std::filesystem::path& dir) {
  std::error_code ec;
  size_t changed = tighten(dir, true) ? 1 : 0;
  // Links are not followed: one pointing out of the folder is no part of it.
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  // An error while advancing ends the walk early; the count so far is still returned.
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == std::filesystem::file_type::directory && tighten(it->path(), true)) ++changed;
    if (type == std::filesystem::file_type::regular && tighten(it->path(), false)) ++changed;
  }
  return changed;
}

// The mask is process-wide: a file then created with 0644 gets 0600.
void create_private_files() { ::umask(077); }

}  // namespace murvelle::app_dirs
