#pragma once
// The constant record that start-up hands to the shell: identity, front-end location,
// security, packaging and plugin settings, the embedded pages and the window icon.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/asset_store.hpp"
#include "app_context/window_icon.hpp"
#include "utils/result.hpp"

namespace murvelle::app_context {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // without the "-"
  std::string build;        // without the "+"
  std::string text() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
Result<SemVer> parse_semver(std::string_view text);

struct Url {
  std::string text;  // normalised, e.g. "http://localhost:1420/"
  std::string scheme, host;
  uint16_t port = 0;  // the scheme's default when none is written
  std::string path;
  std::string query;  // without the "?"
};
Result<Url> parse_url(std::string_view text);

struct AssetProtocolConfig {
  bool enabled = true;
  // The recordings folder is entered into the scope at start-up, once it is known.
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  AssetProtocolConfig asset_protocol;
  // Empty: every compiled-in capability applies.
  std::vector<std::string> capabilities;
};

struct AppSection {
  // The program creates its windows and tray icon in code.
  bool has_windows = false;
  bool has_tray_icon = false;
  SecurityConfig security;
};

struct BuildSection {
  Url dev_url;
  std::string frontend_dist;  // relative to the configuration's folder
};

struct DmgLayout {
  uint32_t window_width = 0, window_height = 0;
  std::pair<int32_t, int32_t> app_position, applications_folder_position;
};

struct BundleSection {
  std::vector<std::string> icons;
  std::string rpm_release;
  std::string macos_minimum_system_version;
  DmgLayout dmg;
  std::string ios_minimum_system_version;
  uint32_t android_min_sdk_version = 0;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key text

  nlohmann::ordered_json to_json() const;
  static Result<UpdaterSettings> from_json(const nlohmann::json& value);
};

struct ShellConfig {
  std::string product_name;
  std::optional<std::string> main_binary_name;  // none configured
  SemVer version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  nlohmann::ordered_json plugins;  // {"updater": {...}}
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  ShellConfig config;
  AssetStore assets;
  std::vector<uint8_t> window_icon;  // see default_window_icon()
  PackageIdentity package;
};

// The product's version, "1.1.1".
const std::string& version_text();
// The updater entry of the configuration.
UpdaterSettings updater_settings();

// Builds the context around the store. Throws std::runtime_error when a built-in
// value does not parse (the program cannot start with a broken configuration).
AppContext app_context(const AssetStore& assets);

}  // namespace murvelle::app_context
