/*
 * Answers the pages' update commands and runs the check itself. handle_command refuses the
 * installing commands at once and queues a check on the task runtime; there check_for_update
 * builds one HTTP client and passes it to ask for each endpoint until one answers. ask yields an
 * Update only if the offered version ranks above the running one, which compare decides. Failures
 * travel as Result errors up to the queued task, which logs them and replies with the same text.
 */
#include "app/updater.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "app/page_plugins.hpp"
#include "platform/http_client.hpp"
#include "platform/task_runtime.hpp"
#include "settings/settings_store.hpp"
#include "utils/url.hpp"

namespace murvelle::updater {
namespace {

namespace http = platform::http;
using platform::Json;

// Manifests and the running version may carry one leading "v".
Result<app_context::SemVer> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return app_context::parse_semver(text);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated pre-release identifiers: numbers numerically and below words, words by bytes.
int compare_pre_release(std::string_view a, std::string_view b) {
  // A release ranks above its own pre-releases, so the side without identifiers wins: 1.2.0
  // against 1.2.0-rc.1 gives 1, and two releases give 0. Past this line both sides have at least
  // one identifier.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = all_digits(ia), nb = all_digits(ib);
    int c = 0;
    // parse_semver refuses leading zeros here, so the longer digit run is the larger number and
    // equal lengths compare as text; nothing is converted, so no length overflows. For "rc.2"
    // against "rc.10" the words tie, then one digit against two gives -1.
    if (na && nb)
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    else if (na != nb)
      c = na ? -1 : 1;
    else
      c = ia.compare(ib);
    if (c != 0) return c < 0 ? -1 : 1;
    const bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // With the identifiers so far equal, the side that runs out first is older: "alpha" ranks
    // below "alpha.1".
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

std::string error_text(const http::Error& e) {
  std::string text = e.message;
  for (const auto& cause : e.causes) text += ": " + cause;
  return text;
}

// An optional text member; false when it is there with another type.
bool optional_text(const Json& manifest, const char* key, std::optional<std::string>& out) {
  const auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One round with one endpoint. An error lets check_for_update try the next endpoint; nullopt is a
// real answer, "nothing newer", and ends the search.
Result<std::optional<Update>> ask(http::Client& client, const std::string& endpoint,
                                  const app_context::SemVer& current, const std::string& current_text,
                                  std::stop_token stop) {
  const auto url = utils::parse_url(endpoint);
  if (!url) return fail(fmt::format("the update endpoint is not a valid URL: {}", url.error()));
  if (url->scheme != "https")
    return fail(fmt::format("the update endpoint must use https: {}", utils::redact_url(endpoint)));
  auto response = client.send(http::Request("GET", endpoint), stop);
  if (!response) return fail(fmt::format("the update service could not be reached: {}", error_text(response.error())));
  // A 204 carries no body, so it has to return before the parse, which would refuse the empty
  // text.
  if (response->status == 204) return std::nullopt;
  if (!response->success())
    return fail(fmt::format("the update service answered {}", http::status_text(response->status)));
  if (response->body_error)
    return fail(fmt::format("the update manifest did not arrive whole: {}", error_text(*response->body_error)));
  Json manifest = Json::parse(response->body, nullptr, false);
  if (manifest.is_discarded()) return fail("the update manifest is not valid JSON");
  if (!manifest.is_object()) return fail("the update manifest is not a JSON object");
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string())
    return fail("the update manifest has no text `version`");
  const auto offered = parse_version(version->get_ref<const std::string&>());
  if (!offered)
    return fail(fmt::format("the update manifest's version \"{}\" is not a semantic version",
                            version->get_ref<const std::string&>()));
  // The optional members are checked before the versions are compared, so a manifest with a
  // mistyped `notes` fails even when it offers nothing new.
  Update update;
  if (!optional_text(manifest, "notes", update.body)) return fail("the update manifest's `notes` is not a text");
  if (!optional_text(manifest, "pub_date", update.date)) return fail("the update manifest's `pub_date` is not a text");
  if (compare(*offered, current) <= 0) return std::nullopt;
  update.current_version = current_text;
  update.version = version->get<std::string>();
  // `version` points into the manifest, so its text is copied out before the manifest is moved
  // away.
  update.raw = std::move(manifest);
  return update;
}

class UpdaterPlugin final : public page_plugins::ShellBound {
 public:
  explicit UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {}
  std::string name() const override { return "updater"; }

  bool handle_command(const std::string& command, const platform::InvokeRequest&,
                      const platform::InvokeReply& reply) override {
    if (command == "download" || command == "install" || command == "download_and_install") {
      reply(fail(kNoInstallerError));
      return true;
    }
    if (command != "check") return false;
    auto app = shell();
    auto runtime = app ? app->try_state<platform::TaskRuntime>() : nullptr;
    auto resources = app ? app->try_state<page_plugins::Resources>() : nullptr;
    if (!runtime || !resources) {
      reply(fail("the update check is not ready"));
      return true;
    }
    // Turned off means no request leaves the machine, whichever page asks.
    if (!settings::load_settings(*app).update_checks_enabled) {
      logging::debug(kLogTarget, "Update check skipped: update checks are turned off");
      // The page gets null here and also when nothing newer exists, so it cannot tell the two
      // apart.
      reply(Json());
      return true;
    }
    // The task holds copies of the options, the resources handle and the reply instead of `this`,
    // so it does not touch the plugin once queued.
    const bool spawned = runtime->spawn([options = options_, resources, reply](std::stop_token stop) {
      auto found = check_for_update(options, stop);
      if (!found) {
        logging::warn(kLogTarget, "Update check failed: {}", found.error());
        reply(fail(found.error()));
        return;
      }
      if (!*found) {
        logging::info(kLogTarget, "No update: {} is the newest version", options.current_version);
        reply(Json());
        return;
      }
      auto update = std::make_shared<const Update>(std::move(**found));
      logging::info(kLogTarget, "Update available: {} (running {})", update->version, update->current_version);
      Json handle = Json::object();
      // `rid` is the page's way back to this Update; the local pointer still shares it, so the
      // fields below can be read after the add.
      handle["rid"] = resources->add(update);
      handle["available"] = true;
      handle["currentVersion"] = update->current_version;
      handle["version"] = update->version;
      handle["date"] = update->date ? Json(*update->date) : Json();
      handle["body"] = update->body ? Json(*update->body) : Json();
      handle["rawJson"] = update->raw;
      reply(std::move(handle));
    });
    // A refused task never runs, so the reply it would have sent is made here.
    if (!spawned) reply(fail("the program is shutting down"));
    return true;
  }

 private:
  const UpdaterOptions options_;
};

}  // namespace

int compare(const app_context::SemVer& a, const app_context::SemVer& b) {
  // The first differing number decides: 1.10.0 against 1.9.3 ties on major and then gives 1,
  // because 10 exceeds 9 as a number.
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

UpdaterOptions options_from_environment(const app_context::UpdaterSettings& settings, std::string current_version) {
  UpdaterOptions options;
  options.endpoints = settings.endpoints;
  options.current_version = std::move(current_version);
  if (const char* endpoint = std::getenv(kEndpointEnv); endpoint && *endpoint) options.endpoints = {endpoint};
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots && *roots) options.ca_file = roots;
  return options;
}

Result<std::optional<Update>> check_for_update(const UpdaterOptions& options, std::stop_token stop) {
  const auto current = parse_version(options.current_version);
  if (!current) return fail(fmt::format("the running version is not a semantic version: {}", current.error()));
  if (options.endpoints.empty()) return fail("no update endpoint is configured");
  http::ClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.total_timeout = options.total_timeout;
  client_options.ca_file = options.ca_file;
  client_options.default_headers = {{"Accept", "application/json"}};
  auto client = http::Client::create(std::move(client_options));
  if (!client) return fail(fmt::format("the update check cannot start: {}", error_text(client.error())));
  std::string last_error;
  for (const auto& endpoint : options.endpoints) {
    auto answer = ask(*client, endpoint, *current, options.current_version, stop);
    // Any answer ends the search, including "nothing newer", so later endpoints are not asked for
    // a second opinion. After a stop request the error is returned at once instead of moving on to
    // the next endpoint.
    if (answer || stop.stop_requested()) return answer;
    // With a single endpoint this failure is also the final result, which the plugin's task logs,
    // so a warning here would repeat it.
    if (options.endpoints.size() > 1)
      logging::warn(kLogTarget, "Update endpoint {} failed: {}", utils::redact_url(endpoint), answer.error());
    last_error = std::move(answer.error());
  }
  return fail(last_error);
}

std::shared_ptr<platform::Plugin> make_updater_plugin(UpdaterOptions options) {
  return std::make_shared<UpdaterPlugin>(std::move(options));
}

}  // namespace murvelle::updater
