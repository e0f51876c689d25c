/*
 * Answers the commands that pages send to the plugins app, resources, process, fs, opener and
 * dialog. A handler returns false for a command it does not know; otherwise it replies, at once or
 * after the user has answered a dialog, and returns true. What the plugins share lies in the
 * shell's managed state: ResourcesPlugin puts a Resources table there at set-up, FsPlugin keeps
 * opened files in it under ids, and the command "close" lets them go. Paths and URLs are checked
 * against their scopes before anything is opened.
 */
#include "app/page_plugins.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "ipc/dispatcher.hpp"
#include "lib/logging.hpp"
#include "platform/dialogs.hpp"
#include "platform/grants.hpp"
#include "platform/linked_scopes.hpp"
#include "platform/opener.hpp"
#include "settings/settings_store.hpp"
#include "tray_i18n/tray_strings.hpp"

namespace murvelle::page_plugins {
namespace {

using platform::InvokeReply;
using platform::InvokeRequest;
using platform::Json;

// The text argument `key`, or nullptr when it is missing or not a text.
const std::string* text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  // The pointer leads into args, so it is valid only as long as the request's arguments are.
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Answers from the identity given at construction and needs no shell, so it has no set-up step of
// its own.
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

class ResourcesPlugin final : public ShellBound {
 public:
  std::string name() const override { return "resources"; }
  Result<void> setup(platform::Shell& shell) override {
    // The table is found by its type, so FsPlugin needs no link to this plugin; without a table in
    // managed state its "open" and "read" fail.
    shell.manage(std::make_shared<Resources>());
    return ShellBound::setup(shell);
  }
  bool handle_command(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) override {
    if (command != "close") return false;
    const auto& args = request.args;
    // Arguments that are not an object count as a missing `rid`.
    const auto rid = args.is_object() ? args.find("rid") : args.end();
    if (rid == args.end()) {
      reply(fail(ipc::missing_key("close", "rid")));
      return true;
    }
    // The sign is checked before the value is read as unsigned, where -1 would turn into a huge
    // id.
    if (!rid->is_number_integer() || rid->get<int64_t>() < 0) {
      reply(fail(ipc::invalid_args("rid", "close", "expected a resource id")));
      return true;
    }
    auto app = shell();
    auto held = app ? app->try_state<Resources>() : nullptr;
    // An unknown id, one closed before and a shell without a table all end in the same error, so a
    // second close of an id fails.
    if (held && held->close(rid->get<uint64_t>()))
      reply(Json());
    else
      reply(fail(fmt::format("resource id {} is invalid", rid->get<uint64_t>())));
    return true;
  }
};

// Ends the program at a page's request. Both commands leave through the shell's exit(); a restart
// differs only by the flag it sets first in the managed RestartRequest.
class ProcessPlugin final : public ShellBound {
 public:
  std::string name() const override { return "process"; }
  Result<void> setup(platform::Shell& shell) override {
    shell.manage(std::make_shared<RestartRequest>());
    return ShellBound::setup(shell);
  }
  bool handle_command(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) override {
    if (command != "exit" && command != "restart") return false;
    int code = 0;
    if (command == "exit" && request.args.is_object()) {
      const auto it = request.args.find("code");
      if (it != request.args.end() && !it->is_null()) {
        // The range is checked on 64 bits before the cast to int, which would otherwise turn
        // 4294967296 into 0 and report success. A missing or null code means 0.
        if (!it->is_number_integer() || it->get<int64_t>() < INT32_MIN || it->get<int64_t>() > INT32_MAX) {
          reply(fail(ipc::invalid_args("code", command, "expected a 32-bit integer")));
          return true;
        }
        code = static_cast<int>(it->get<int64_t>());
      }
    }
    auto app = shell();
    if (!app) {
      reply(fail("the shell is gone"));
      return true;
    }
    if (command == "restart") {
      // The flag has to be set before exit() ends the loop, so that code running after the loop
      // can see it. The exit code of a restart stays 0, since `code` is read for "exit" alone.
      if (auto restart = app->try_state<RestartRequest>()) restart->requested.store(true);
      logging::info("murvelle_lib", "Restart asked for by the {} window", request.window_label);
    } else {
      logging::info("murvelle_lib", "Exit with code {} asked for by the {} window", code, request.window_label);
    }
    // The page may not hear the answer: the loop ends right after it.
    reply(Json());
    app->exit(code);
    return true;
  }
};

// A file a page opened with `plugin:fs|open`, held by the resources table under its id: closing
// the id (or the table going) closes the file.
struct OpenFile {
  // Guards the stream and its position: a read, or fstat's move to the end and back, must not mix
  // with another call on the same id.
  std::mutex mutex;
  std::ifstream in;
};

// Reading below the data folder's recordings and the resources: a whole file at once, or an opened
// file in pieces (a recording's header without its body).
class FsPlugin final : public ShellBound {
 public:
  // The resource folder is fixed here, while the data folder is asked from the shell for each
  // path.
  explicit FsPlugin(std::filesystem::path resource_dir) : resource_dir_(std::move(resource_dir)) {}
  std::string name() const override { return "fs"; }

