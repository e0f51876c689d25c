#pragma once
// One-time copy of Tovik's data (settings, history, models) into this program's data folder.
// Nothing is ever replaced in the new folder and nothing is changed in the old one.
#include <filesystem>
#include <optional>

#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::migration {

// The predecessor's folder name under the user's data home.
inline constexpr const char* kPredecessorIdentifier = "com.tovik.desktop";
inline constexpr const char* kMarkerName = ".migration_from_tovik_done";

// Where Tovik kept its data: the user's data home ($XDG_DATA_HOME, else ~/.local/share)
// joined with its identifier; nullopt when no data home is known.
std::optional<std::filesystem::path> predecessor_folder();

// From the set-up hook; logs every problem and never fails. Skipped in portable mode, where
// the program reads nothing from the folder the copy would fill.
void migrate_from_predecessor(platform::Shell& app);
// The steps, with the folders given.
void migrate_between(const std::optional<std::filesystem::path>& old_folder,
                     const std::filesystem::path& new_folder);
void migrate_history_from_old_app(const std::filesystem::path& old_db, const std::filesystem::path& new_db);
void migrate_models_from_old_app(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);
// Copies a tree into `target`, which must not exist yet; the first failure ends the copy.
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// Lets the pages read the real folders behind a linked `recordings` folder and linked entries
// of `models` in the per-user data folder (also in portable mode). Problems skip quietly.
void allow_linked_folders(platform::Shell& app);

}  // namespace murvelle::migration
