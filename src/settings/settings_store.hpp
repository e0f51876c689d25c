#pragma once
// Loading and saving the settings record. Nothing caches it: every user loads the whole
// record when it needs a setting and saves the whole record when it changes one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "settings/app_settings.hpp"
#include "utils/result.hpp"

namespace murvelle::settings {

inline constexpr const char* kSettingsFileName = "settings_store.json";
inline constexpr const char* kSettingsKey = "settings";

// The settings file of this run: in the portable Data folder, else in the per-user
// application data folder (created when missing).
Result<std::filesystem::path> settings_store_path(platform::Shell& app);

// The stored settings, repaired and migrated; defaults when nothing usable is stored.
// Never fails: a store that cannot be opened ends the process ("Failed to initialize
// store", exit code 101). A repaired record is written back; plain loads take no lock.
AppSettings load_settings(platform::Shell& app);
// load_settings for users that read no API key: the keys come back empty and the desktop's
// credential store is not reached. A record holding keys is not written back here.
AppSettings load_settings_without_keys(platform::Shell& app);
// load_settings, then the record's diagnostic text at debug level.
AppSettings load_settings_logged(platform::Shell& app);

// Writes the whole record and saves the file at once. A failure is logged as "Failed to
// save settings to disk: {}" and returned, and changes nothing: the store (and the stored
// keys) keep the record they held before.
Result<void> save_settings(platform::Shell& app, AppSettings settings);

// Load, change, save under one process-wide lock, so two writers that change different
// fields both keep their change.
Result<void> update_settings(platform::Shell& app, const std::function<void(AppSettings&)>& change);
// update_settings for a change that may refuse: its failure is returned and nothing is saved.
Result<void> update_settings_checked(platform::Shell& app,
                                     const std::function<Result<void>(AppSettings&)>& change);

// Why the settings of this run cannot be kept: the first failed write, whether a save, a
// loader's write-back or the automatic save. The first one is logged as an error and told
// on standard error, once per application; a window can show this text.
std::optional<std::string> settings_storage_problem(platform::Shell& app);

// Writes a settings change still waiting for the automatic save and ends that save, so
// nothing writes into the data folder afterwards; for the end of the process.
void flush_settings();

// For runs that only look (listings), before the first load: the settings file is read and
// never written, and an unusable one is left where it is for the next start to keep aside
// and tell; the loads return what they make of it, defaults included.
void read_settings_only(platform::Shell& app);

// The settings file that could not be used and was kept aside when this run opened it,
// and why: handed out once per application, so that the window tells it once.
struct KeptAsideSettings {
  std::filesystem::path file;
  std::string reason;
};
std::optional<KeptAsideSettings> take_kept_aside_settings(platform::Shell& app);

}  // namespace murvelle::settings