  bool handle_command(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) override {
    if (command == "read_file")
      read_file(request, reply);
    else if (command == "open")
      open(request, reply);
    else if (command == "read")
      read(request, reply);
    else if (command == "fstat")
      fstat(request, reply);
    else
      return false;
    return true;
  }

 private:
  // The checked `path` argument, or nullptr after replying why there is none.
  const std::string* scoped_path(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) const {
    // The result points into request.args, so callers must use it before the request goes.
    const std::string* path = text_arg(request.args, "path");
    if (!path) {
      reply(fail(ipc::missing_key(command, "path")));
      return nullptr;
    }
    auto app = shell();
    auto data = app ? app->app_data_dir() : Result<std::filesystem::path>(fail("the shell is gone"));
    auto linked = app ? app->try_state<platform::LinkedScopes>() : nullptr;
    // A path passes through the fixed scope of data and resource folders, or through the linked
    // scopes when the shell has them. Without a data folder the path is refused even if it is
    // linked.
    if (!data || !(platform::fs_path_in_scope(*path, *data, resource_dir_) || (linked && linked->allows(*path)))) {
      reply(fail("forbidden path: " + *path));
      return nullptr;
    }
    // A pipe or a device would hold the reading thread; a folder has no bytes.
    std::error_code ec;
    // The overload with an error code returns false instead of throwing, so a missing file gets
    // the same reply as a folder.
    if (!std::filesystem::is_regular_file(*path, ec)) {
      reply(fail(fmt::format("failed to open file at path: {}", *path)));
      return nullptr;
    }
    return path;
  }

  void read_file(const InvokeRequest& request, const InvokeReply& reply) const {
    const std::string* path = scoped_path("read_file", request, reply);
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      reply(fail(fmt::format("failed to open file at path: {}", *path)));
      return;
    }
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      reply(fail(fmt::format("failed to read file at path: {}", *path)));
      return;
    }
    // As bytes, which the bridge hands to the page as one ArrayBuffer.
    reply(Json::binary(std::move(bytes)));
  }

  // Opens for reading only; any option that would write or create is refused.
  void open(const InvokeRequest& request, const InvokeReply& reply) {
    const auto options = request.args.is_object() ? request.args.find("options") : request.args.end();
    if (options != request.args.end() && !options->is_null()) {
      if (!options->is_object()) {
        reply(fail(ipc::invalid_args("options", "open", "expected an object")));
        return;
      }
      for (const char* flag : {"write", "append", "truncate", "create", "createNew"}) {
        const auto it = options->find(flag);
        // Only a flag that is exactly true is refused. False, null or another type passes, because
        // the stream below is opened for reading whatever the options say.
        if (it != options->end() && *it == true) {
          reply(fail(fmt::format("opening a file to {} is not allowed", flag)));
          return;
        }
      }
    }
    const std::string* path = scoped_path("open", request, reply);
    if (!path) return;
    auto app = shell();
    auto held = app ? app->try_state<Resources>() : nullptr;
    // The file is held by shared pointer from the start, so on the failure path below it closes by
    // itself when this call returns.
    auto file = std::make_shared<OpenFile>();
    file->in.open(*path, std::ios::binary);
    if (!held || !file->in) {
      reply(fail(fmt::format("failed to open file at path: {}", *path)));
      return;
    }
    // From here on the table keeps the file open, and the id in the reply is what the page must
    // send to read, to ask for the size and to close.
    reply(Json(held->add(std::move(file))));
  }

