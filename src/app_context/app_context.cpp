/*
 * Builds the constant start-up record and holds the strict parsers its values pass through.
 * app_context fills the configuration from the build settings and identity constants, sending the
 * version through parse_semver and the development address through parse_url. Both report failure
 * as a Result, which must turns into an exception for these built-in values. The update check also
 * uses parse_semver, but handles the error itself.
 */
#include "app_context/app_context.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include "app_context/build_settings.hpp"
#include "app_context/identity.hpp"

namespace murvelle::app_context {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated, non-empty identifiers; numeric ones without leading zeros when asked.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    // A part runs to the next dot or to the end. A trailing dot leaves an empty last part, so
    // "rc." is refused like "rc..1".
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_identifier_char(c)) return false;
    // Only all-digit parts are held to this: "rc.01" fails, while "rc.0" and "rc.01a" pass.
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0')
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part the URL lacks comes back as empty text, the same as a failed read. curl allocates the
// value, so it is copied and then released with curl_free.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK) return std::string();
  std::string text(value);
  curl_free(value);
  return text;
}

template <class T>
T must(Result<T> value, std::string_view what) {
  if (!value) throw std::runtime_error(std::string(what) + ": " + value.error());
  return std::move(*value);
}

}  // namespace

std::string SemVer::text() const {
  std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) t += "-" + pre_release;
  if (!build.empty()) t += "+" + build;
  return t;
}

Result<SemVer> parse_semver(std::string_view text) {
  const auto invalid = [&] { return fail("invalid semantic version: \"" + std::string(text) + "\""); };
  SemVer v;
  std::string_view core = text;
  // The build part is cut off first because it may itself hold a "-": in "1.0.0+a-b" the dash
  // belongs to the build and starts no pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return invalid();
    core = core.substr(0, plus);
  }
  // The first dash splits, and later ones stay in the identifier: "1.0.0-rc-1" gives the
  // pre-release "rc-1".
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return invalid();
    core = core.substr(0, dash);
  }
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return invalid();
    const std::string_view number = core.substr(0, dot);
    if (!all_digits(number) || (number.size() > 1 && number[0] == '0')) return invalid();
    // A number too large for 64 bits makes from_chars report an error, so it is refused instead of
    // wrapping round.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *fields[i]);
    if (ec != std::errc() || end != number.data() + number.size()) return invalid();
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

Result<Url> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return fail("out of memory");
  const std::string input(text);
  if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK)
    return fail("invalid URL: \"" + input + "\"");
  Url u;
  u.text = url_part(url.get(), CURLUPART_URL);
  u.scheme = url_part(url.get(), CURLUPART_SCHEME);
  u.host = url_part(url.get(), CURLUPART_HOST);
  u.path = url_part(url.get(), CURLUPART_PATH);
  u.query = url_part(url.get(), CURLUPART_QUERY);
  // The flag makes curl supply the scheme's port when none is written, 443 for https. Empty text
  // fails the check below, so a URL that yields no port is refused.
  const std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return fail("invalid URL: \"" + input + "\"");
  u.port = static_cast<uint16_t>(value);
  return u;
}

nlohmann::ordered_json UpdaterSettings::to_json() const {
  return {{"endpoints", endpoints}, {"pubkey", pubkey}};
}

Result<UpdaterSettings> UpdaterSettings::from_json(const nlohmann::json& value) {
  const auto endpoints = value.find("endpoints");
  const auto pubkey = value.find("pubkey");
  // find on a value that is not an object yields end(), so the lookups may come before this test,
  // and the order of the conditions keeps end() from being dereferenced.
  if (!value.is_object() || endpoints == value.end() || !endpoints->is_array() ||
      pubkey == value.end() || !pubkey->is_string())
    return fail("invalid updater settings");
  UpdaterSettings s;
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return fail("invalid updater settings");
    s.endpoints.push_back(e.get<std::string>());
  }
  s.pubkey = pubkey->get<std::string>();
  return s;
}

const std::string& version_text() {
  static const std::string text = build_settings::kVersion;
  return text;
}

UpdaterSettings updater_settings() {
  return {{build_settings::kUpdateEndpoint}, build_settings::kUpdatePubkey};
}

AppContext app_context(const AssetStore& assets) {
  ShellConfig config;
  config.product_name = kProductName;
  config.version = must(parse_semver(version_text()), "version");
  config.identifier = kIdentifier;

  config.app.security.asset_protocol.enabled = true;

  config.build.dev_url = must(parse_url("http://localhost:1420/"), "development server");
  config.build.frontend_dist = "../dist";

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.bundle.rpm_release = "1";
  config.bundle.macos_minimum_system_version = "10.13";
  config.bundle.dmg = {660, 400, {180, 170}, {480, 170}};
  config.bundle.ios_minimum_system_version = "14.0";
  config.bundle.android_min_sdk_version = 24;

  config.plugins = nlohmann::ordered_json::object();
  // Written in the form that UpdaterSettings::from_json reads back.
  config.plugins["updater"] = updater_settings().to_json();

  // Copies the name and version out of `config`, so it has to be built before `config` is moved
  // below.
  PackageIdentity package{config.product_name, config.version, {"ostrel58"}, "Murvelle",
                          "murvelle"};

  return AppContext{std::move(config), assets, default_window_icon(), std::move(package)};
}

}  // namespace murvelle::app_context
