/*
 * Takes log records from the web page into the program's own log. LogPlugin starts logging at
 * set-up and answers the command "log": write_webview_record checks the arguments,
 * level_from_webview maps the page's level, and the page gets null or an error text back.
 */
#include "app/logging_plugin.hpp"

#include <exception>

namespace murvelle::logging {

Result<Level> level_from_webview(const platform::Json& value) {
  // Another integer, such as 0 or 6, leaves the switch and reaches the error at the end, which
  // quotes the value as JSON.
  if (value.is_number_integer()) {
    switch (value.get<int64_t>()) {
      case 1: return Level::Trace;
      case 2: return Level::Debug;
      case 3: return Level::Info;
      case 4: return Level::Warn;
      case 5: return Level::Error;
      default: break;
    }
  } else if (value.is_string()) {
    if (auto level = parse_level_name(value.get_ref<const std::string&>())) return *level;
  }
  return fail("invalid log level: " + value.dump());
}

Result<void> write_webview_record(const platform::Json& args) {
  if (!args.is_object()) return fail("invalid arguments for log: expected an object");
  const auto message = args.find("message");
  if (message == args.end() || !message->is_string())
    return fail("invalid arguments for log: `message` must be a string");
  const auto level_field = args.find("level");
  if (level_field == args.end()) return fail("invalid arguments for log: missing `level`");
  auto level = level_from_webview(*level_field);
  if (!level) return fail(level.error());

  std::string target = "webview";
  const auto location = args.find("location");
  // A location that is not a string is passed over, not refused, so the record is still written
  // under "webview".
  if (location != args.end() && location->is_string()) {
    const auto& text = location->get_ref<const std::string&>();
    if (!text.empty()) target = text;
  }
  log(*level, target, message->get_ref<const std::string&>());
  return {};
}

Result<void> LogPlugin::setup(platform::Shell& shell) {
  (void)shell;
  start_logging(config_);
  return {};
}

bool LogPlugin::handle_command(const std::string& command, const platform::InvokeRequest& request,
                               const platform::InvokeReply& reply) {
  if (command != "log") return false;
  Result<void> written;
  // The JSON library can throw, for instance when dump() meets invalid UTF-8 in a bad level; the
  // page then gets an error reply instead of none.
  try {
    written = write_webview_record(request.args);
  } catch (const std::exception& e) {
    written = fail(e.what());
  }
  if (written)
    reply(platform::Json(nullptr));
  else
    reply(fail(written.error()));
  return true;
}

}  // namespace murvelle::logging