  // The file a page holds under `rid`, or nullptr after replying why there is none.
  std::shared_ptr<OpenFile> held_file(const std::string& command, const InvokeRequest& request,
                                      const InvokeReply& reply) const {
    const auto rid = request.args.is_object() ? request.args.find("rid") : request.args.end();
    if (rid == request.args.end()) {
      reply(fail(ipc::missing_key(command, "rid")));
      return nullptr;
    }
    if (!rid->is_number_integer() || rid->get<int64_t>() < 0) {
      reply(fail(ipc::invalid_args("rid", command, "expected a resource id")));
      return nullptr;
    }
    auto app = shell();
    auto held = app ? app->try_state<Resources>() : nullptr;
    // The caller gets its own share of the file: a close that arrives during a read removes the
    // table's share, and the file stays open until that read is done.
    auto file = held ? held->get<OpenFile>(rid->get<uint64_t>()) : nullptr;
    if (!file) reply(fail(fmt::format("resource id {} is invalid", rid->get<uint64_t>())));
    return file;
  }

  // Up to `len` bytes from where the last read ended; fewer at the end, none past it.
  void read(const InvokeRequest& request, const InvokeReply& reply) const {
    const auto len = request.args.is_object() ? request.args.find("len") : request.args.end();
    if (len == request.args.end()) {
      reply(fail(ipc::missing_key("read", "len")));
      return;
    }
    // The length is checked before the buffer is allocated, so one call takes at most 1 MiB:
    // 1048576 is accepted and 1048577 refused. Zero is allowed and gives an empty answer.
    if (!len->is_number_integer() || len->get<int64_t>() < 0 || len->get<int64_t>() > kMaxRead) {
      reply(fail(ipc::invalid_args("len", "read", fmt::format("expected a length from 0 to {}", kMaxRead))));
      return;
    }
    auto file = held_file("read", request, reply);
    if (!file) return;
    std::lock_guard lock(file->mutex);
    std::vector<uint8_t> bytes(static_cast<size_t>(len->get<int64_t>()));
    file->in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A short read at the end of the file sets the fail and end flags too, so only bad() tells a
    // real read error from it.
    if (file->in.bad()) {
      reply(fail("failed to read the file"));
      return;
    }
    // gcount() is what the read delivered. A file of 10 bytes read with `len` 8 gives 8 bytes,
    // then 2, then none.
    bytes.resize(static_cast<size_t>(file->in.gcount()));
    // The end of the file is no failure: the next read gives nothing.
    file->in.clear();
    reply(Json::binary(std::move(bytes)));
  }

  void fstat(const InvokeRequest& request, const InvokeReply& reply) const {
    auto file = held_file("fstat", request, reply);
    if (!file) return;
    std::lock_guard lock(file->mutex);
    // The size is the offset of the end, so the position is saved first and put back after. At
    // position 8 of a 100-byte file this moves to 100 and returns to 8, and the next read goes on
    // from there.
    const auto at = file->in.tellg();
    file->in.seekg(0, std::ios::end);
    const auto size = file->in.tellg();
    file->in.seekg(at);
    // tellg() gives -1 on failure, which must not reach the cast to unsigned below.
    if (size < 0 || at < 0) {
      reply(fail("failed to read the file's size"));
      return;
    }
    // isFile can be fixed, because scoped_path lets only regular files through to "open".
    reply(Json{{"isFile", true}, {"isDirectory", false}, {"isSymlink", false}, {"size", static_cast<uint64_t>(size)}});
  }

  // A piece larger than this is no header; whole files go through read_file.
  static constexpr int64_t kMaxRead = 1 << 20;

  std::filesystem::path resource_dir_;
};

// Hands a URL from a page to the desktop, through its single command "open_url". The reply is null
// once the opener has taken the URL, or an error that names the URL.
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
    // The scope is checked before an opener is chosen, so it holds for a managed opener and for
    // the default one alike.
    if (!platform::opener_url_in_scope(*url)) {
      reply(fail("Not allowed to open url " + *url));
      return true;
    }
    auto app = shell();
    // An Opener in managed state comes first; otherwise a GIO one is made for this call alone.
    std::shared_ptr<platform::Opener> opener = app ? app->try_state<platform::Opener>() : nullptr;
    if (!opener) opener = platform::make_gio_opener();
    if (auto opened = opener->open_url(*url); !opened) {
      reply(fail(fmt::format("failed to open {}: {}", *url, opened.error())));
      return true;
    }
    reply(Json());
    return true;
  }
};


