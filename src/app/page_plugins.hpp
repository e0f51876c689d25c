#pragma once
// The shell plugins the pages call directly: "app" (who the program is), "resources"
// (handle release), "fs" (reading a recording for playback, or its header through an opened
// file: open, read, fstat; the id closes through resources), "opener" (outward links),
// "dialog" (message boxes and file choosers) and "process" (exit and restart).
// fs and opener keep to their scopes; the grant gate has already vetted the caller.
#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::page_plugins {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

// Objects a page holds by id (a found update), registered as shell state by the resources
// plugin; `plugin:resources|close` releases one. Ids are never reused.
class Resources {
 public:
  template <class T>
  uint64_t add(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    const uint64_t rid = next_++;
    held_.emplace(rid, std::any(std::move(value)));
    return rid;
  }
  // The object held under `rid` when it is a T, else nullptr.
  template <class T>
  std::shared_ptr<T> get(uint64_t rid) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(rid);
    if (it == held_.end()) return nullptr;
    const auto* value = std::any_cast<std::shared_ptr<T>>(&it->second);
    return value ? *value : nullptr;
  }
  bool contains(uint64_t rid) const;
  bool close(uint64_t rid);

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, std::any> held_;
  uint64_t next_ = 1;
};

// A plugin that needs the shell's folders or state keeps a weak handle from its set-up.
class ShellBound : public platform::Plugin {
 public:
  Result<void> setup(platform::Shell& shell) override {
    std::lock_guard lock(mutex_);
    shell_ = shell.weak_from_this();
    return {};
  }

 protected:
  std::shared_ptr<platform::Shell> shell() const {
    std::lock_guard lock(mutex_);
    return shell_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<platform::Shell> shell_;
};

// Asked for by `plugin:process|restart`: once the loop has ended and everything is flushed,
// start-up runs the program again in this process.
struct RestartRequest {
  std::atomic<bool> requested{false};
};

std::shared_ptr<platform::Plugin> make_app_plugin(AppIdentity identity);
std::shared_ptr<platform::Plugin> make_resources_plugin();
// exit ends the loop with the page's code; restart ends it with 0 and a RestartRequest.
std::shared_ptr<platform::Plugin> make_process_plugin();
// Reads only below the data folder's recordings and below `resource_dir`.
std::shared_ptr<platform::Plugin> make_fs_plugin(std::filesystem::path resource_dir);
// Opens links with the platform::Opener the shell manages, else GIO's default handler.
std::shared_ptr<platform::Plugin> make_opener_plugin();
// Shows the platform::Dialogs the shell manages; without them every call is not available.
std::shared_ptr<platform::Plugin> make_dialog_plugin();

}  // namespace murvelle::page_plugins
