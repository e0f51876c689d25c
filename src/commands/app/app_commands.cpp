/*
 * Builds one table of named handlers and adds them to the dispatcher. A handler gets the shell,
 * the calling window's label and the arguments, and answers with JSON or an error text; commands
 * with nothing to tell answer null. Directory lookups go through wrappers that prefix the error,
 * so the handlers pass it on unchanged. Both settings replies pass through one function that
 * decides by window label whether API keys are blanked. Settings are loaded afresh for each
 * request that needs them, so nothing is cached here.
 */
#include "commands/app/app_commands.hpp"

#include <fmt/format.h>

#include "lib/app_dirs.hpp"
#include "lib/logging.hpp"
#include "lib/portable.hpp"
#include "platform/opener.hpp"
#include "settings/settings_store.hpp"
#include "utils/text.hpp"

namespace murvelle::commands::app {
namespace {

// The switch has no default, so compilers can warn when a new stored level gets no case.
logging::Level logging_level(settings::LogLevel level) {
  switch (level) {
    case settings::LogLevel::Trace: return logging::Level::Trace;
    case settings::LogLevel::Debug: return logging::Level::Debug;
    case settings::LogLevel::Info: return logging::Level::Info;
    case settings::LogLevel::Warn: return logging::Level::Warn;
    case settings::LogLevel::Error: return logging::Level::Error;
  }
  // Reached only by a value that matches none of the cases; it counts as Debug.
  return logging::Level::Debug;
}

using platform::Json;

// An opener managed by the shell wins, which lets a caller substitute its own; otherwise a new GIO
// opener is made for each call. The shared pointer keeps it alive while it is used.
std::shared_ptr<platform::Opener> opener_of(platform::Shell& app) {
  if (auto managed = app.try_state<platform::Opener>()) return managed;
  return platform::make_gio_opener();
}

// Opens a folder as text (bytes that are not UTF-8 become U+FFFD); neither created nor checked.
Result<Json> open_folder(platform::Shell& app, const std::filesystem::path& folder,
                         std::string_view open_failure) {
  const std::filesystem::path path(utils::path_text(folder));
  if (auto opened = opener_of(app)->open_path(path); !opened)
    return fail(fmt::format("{}: {}", open_failure, opened.error()));
  // Null is the reply of a command that succeeded without a value.
  return Json(nullptr);
}

Result<std::filesystem::path> data_dir(platform::Shell& app) {
  auto dir = app_dirs::resolve_app_data_dir(app);
  if (!dir) return fail("Failed to get app data directory: " + dir.error());
  return dir;
}

Result<std::filesystem::path> log_dir(platform::Shell& app) {
  auto dir = app_dirs::log_dir(app);
  if (!dir) return fail("Failed to get log directory: " + dir.error());
  return dir;
}

// The settings are turned into a separate JSON value first, so blanking touches the reply and not
// the settings passed in.
Result<Json> settings_reply(const settings::AppSettings& settings, const std::string& window) {
  Json reply = Json::parse(settings.to_json_text());
  // Other windows get the keys as stored, so `window` must be the label of the window that asked.
  if (window == kOverlayWindowLabel) blank_api_keys(reply);
  return reply;
}


using ipc::Args;
using Window = const std::string&;

}  // namespace

// Works in place and skips a field that is absent or has another shape. A new setting that holds a
// key must be added here, or the overlay would receive it.
void blank_api_keys(Json& settings) {
  if (auto it = settings.find("api_key"); it != settings.end() && it->is_string()) *it = "";
  // Entry names stay and only the values go: {"a":"k1","b":"k2"} becomes {"a":"","b":""}.
  if (auto it = settings.find("post_process_api_keys"); it != settings.end() && it->is_object())
    for (auto& key : *it) key = "";
  // The contains check matters because operator[] would insert an api_key into a config that has
  // none.
  if (auto it = settings.find("llm_configs"); it != settings.end() && it->is_array())
    for (auto& config : *it)
      if (config.is_object() && config.contains("api_key")) config["api_key"] = "";
}

void apply_file_log_level(settings::LogLevel level) {
  // Relaxed order is enough, as the number stands alone and no other data is published through it.
  logging::FILE_LOG_LEVEL.store(logging::file_level_number(logging_level(level)), std::memory_order_relaxed);
}

Result<void> register_app_commands(ipc::Dispatcher& d, AppHooks hooks) {
  using platform::Shell;
  // The names are views of string literals, so they stay valid after the table is gone.
  std::vector<std::pair<std::string_view, ipc::Handler>> table{
      {"is_laptop", [](Shell&, Window, const Args&) -> Result<Json> { return Json(false); }},
      {"check_apple_intelligence_available",
       [](Shell&, Window, const Args&) -> Result<Json> { return Json(false); }},
      {"open_log_dir",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         auto dir = log_dir(app);
         // The error is wrapped anew because a path result cannot be returned as a JSON result;
         // log_dir has already added the prefix.
         if (!dir) return fail(dir.error());
         return open_folder(app, *dir, "Failed to open log directory");
       }},
      {"open_app_data_dir",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         auto dir = data_dir(app);
         if (!dir) return fail(dir.error());
         return open_folder(app, *dir, "Failed to open app data directory");
       }},
      {"open_recordings_folder",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         auto dir = data_dir(app);
         if (!dir) return fail(dir.error());
         return open_folder(app, *dir / "recordings", "Failed to open recordings folder");
       }},
      {"trigger_update_check",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         // The reply is null whether or not the event is sent, so the page cannot tell from it
         // that checks are switched off.
         if (settings::load_settings(app).update_checks_enabled) app.emit("check-for-updates", nullptr);
         return Json(nullptr);
       }},
      {"is_portable",
       [](Shell&, Window, const Args&) -> Result<Json> {
         return Json(portable::portable_data_dir().has_value());
       }},
      {"get_app_dir_path",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         auto dir = data_dir(app);
         if (!dir) return fail(dir.error());
         return Json(utils::path_text(*dir));
       }},
      {"get_log_dir_path",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         auto dir = log_dir(app);
         if (!dir) return fail(dir.error());
         return Json(utils::path_text(*dir));
       }},
      {"get_settings_storage_problem",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         // An empty array means no problem; otherwise it holds two items, the file and then the
         // problem.
         Json reply = Json::array();
         if (auto problem = settings::settings_storage_problem(app)) {
           auto file = settings::settings_store_path(app);
           // If the path cannot be resolved, the bare file name takes its place, so the problem
           // stays the second item.
           reply.push_back(file ? utils::path_text(*file) : std::string(settings::kSettingsFileName));
           reply.push_back(*problem);
         }
         return reply;
       }},
      {"get_settings_kept_aside",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         // Same shape as the storage problem reply: empty, or the file followed by the reason.
         Json reply = Json::array();
         if (auto aside = settings::take_kept_aside_settings(app)) {
           reply.push_back(utils::path_text(aside->file));
           reply.push_back(aside->reason);
         }
         return reply;
       }},
      {"get_app_settings",
       [](Shell& app, Window window, const Args&) -> Result<Json> {
         return settings_reply(settings::load_settings(app), window);
       }},
      {"get_default_settings",
       [](Shell&, Window window, const Args&) -> Result<Json> {
         return settings_reply(settings::default_app_settings(), window);
       }},
      {"set_log_level",
       [](Shell& app, Window, const Args& args) -> Result<Json> {
         const auto level = args.get<settings::LogLevel>("level");
         // A failed save changes nothing, the running level included.
         auto saved = settings::update_settings(app, [level](settings::AppSettings& s) { s.log_level = level; });
         if (!saved) return fail(saved.error());
         apply_file_log_level(level);
         return Json(nullptr);
       }},
  };
  // A command is added only with its hook, as calling an empty std::function would throw. The
  // handler keeps its own copy, because `hooks` ends with this call.
  if (hooks.show_main_window)
    table.emplace_back("show_main_window_command",
                       [show = hooks.show_main_window](Shell& app, Window, const Args&) -> Result<Json> {
                         show(app);
                         return Json(nullptr);
                       });
  if (hooks.cancel_current_operation)
    table.emplace_back("cancel_operation",
                       [cancel = hooks.cancel_current_operation](Shell& app, Window, const Args&) -> Result<Json> {
                         cancel(app);
                         return Json(nullptr);
                       });
  // The first refused name ends the loop with its error; handlers added before it are not taken
  // back here.
  for (auto& [name, handler] : table)
    if (auto added = d.add(name, std::move(handler)); !added) return added;
  return {};
}

}  // namespace murvelle::commands::app