// The dialogs' buttons and direction in the interface language.
platform::DialogTexts dialog_texts(platform::Shell& app) {
  // The settings are loaded for each dialog, so a new interface language shows from the next
  // dialog on.
  const std::string language = settings::load_settings(app).app_language;
  const auto words = tray_i18n::dialog_strings_for_locale(language);
  // The fields are filled by position, so this order has to match the declaration of DialogTexts.
  return {words.yes, words.no, words.ok, words.cancel, words.open, words.save, tray_i18n::right_to_left(language)};
}

// Message boxes and file choosers; the native dialog runs on the main thread and the reply
// waits for the user's answer without holding the loop.
class DialogPlugin final : public ShellBound {
 public:
  std::string name() const override { return "dialog"; }

  bool handle_command(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) override {
    if (command == "ask" || command == "confirm" || command == "message")
      show_message(command, request, reply);
    else if (command == "open" || command == "save")
      show_file(command, request, reply);
    else
      return false;
    return true;
  }

 private:
  // The dialogs of the shell, or a reply saying there are none.
  std::shared_ptr<platform::Shell> shell_with_dialogs(const std::string& command, const InvokeReply& reply,
                                                      std::shared_ptr<platform::Dialogs>& dialogs) const {
    // On success both the returned shell and `dialogs` are set; a null result means the error
    // reply has gone out and the caller must just return.
    auto app = shell();
    dialogs = app ? app->try_state<platform::Dialogs>() : nullptr;
    if (!dialogs) {
      reply(fail(ipc::not_available("plugin:dialog|" + command)));
      return nullptr;
    }
    return app;
  }

  void show_message(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) const {
    const Json& args = request.args;
    const std::string* message = text_arg(args, "message");
    if (!message) {
      reply(fail(ipc::missing_key(command, "message")));
      return;
    }
    platform::MessageDialog dialog;
    dialog.parent = request.window_label;
    dialog.message = *message;
    if (const std::string* title = text_arg(args, "title")) dialog.title = *title;
    // args is known to be an object here, since `message` was found in it. A missing or null kind
    // keeps the level that MessageDialog starts with.
    const auto kind = args.find("kind");
    if (kind != args.end() && !kind->is_null()) {
      if (*kind == "info") dialog.level = platform::MessageLevel::Info;
      else if (*kind == "warning") dialog.level = platform::MessageLevel::Warning;
      else if (*kind == "error") dialog.level = platform::MessageLevel::Error;
      else {
        reply(fail(ipc::invalid_args("kind", command, "expected \"info\", \"warning\" or \"error\"")));
        return;
      }
    }
    // The commands share all the rest and differ in their buttons: yes and no for "ask", OK and
    // cancel for "confirm", OK alone for "message".
    dialog.buttons = command == "ask"       ? platform::MessageButtons::YesNo
                     : command == "confirm" ? platform::MessageButtons::OkCancel
                                            : platform::MessageButtons::Ok;
    std::shared_ptr<platform::Dialogs> dialogs;
    auto app = shell_with_dialogs(command, reply, dialogs);
    if (!app) return;
    dialog.texts = dialog_texts(*app);
    // "message" answers null whichever way the box was closed; the other two answer true or false.
    const bool answers_null = command == "message";
    // The task runs after this call may have returned, and the answer comes later still. Both
    // therefore hold their own copies of what they need and a share in `dialogs`, and nothing that
    // refers to the request or to this plugin.
    app->post([dialogs, dialog = std::move(dialog), reply, answers_null] {
      dialogs->show_message(dialog, [reply, answers_null](bool yes) {
        reply(answers_null ? Json() : Json(yes));
      });
    });
  }

