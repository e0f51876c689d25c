/*
 * Answers four groups of page commands, each through a plugin whose handle_command returns false
 * for a command it does not know and otherwise replies once and returns true. App and resource
 * commands need nothing but their arguments and the stored identity. File reads and link opening
 * check the path or URL against a scope before they act, and reach the shell through a weak handle
 * that setup stores, so setup has to run before a file can be read.
 */
#include "lib/page_plugins.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "ipc/dispatcher.hpp"
#include "platform/grants.hpp"
#include "platform/linked_scopes.hpp"
#include "platform/opener.hpp"

namespace murvelle::page_plugins {
namespace {

using platform::InvokeReply;
using platform::InvokeRequest;
using platform::Json;

// The text argument `key`, or nullptr when it is missing or not a text.
const std::string* text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  // Points into args, so it is valid only while args lives unchanged.
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

class AppPlugin final : public platform::Plugin {
 public:
  explicit AppPlugin(AppIdentity identity) : identity_(std::move(identity)) {}
  std::string name() const override { return "app"; }

  bool handle_command(const std::string& command, const InvokeRequest&, const InvokeReply& reply) override {
    // The shell is part of the program and carries its version.
    if (command == "version" || command == "shell_version")
      reply(Json(identity_.version));
    else if (command == "name")
      reply(Json(identity_.name));
    else if (command == "identifier")
      reply(Json(identity_.identifier));
    else if (command == "bundle_type")
      reply(Json());  // a build run from its folder, not an installed package
    else if (command == "supports_multiple_windows")
      reply(Json(true));
    else
      return false;
    return true;
  }

 private:
  AppIdentity identity_;
};

// No command hands out a resource yet, so every id is unknown.
class ResourcesPlugin final : public platform::Plugin {
 public:
  std::string name() const override { return "resources"; }
  bool handle_command(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) override {
    if (command != "close") return false;
    const auto& args = request.args;
    // Arguments that are not an object share the missing-key answer below.
    const auto rid = args.is_object() ? args.find("rid") : args.end();
    if (rid == args.end()) {
      reply(fail(ipc::missing_key("close", "rid")));
    } else if (!rid->is_number_integer() || rid->get<int64_t>() < 0) {
      // Ids such as -1, 2.5 or a text stop here, which lets the next branch read the id as
      // unsigned.
      reply(fail(ipc::invalid_args("rid", "close", "expected a resource id")));
    } else {
      reply(fail(fmt::format("resource id {} is invalid", rid->get<uint64_t>())));
    }
    return true;
  }
};

// A plugin that needs the shell's folders or state keeps a weak handle from its set-up.
class ShellBound : public platform::Plugin {
 public:
  // The weak handle leaves the shell's lifetime to its owners; the lock lets a command read it on
  // another thread.
  Result<void> setup(platform::Shell& shell) override {
    std::lock_guard lock(mutex_);
    shell_ = shell.weak_from_this();
    return {};
  }

 protected:
  // Null before setup and once the shell is gone. A non-null result keeps the shell alive while
  // the caller holds it.
  std::shared_ptr<platform::Shell> shell() const {
    std::lock_guard lock(mutex_);
    return shell_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<platform::Shell> shell_;
};

class FsPlugin final : public ShellBound {
 public:
  explicit FsPlugin(std::filesystem::path resource_dir) : resource_dir_(std::move(resource_dir)) {}
  std::string name() const override { return "fs"; }

  bool handle_command(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) override {
    if (command != "read_file") return false;
    const std::string* path = text_arg(request.args, "path");
    if (!path) {
      reply(fail(ipc::missing_key(command, "path")));
      return true;
    }
    auto app = shell();
    // A missing shell becomes a failed data folder, so it ends in the same forbidden path reply as
    // a path out of scope.
    auto data = app ? app->app_data_dir() : Result<std::filesystem::path>(fail("the shell is gone"));
    auto linked = app ? app->try_state<platform::LinkedScopes>() : nullptr;
    // data is tested first because *data may be read only on success. A linked scope can admit a
    // path the folders do not, but not without a data folder.
    if (!data || !(platform::fs_path_in_scope(*path, *data, resource_dir_) || (linked && linked->allows(*path)))) {
      reply(fail("forbidden path: " + *path));
      return true;
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      reply(fail(fmt::format("failed to open file at path: {}", *path)));
      return true;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      reply(fail(fmt::format("failed to read file at path: {}", *path)));
      return true;
    }
    // The page gets an array of numbers: a file holding the two letters Hi arrives as [72,105].
    reply(Json(std::move(bytes)));
    return true;
  }

 private:
  std::filesystem::path resource_dir_;
};

class OpenerPlugin final : public ShellBound {
 public:
  std::string name() const override { return "opener"; }

  bool handle_command(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) override {
    if (command != "open_url") return false;
    const std::string* url = text_arg(request.args, "url");
    if (!url) {
      reply(fail(ipc::missing_key(command, "url")));
      return true;
    }
    if (!platform::opener_url_in_scope(*url)) {
      reply(fail("Not allowed to open url " + *url));
      return true;
    }
    auto app = shell();
    std::shared_ptr<platform::Opener> opener = app ? app->try_state<platform::Opener>() : nullptr;
    // Reached when the shell is gone, was never set or manages no opener; the opener made here
    // serves this one call.
    if (!opener) opener = platform::make_gio_opener();
    if (auto opened = opener->open_url(*url); !opened) {
      reply(fail(fmt::format("failed to open {}: {}", *url, opened.error())));
      return true;
    }
    reply(Json());
    return true;
  }
};

}  // namespace

std::shared_ptr<platform::Plugin> make_app_plugin(AppIdentity identity) {
  return std::make_shared<AppPlugin>(std::move(identity));
}
std::shared_ptr<platform::Plugin> make_resources_plugin() { return std::make_shared<ResourcesPlugin>(); }
std::shared_ptr<platform::Plugin> make_fs_plugin(std::filesystem::path resource_dir) {
  return std::make_shared<FsPlugin>(std::move(resource_dir));
}
std::shared_ptr<platform::Plugin> make_opener_plugin() { return std::make_shared<OpenerPlugin>(); }

}  // namespace murvelle::page_plugins
