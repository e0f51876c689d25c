/*
 * Turns a history record into JSON, first as an object that keeps insertion order, then as compact
 * text dumped from that same object, so both forms share one key order.
 */
#include "records/history_entry.hpp"

namespace murvelle::history {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const HistoryEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["file_name"] = e.file_name;
  j["timestamp"] = e.timestamp;
  j["saved"] = e.saved;
  j["title"] = e.title;
  j["transcription_text"] = e.transcription_text;
  j["post_processed_text"] = optional_text(e.post_processed_text);
  j["post_process_prompt"] = optional_text(e.post_process_prompt);
  j["source"] = e.source;
  j["post_process_requested"] = e.post_process_requested;
  return j;
}

std::string to_json_text(const HistoryEntry& entry) {
  // Indent -1 keeps the text on one line. Without the replace handler, dump throws on a string
  // that is not valid UTF-8.
  return to_json(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace murvelle::history