  void show_file(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) const {
    // The pages send the choices wrapped in `options`; a call without it takes the defaults.
    const Json none = Json::object();
    const Json* options = &none;
    if (request.args.is_object()) {
      const auto it = request.args.find("options");
      if (it != request.args.end() && !it->is_null()) options = &*it;
    }
    if (!options->is_object()) {
      reply(fail(ipc::invalid_args("options", command, "expected an object")));
      return;
    }
    platform::FileDialog dialog;
    dialog.parent = request.window_label;
    dialog.save = command == "save";
    // A missing or null key leaves `out` at its default and counts as right; only a value of
    // another type gives false.
    auto flag = [&](const char* key, bool& out) {
      const auto it = options->find(key);
      if (it == options->end() || it->is_null()) return true;
      if (!it->is_boolean()) return false;
      out = it->get<bool>();
      return true;
    };
    // The same rule as for flags. `out` is generic, so any field that takes a string can be
    // filled.
    auto text = [&](const char* key, auto& out) {
      const auto it = options->find(key);
      if (it == options->end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    // The list is evaluated in full, in order, before the loop starts: building it fills the
    // dialog, and the loop only reports the first key that was wrong. For a save dialog the ||
    // skips `multiple` and `directory`, so they keep their defaults and a wrong type there goes
    // unreported.
    for (auto [key, ok] : {std::pair{"multiple", dialog.save || flag("multiple", dialog.multiple)},
                           std::pair{"directory", dialog.save || flag("directory", dialog.directory)},
                           std::pair{"title", text("title", dialog.title)},
                           std::pair{"defaultPath", text("defaultPath", dialog.default_path)},
                           std::pair{"filters", read_filters(*options, dialog.filters)}}) {
      if (!ok) {
        reply(fail(ipc::invalid_args("options", command, fmt::format("`{}` has the wrong type", key))));
        return;
      }
    }
    std::shared_ptr<platform::Dialogs> dialogs;
    auto app = shell_with_dialogs(command, reply, dialogs);
    if (!app) return;
    dialog.texts = dialog_texts(*app);
    // Copied out before the dialog is moved into the task, because the answer's shape depends on
    // it later.
    const bool many = dialog.multiple;
    app->post([dialogs, dialog = std::move(dialog), reply, many] {
      dialogs->show_file(dialog, [reply, many](std::optional<std::vector<std::string>> paths) {
        // No choice gives null. With `multiple` the reply is an array even for a single file, such
        // as ["a.wav"]; without it the reply is the bare text "a.wav".
        if (!paths || paths->empty())
          reply(Json());
        else if (many)
          reply(Json(*paths));
        else
          reply(Json(paths->front()));
      });
    });
  }

  // [{ name, extensions: [..] }, ..]; false when the shape is wrong.
  static bool read_filters(const Json& options, std::vector<platform::FileFilter>& out) {
    // No filters is a valid choice and leaves `out` empty.
    const auto it = options.find("filters");
    if (it == options.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const Json& f : *it) {
      const std::string* name = text_arg(f, "name");
      const auto ext = f.is_object() ? f.find("extensions") : f.end();
      // One wrong entry fails the whole list. Filters read before it stay in `out`, which does no
      // harm because the caller then drops the dialog. An empty list of extensions is accepted.
      if (!name || ext == f.end() || !ext->is_array()) return false;
      platform::FileFilter filter{*name, {}};
      for (const Json& e : *ext) {
        if (!e.is_string()) return false;
        filter.extensions.push_back(e.get<std::string>());
      }
      out.push_back(std::move(filter));
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<platform::Plugin> make_app_plugin(AppIdentity identity) {
  return std::make_shared<AppPlugin>(std::move(identity));
}
std::shared_ptr<platform::Plugin> make_resources_plugin() { return std::make_shared<ResourcesPlugin>(); }
std::shared_ptr<platform::Plugin> make_process_plugin() { return std::make_shared<ProcessPlugin>(); }

// The answer holds only for the moment of the call: another thread may close the id as soon as the
// lock is released.
bool Resources::contains(uint64_t rid) const {
  std::lock_guard lock(mutex_);
  return held_.count(rid) != 0;
}

// Returns whether the id was held. The entry is destroyed while the lock is held, so if the table
// has the last share, the object's own clean-up, such as closing a file, runs under that lock too.
bool Resources::close(uint64_t rid) {
  std::lock_guard lock(mutex_);
  return held_.erase(rid) != 0;
}
std::shared_ptr<platform::Plugin> make_fs_plugin(std::filesystem::path resource_dir) {
  return std::make_shared<FsPlugin>(std::move(resource_dir));
}
std::shared_ptr<platform::Plugin> make_opener_plugin() { return std::make_shared<OpenerPlugin>(); }
std::shared_ptr<platform::Plugin> make_dialog_plugin() { return std::make_shared<DialogPlugin>(); }

}  // namespace murvelle::page_plugins
