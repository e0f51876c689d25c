#pragma once
// The transcription history: history.db beside the recordings folder. The manager keeps its
// two paths and the dictations whose rows could not be written yet; every operation opens a
// connection of its own and closes it on every path, so the dictation task, the commands and
// the tray can use it from any thread at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
// Told once when a dictation's row cannot be written, with the database's reason.
inline constexpr const char* kHistorySaveErrorEvent = "history-save-error";

// A dictation kept in memory because its row could not be written has an id below zero,
// which the database never gives.
inline bool is_unwritten_id(int64_t id) { return id < 0; }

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

// A dictation's entry and, when its row could not be written, why: it is then kept in
// memory (an unwritten id) until a later write succeeds.
struct KeptTranscription {
  HistoryEntry entry;
  std::optional<std::string> write_error;
};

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
  // entry the rule removed). A failing clean-up is logged; the saved entry is returned. The
  // entries kept in memory are written first; while they cannot be, neither is this one.
  Result<HistoryEntry> save_transcription(const std::string& file_name, const std::string& text,
                                          bool post_process_requested,
                                          const std::optional<std::string>& post_processed_text,
                                          const std::optional<std::string>& post_process_prompt);

  // save_transcription, and when the row cannot be written, the entry kept in memory under
  // an unwritten id: listed, edited and deleted as rows are, written before the next row
  // that can be, and lost only when the program ends. Its announcement and a notice (once
  // until a row is written again) tell the pages.
  KeptTranscription save_or_keep_transcription(const std::string& file_name, const std::string& text,
                                               bool post_process_requested,
                                               const std::optional<std::string>& post_processed_text,
                                               const std::optional<std::string>& post_process_prompt);
  // The recordings in the folder now that are named as dictations name them, for
  // list_unlisted_recordings: taken before this run can reserve a name of its own.
  std::vector<std::string> recording_files() const;
  // Gives each of these recordings that no row names a row as a failed transcription's (no
  // text), so the History lists it with its retry. A run that ended between a recording and
  // its row leaves such files. Returns the rows written; empty files hold no recording.
  Result<std::vector<HistoryEntry>> list_unlisted_recordings(const std::vector<std::string>& names);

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
  // The entries kept in memory come first (they are newer than every row), newest first by
  // their falling ids; the first page tries to write them before it is read.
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
  // Writes a dictation's row, applies the retention rule and announces it.
  Result<void> save_dictation(HistoryEntry& entry);
  // Writes the entry's row and sets its id.
  Result<void> insert_entry(HistoryEntry& entry) const;
  // Writes the kept entries first, so rows keep the order of their dictations; fails when any
  // of them or the entry itself cannot be written.
  Result<void> insert_after_unwritten(HistoryEntry& entry);
  // Writes the entries kept in memory, oldest first; each is announced deleted under its old
  // id and added under its row's. Stops at the first that fails.
  Result<void> write_unwritten_locked();
  HistoryEntry* find_unwritten_locked(int64_t id);
  Result<PaginatedHistory> read_rows(std::optional<int64_t> cursor, std::optional<uint64_t> limit);
  int64_t now() const;

  std::weak_ptr<platform::Shell> app_;
  std::filesystem::path recordings_dir_;
  std::filesystem::path db_path_;
  ManagerOptions options_;
  std::mutex unwritten_mutex_;
  std::vector<HistoryEntry> unwritten_;  // oldest first
  int64_t next_unwritten_id_ = -1;
  // Whether the notice went out since the last row that could be written.
  bool unwritten_told_ = false;
};

}  // namespace murvelle::history
