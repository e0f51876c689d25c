#pragma once
// One row of the transcription history as the rest of the program and the web UI see it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "managers/history/sqlite.hpp"
#include "utils/result.hpp"

namespace murvelle::history {

inline constexpr const char* kSourceMicrophone = "microphone";
inline constexpr const char* kSourceFile = "file";

struct HistoryEntry {
  int64_t id = 0;
  std::string file_name;
  int64_t timestamp = 0;  // UTC seconds
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  std::string source = kSourceMicrophone;
  bool post_process_requested = false;

  bool operator==(const HistoryEntry&) const = default;
};

// The ten keys in the table's column order; absent texts are null.
nlohmann::ordered_json to_json(const HistoryEntry& entry);
// Compact text of to_json; text that is not UTF-8 is written with replacement characters.
std::string to_json_text(const HistoryEntry& entry);

// The one mapping from a result row that selects all ten columns (in any order). A missing
// column, another storage class or bad UTF-8 fails the row; an unreadable source is taken
// as a dictation's.
Result<HistoryEntry> map_history_row(const sqlite::Row& row);

}  // namespace murvelle::history
