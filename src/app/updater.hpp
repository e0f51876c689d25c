#pragma once
// The update check behind the pages' `plugin:updater|...` calls: the configured HTTPS
// endpoints are asked in turn for the update manifest, and its version is compared with the
// running one. This build has no installer to run, so a found update is never downloaded:
// the page sends the user to the download page instead.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "platform/shell.hpp"

namespace murvelle::updater {

inline constexpr const char* kLogTarget = "murvelle_lib::updater";
// Replaces the configured endpoints (one URL); the trusted roots follow SSL_CERT_FILE.
inline constexpr const char* kEndpointEnv = "MURVELLE_UPDATE_ENDPOINT";
inline constexpr const char* kNoInstallerError =
    "updates cannot be installed by this build: download the new version from the download page";

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string current_version;
  std::optional<std::string> ca_file;  // PEM roots instead of the system's
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
};

// The configuration's endpoints and the running version, with the environment's overrides.
UpdaterOptions options_from_environment(const app_context::UpdaterSettings& settings,
                                        std::string current_version);

struct Update {
  std::string current_version;
  std::string version;              // as the manifest writes it
  std::optional<std::string> date;  // the manifest's pub_date
  std::optional<std::string> body;  // the manifest's notes
  nlohmann::ordered_json raw;       // the manifest as received
};

// Negative, 0 or positive as `a` is older than, as old as or newer than `b` (semantic
// version precedence; build metadata is ignored).
int compare(const app_context::SemVer& a, const app_context::SemVer& b);

// The newer version the first answering endpoint offers, or nullopt when it offers none
// (a 204 reply or a version not above the running one). An endpoint that fails hands over
// to the next; the last failure is the result.
Result<std::optional<Update>> check_for_update(const UpdaterOptions& options, std::stop_token stop = {});

// "updater": check (on the task runtime), and download and install refused with
// kNoInstallerError. A found update is kept as a page resource until it is closed.
std::shared_ptr<platform::Plugin> make_updater_plugin(UpdaterOptions options);

}  // namespace murvelle::updater
