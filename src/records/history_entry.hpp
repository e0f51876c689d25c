#pragma once
// One row of the transcription history as the rest of the program and the web UI see it: a
// plain record, below the typed events that carry it and the history that stores it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>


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

}  // namespace murvelle::history
