#include "settings/settings_store.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "lib/app_dirs.hpp"
#include "lib/logging.hpp"
#include "platform/kv_store.hpp"
#include "settings/json_read.hpp"
#include "settings/secret_vault.hpp"

namespace murvelle::settings {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "murvelle_lib::settings";

// Every write of the settings object (saves, updates, a loader's write-back) runs under
// this lock; plain loads do not take it.
std::recursive_mutex& write_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

struct SettingsAccess {
  std::atomic<bool> read_only{false};
  std::atomic<bool> kept_aside_told{false};
  std::atomic<bool> unreadable_logged{false};  // by a read-only run, whose every load sees it
};

struct Backend {
  std::shared_ptr<platform::KeyValueStore> store;
  std::shared_ptr<SecretVault> vault;
  std::shared_ptr<SettingsAccess> access;
};

// The first reason this application's settings could not be kept.
struct StorageProblem {
  std::mutex mutex;
  std::optional<std::string> message;
};

std::shared_ptr<StorageProblem> storage_problem(platform::Shell& app) {
  return app.state_or_default<StorageProblem>();
}

std::shared_ptr<SettingsAccess> settings_access(platform::Shell& app) {
  return app.state_or_default<SettingsAccess>();
}

// Defaults or changes that cannot reach the file are lost at exit: say so once, where the
// user can see it before a window exists.
void report_unkept(platform::Shell& app, const std::string& error) {
  auto problem = storage_problem(app);
  {
    std::lock_guard lock(problem->mutex);
    if (problem->message) return;
    problem->message = error;
  }
  logging::error(kTarget, "Settings cannot be stored, changes will be lost when Murvelle ends: {}", error);
  std::fprintf(stderr, "Settings cannot be stored, changes will be lost when Murvelle ends: %s\n",
               error.c_str());
  std::fflush(stderr);
}

[[noreturn]] void store_failed(platform::Shell& app, const std::string& error) {
  const std::string message = "Failed to initialize store: " + error;
  logging::error(kTarget, "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  app.show_fatal_error(message);
  logging::stop_logging();
  std::_Exit(101);
}

// For loads whose users read no API key: the credential store is never reached (no session
// bus, no keyring, no libsecret) and the keys come back empty. Such a load writes back only
// what holds no key, so it can neither lose a key nor leave one in clear.
class KeylessVault final : public SecretVault {
 public:
  Result<Json> seal(const Json& encoded, bool) override {
    Json out = encoded;
    if (held_ || blank_keys(out) > 0) return fail(std::string("the API keys were not loaded"));
    return out;
  }
  Json open(const Json& stored, bool* had_plain_key) override {
    Json out = stored;
    held_ = held_ || blank_keys(out) > 0;
    if (had_plain_key) *had_plain_key = false;
    return out;
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;  // the stored record has keys: writing it here would lose them
};

Backend open_backend(platform::Shell& app, bool with_keys = true) {
  auto path = settings_store_path(app);
  if (!path) store_failed(app, path.error());
  auto access = settings_access(app);
  auto store = platform::open_store(*path, access->read_only ? platform::StoreAccess::ReadOnly
                                                             : platform::StoreAccess::ReadWrite);
  if (!store) store_failed(app, store.error());
  if (!with_keys) return {std::move(*store), std::make_shared<KeylessVault>(), std::move(access)};
  return {std::move(*store), vault_for(path->parent_path()), std::move(access)};
}

Result<void> write(const Backend& backend, const AppSettings& settings, bool prune = true) {
  auto sealed = backend.vault->seal(settings.serialize(), prune);
  if (!sealed) return fail(sealed.error());  // never write a key that could not be kept
  backend.store->set(kSettingsKey, std::move(*sealed));
  return {};
}

// A record made here rather than read (defaults, salvage) gets the stored keys from the
// vault, so that a reset to defaults keeps them.
AppSettings with_stored_keys(const Backend& backend, AppSettings settings) {
  bool had_plain = false;
  auto opened = AppSettings::deserialize(backend.vault->open(settings.serialize(), &had_plain));
  return opened ? std::move(*opened) : std::move(settings);
}

AppSettings salvage(const Json& stored) {
  // Each stored key is tried on top of the ones accepted before it.
  Json base = get_default_settings().serialize();
  for (const auto& [key, value] : stored.items()) {
    std::optional<Json> previous;
    if (auto it = base.find(key); it != base.end()) previous = *it;
    base[key] = value;
    if (AppSettings::deserialize(base)) continue;
    logging::warn(kTarget, "Dropping invalid settings field '{}', keeping its default", key);
    if (previous) base[key] = std::move(*previous);
    else base.erase(key);
  }
  auto result = AppSettings::deserialize(std::move(base));
  if (result) return std::move(*result);
  logging::warn(kTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults", result.error());
  return get_default_settings();
}

bool is_non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// What the one-time migrations need of the stored object, taken before the object is
// used up by decoding. A stored value that is not an object has none of these keys.
struct StoredKeys {
  bool onboarding_completed = false;
  bool whats_new_last_seen_version = false;
  bool overlay_style = false;
  std::optional<Json> schema_version;
  std::optional<Json> gpu_device;
  bool overlay_position_none = false;

  explicit StoredKeys(const Json& stored) {
    if (!stored.is_object()) return;
    auto get = [&](const char* key) -> std::optional<Json> {
      auto it = stored.find(key);
      return it == stored.end() ? std::nullopt : std::optional<Json>(*it);
    };
    onboarding_completed = stored.contains("onboarding_completed");
    whats_new_last_seen_version = stored.contains("whats_new_last_seen_version");
    overlay_style = stored.contains("overlay_style");
    schema_version = get("settings_schema_version");
    gpu_device = get("transcribe_gpu_device");
    auto position = stored.find("overlay_position");
    overlay_position_none = position != stored.end() && position->is_string() &&
                            position->get_ref<const std::string&>() == "none";
  }
};

// One-time migrations of settings written by older versions. They look at the stored
// object, not the decoded record: a key that is absent there is what they act on.
bool apply_settings_migrations(AppSettings& s, const StoredKeys& stored) {
  bool changed = false;
  if (!stored.onboarding_completed) {
    s.onboarding_completed = !s.selected_model.empty();
    changed = true;
  }
  if (!stored.whats_new_last_seen_version) {
    s.whats_new_last_seen_version.clear();  // upgraders see the current release's notes
    changed = true;
  }
  // Older versions stored the GPU device as an index into the device list, which does not
  // name the same device from one run to the next.
  const auto& version = stored.schema_version;
  bool current = version && is_non_negative_integer(*version) && version->get<uint64_t>() >= 2;
  if (!current) {
    bool v1 = version && is_non_negative_integer(*version) && version->get<uint64_t>() == 1;
    if (!v1) {
      const auto& device = stored.gpu_device;
      bool positive = device && device->is_number_integer() &&
                      !(device->is_number_unsigned() && device->get<uint64_t>() > INT64_MAX) &&
                      device->get<int64_t>() > 0;
      if (positive) s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    }
    s.transcribe_gpu_device.reset();
    s.settings_schema_version = kSettingsSchemaVersion;
    changed = true;
  }
  if (s.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu && !s.transcribe_gpu_device) {
    s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    changed = true;
  }
  if (!stored.overlay_style) {
    // The overlay used to be hidden with the position "none".
    s.overlay_style = stored.overlay_position_none ? OverlayStyle::None : OverlayStyle::Live;
    changed = true;
  }
  return changed;
}

bool add_missing_bindings(AppSettings& s) {
  bool changed = false;
  for (auto& [id, binding] : default_bindings()) {
    if (!s.bindings.try_emplace(id, binding).second) continue;
    logging::debug(kTarget, "Adding missing binding: {}", id);
    changed = true;
  }
  return changed;
}

struct Loaded {
  AppSettings settings;
  bool write = false;     // the record differs from what is stored
  bool save_now = false;  // and the file must follow at once, not by the automatic save
  bool rebuilt = false;   // made from defaults or salvage: keys of lost slots are kept
};

Loaded load_from(const Backend& backend, const std::optional<Json>& stored) {
  Loaded out;
  if (!stored) {
    if (auto aside = backend.store->kept_aside())
      logging::warn(kTarget, "Unreadable settings file kept as {} ({}); starting from defaults", aside->string(),
                    backend.store->kept_aside_reason().value_or("unknown reason"));
    else if (auto reason = backend.store->kept_aside_reason(); reason && !backend.access->unreadable_logged.exchange(true))
      logging::warn(kTarget, "Unreadable settings file {} ({}); using defaults", backend.store->path().string(),
                    *reason);
    out.settings = with_stored_keys(backend, get_default_settings());
    out.write = out.save_now = out.rebuilt = true;
  } else {
    bool had_plain = false;
    Json opened = backend.vault->open(*stored, &had_plain);
    // A key in clear must leave the file now, not at some later save.
    if (had_plain) out.write = out.save_now = true;
    const StoredKeys keys(opened);
    auto decoded = AppSettings::deserialize(std::move(opened));
    if (decoded) {
      out.settings = std::move(*decoded);
    } else {
      out.write = out.rebuilt = true;
      opened = backend.vault->open(*stored, &had_plain);  // decoding used it up
      logging::warn(kTarget, "Failed to parse stored settings ({}); salvaging valid fields", decoded.error());
      if (!opened.is_object()) {
        logging::warn(kTarget, "Stored settings are not a JSON object; falling back to defaults");
        out.settings = with_stored_keys(backend, get_default_settings());
      } else {
        out.settings = with_stored_keys(backend, salvage(opened));
      }
    }
    out.write |= apply_settings_migrations(out.settings, keys);
    out.write |= add_missing_bindings(out.settings);
  }
  if (ensure_post_process_defaults(out.settings)) out.write = out.save_now = true;
  return out;
}

}  // namespace

Result<std::filesystem::path> settings_store_path(platform::Shell& app) {
  auto dir = app_dirs::resolve_app_data_dir(app);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail(ec.message() + ": " + dir->string());
  return *dir / kSettingsFileName;
}

namespace {

AppSettings load_with(platform::Shell& app, bool with_keys) {
  auto backend = open_backend(app, with_keys);
  // An automatic save that failed since the last load is told here.
  if (auto failed = backend.store->last_write_error()) report_unkept(app, *failed);
  for (int attempt = 0;; ++attempt) {
    auto stored = backend.store->get(kSettingsKey);
    auto loaded = load_from(backend, stored);
    if (!loaded.write || settings_access(app)->read_only) return std::move(loaded.settings);
    // The next load with the keys writes this record.
    if (!with_keys && static_cast<const KeylessVault&>(*backend.vault).held()) return std::move(loaded.settings);
    std::lock_guard lock(write_mutex());
    // Another writer came between our read and now: start again from its record rather
    // than undo its change.
    if (attempt < 3 && backend.store->get(kSettingsKey) != stored) continue;
    if (auto r = write(backend, loaded.settings, !loaded.rebuilt); !r) {
      report_unkept(app, r.error());
      logging::warn(kTarget, "Failed to save settings to disk: {}", r.error());
    } else if (loaded.save_now) {
      // The record is in the store either way; a later save writes it.
      if (auto saved = backend.store->save(); !saved) report_unkept(app, saved.error());
    }
    return std::move(loaded.settings);
  }
}

}  // namespace

AppSettings load_settings(platform::Shell& app) { return load_with(app, true); }

AppSettings load_settings_without_keys(platform::Shell& app) { return load_with(app, false); }

AppSettings load_settings_logged(platform::Shell& app) {
  auto settings = load_settings(app);
  logging::debug(kTarget, "Loaded settings: {}", settings.debug_text());
  return settings;
}

Result<void> save_settings(platform::Shell& app, AppSettings settings) {
  // Refused before anything is stored: the record stays as it was.
  if (auto checked = check_setting_texts(settings.serialize()); !checked) return checked;
  auto backend = open_backend(app);
  std::lock_guard lock(write_mutex());
  // A save that fails changes nothing: the record and the credential entries go back to
  // what they were, so later loads and the next successful save do not carry the change.
  const std::optional<Json> previous = backend.store->get(kSettingsKey);
  std::optional<Json> previous_plain;
  if (previous) {
    bool had_plain = false;
    previous_plain = backend.vault->open(*previous, &had_plain);
  }
  auto result = write(backend, settings);
  if (result) {
    result = backend.store->save();
    if (!result && previous) {
      if (!backend.vault->seal(*previous_plain))
        logging::warn(kTarget, "Failed to restore the stored keys after a failed save");
      backend.store->set(kSettingsKey, *previous);
    }
  }
  if (result) return {};
  report_unkept(app, result.error());
  logging::warn(kTarget, "Failed to save settings to disk: {}", result.error());
  return fail("Failed to save settings to disk: " + result.error());
}

Result<void> update_settings(platform::Shell& app, const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(write_mutex());
  auto settings = load_settings(app);
  change(settings);
  return save_settings(app, std::move(settings));
}

Result<void> update_settings_checked(platform::Shell& app,
                                     const std::function<Result<void>(AppSettings&)>& change) {
  std::lock_guard lock(write_mutex());
  auto settings = load_settings(app);
  if (auto changed = change(settings); !changed) return changed;
  return save_settings(app, std::move(settings));
}

std::optional<std::string> settings_storage_problem(platform::Shell& app) {
  auto problem = storage_problem(app);
  std::lock_guard lock(problem->mutex);
  return problem->message;
}

void read_settings_only(platform::Shell& app) { settings_access(app)->read_only = true; }

std::optional<KeptAsideSettings> take_kept_aside_settings(platform::Shell& app) {
  auto backend = open_backend(app, false);
  auto aside = backend.store->kept_aside();
  if (!aside || settings_access(app)->kept_aside_told.exchange(true)) return std::nullopt;
  return KeptAsideSettings{*aside, backend.store->kept_aside_reason().value_or("")};
}

void flush_settings() {
  if (auto flushed = platform::flush_stores(); !flushed)
    logging::warn(kTarget, "Failed to save settings to disk: {}", flushed.error());
}

}  // namespace murvelle::settings
