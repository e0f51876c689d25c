#pragma once
// A folder of its own for one test (mkdtemp: never shared with another test or run),
// removed with everything in it when the owner goes.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace murvelle::testing {
namespace detail {

// Folders whose owner never ran its destructor (a death test's child ends by exit() in
// the middle of its test) go when the process exits, and only in the process that made
// them: a forked child must not take its parent's.
class LiveDirs {
 public:
  static LiveDirs& get() {
    static LiveDirs dirs;
    return dirs;
  }
  void add(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    owners_[path] = ::getpid();
  }
  void remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    owners_.erase(path);
  }
  ~LiveDirs() {
    std::error_code ec;
    for (const auto& [path, owner] : owners_)
      if (owner == ::getpid()) std::filesystem::remove_all(path, ec);
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, pid_t> owners_;
};

}  // namespace detail

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "murvelle") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
    path_ = pattern;
    detail::LiveDirs::get().add(path_);
  }
  ~TempDir() {
    detail::LiveDirs::get().remove(path_);
    std::error_code ec;
    // Tests may have taken permissions away; put them back so the folder can go.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
    // Something still writing here is a fault of its owner, not of the file system.
    if (ec) ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace murvelle::testing
