#pragma once
// Extra places the pages may read: the real folders and files behind entries of the data
// folder that are symbolic links (a recordings folder moved to another drive, a model kept
// elsewhere). Shell-managed state; filled once at start-up, read by the scope checks.
#include <filesystem>
#include <mutex>
#include <vector>

namespace murvelle::platform {

class LinkedScopes {
 public:
  void allow_directory(std::filesystem::path canonical) {
    std::lock_guard lock(mutex_);
    directories_.push_back(std::move(canonical));
  }
  void allow_file(std::filesystem::path canonical) {
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(canonical));
  }
  // The path is made canonical first, so ".." and further links cannot step out.
  bool allows(const std::filesystem::path& path) const {
    if (!path.is_absolute()) return false;
    std::error_code ec;
    const auto target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    std::lock_guard lock(mutex_);
    for (const auto& file : files_)
      if (target == file) return true;
    for (const auto& dir : directories_) {
      auto rel = target.lexically_relative(dir);
      if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> directories_, files_;
};

}  // namespace murvelle::platform
