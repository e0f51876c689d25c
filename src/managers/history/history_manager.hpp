#pragma once
// The transcription history: history.db beside the recordings folder. The manager keeps only
// its two paths; every operation opens a connection of its own and closes it on every path,
// so the dictation task, the commands and the tray can use it from any thread at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "managers/history/history_row.hpp"
#include "managers/history/sqlite.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::history {

inline constexpr std::string_view kLogTarget = "murvelle_lib::managers::history";
inline constexpr const char* kHistoryEvent = "history-update-payload";
// Where an earlier release's migration tool recorded the steps it applied.
inline constexpr const char* kOldTrackerTable = "_sqlx_migrations";
inline constexpr int kLatestVersion = 5;
inline constexpr uint64_t kMaxPageSize = 100;

// The statements that bring an empty database to each version, in order.
const std::vector<std::string>& history_migrations();

// The local date and time of a UTC instant, "March  5, 2025 -  9:07AM", from the time zone
// in TZ (or the system's); "Recording {seconds}" for an instant that is no calendar date.
std::string format_recording_title(int64_t timestamp);

// A recording's name is one plain path component: not empty, not "." or "..", and free of
// "/", "\\", ":" and NUL. Anything else never becomes a path.
bool is_plain_file_name(std::string_view name);

struct HistoryUpdatePayload {
  std::string action;  // "added", "updated", "deleted", "toggled"
  std::optional<HistoryEntry> entry;
  int64_t id = 0;

  static HistoryUpdatePayload added(HistoryEntry e) { return {"added", std::move(e), 0}; }
  static HistoryUpdatePayload updated(HistoryEntry e) { return {"updated", std::move(e), 0}; }
  static HistoryUpdatePayload deleted(int64_t id) { return {"deleted", std::nullopt, id}; }
  static HistoryUpdatePayload toggled(int64_t id) { return {"toggled", std::nullopt, id}; }
};
nlohmann::ordered_json to_json(const HistoryUpdatePayload& payload);
// Broadcasts the typed event; fails when start-up has not mounted it.
Result<void> emit_history_update(platform::Shell& app, const HistoryUpdatePayload& payload);

struct PaginatedHistory {
  std::vector<HistoryEntry> entries;
  bool has_more = false;
};
nlohmann::ordered_json to_json(const PaginatedHistory& page);

struct ManagerOptions {
  // Whole UTC seconds now; the system clock when empty.
  std::function<int64_t()> now;
};

class HistoryManager {
 public:
  // Creates the recordings folder and the database when missing and migrates the schema to
  // the latest version; a database it does not understand is refused untouched.
  static Result<std::shared_ptr<HistoryManager>> create(const platform::AppHandle& app,
                                                        ManagerOptions options = {});

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  Result<sqlite::Connection> open_connection() const;

  // Inserts a dictation's row, applies the retention rule and announces the entry (and any
  // entry the rule removed). A failing clean-up is logged; the saved entry is returned.
  Result<HistoryEntry> save_transcription(const std::string& file_name, const std::string& text,
                                          bool post_process_requested,
                                          const std::optional<std::string>& post_processed_text,
                                          const std::optional<std::string>& post_process_prompt);

  // A transcribed file's row: no recording, source "file", the prompt's presence as the
  // request flag. Announced as added; the retention rule is left to the next dictation.
  Result<HistoryEntry> save_file_transcription(const std::string& text,
                                               const std::optional<std::string>& post_processed_text,
                                               const std::optional<std::string>& post_process_prompt);
  // Every file row, newest first; "Failed to get file transcription entries: {}" otherwise.
  Result<std::vector<HistoryEntry>> get_file_transcription_entries();

  // Applies the stored retention rule; each removed entry is announced as deleted.
  Result<void> cleanup_old_entries();
  // Deletes the rows in one transaction, then their recordings; returns the files removed.
  Result<size_t> delete_entry_with_file(const std::vector<std::pair<int64_t, std::string>>& entries);

  // Newest first by id, dictations only; the cursor is an exclusive id bound. No limit: all.
  Result<PaginatedHistory> get_history_entries(std::optional<int64_t> cursor, std::optional<uint64_t> limit);
  Result<void> toggle_saved_status(int64_t id);
  // The row first, then its recording, so a failed row delete keeps the audio.
  Result<void> delete_entry(int64_t id);
  Result<std::optional<HistoryEntry>> get_entry_by_id(int64_t id);
  Result<HistoryEntry> update_transcription(int64_t id, const std::string& text,
                                            const std::optional<std::string>& post_processed_text,
                                            const std::optional<std::string>& post_process_prompt);
  // recordings_dir joined with a plain name; "Invalid file path" otherwise.
  Result<std::filesystem::path> audio_file_path(std::string_view file_name) const;

 private:
  struct Removed {
    size_t files = 0;
    std::vector<int64_t> ids;
  };
  HistoryManager(std::weak_ptr<platform::Shell> app, std::filesystem::path recordings,
                 std::filesystem::path db, ManagerOptions options);
  Result<void> init_database();
  Result<Removed> cleanup(int64_t now);
  Result<Removed> delete_rows_then_files(const std::vector<std::pair<int64_t, std::string>>& entries);
  void announce(const HistoryUpdatePayload& payload) const;
  // Writes the entry's row and sets its id.
  Result<void> insert_entry(HistoryEntry& entry) const;
  int64_t now() const;

  std::weak_ptr<platform::Shell> app_;
  std::filesystem::path recordings_dir_;
  std::filesystem::path db_path_;
  ManagerOptions options_;
};

}  // namespace murvelle::history
