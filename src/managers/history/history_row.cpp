/*
 * Turns a statement's current row into an owned HistoryEntry by reading its columns by name; the
 * first required column that fails ends the mapping with that column's error, so no half-filled
 * entry is returned.
 */
#include "managers/history/history_row.hpp"

namespace murvelle::history {

Result<HistoryEntry> map_history_row(const sqlite::Row& row) {
  HistoryEntry e;
  auto id = row.integer("id");
  if (!id) return fail(id.error());
  auto file_name = row.text("file_name");
  if (!file_name) return fail(file_name.error());
  auto timestamp = row.integer("timestamp");
  if (!timestamp) return fail(timestamp.error());
  auto saved = row.integer("saved");
  if (!saved) return fail(saved.error());
  auto title = row.text("title");
  if (!title) return fail(title.error());
  auto text = row.text("transcription_text");
  if (!text) return fail(text.error());
  auto processed = row.optional_text("post_processed_text");
  if (!processed) return fail(processed.error());
  auto prompt = row.optional_text("post_process_prompt");
  if (!prompt) return fail(prompt.error());
  auto requested = row.integer("post_process_requested");
  if (!requested) return fail(requested.error());
  // Left unchecked here on purpose of the fallback below: a missing column, NULL, a wrong type or
  // bad UTF-8 all end as kSourceMicrophone instead of failing the row.
  auto source = row.text("source");

  e.id = *id;
  e.file_name = std::move(*file_name);
  e.timestamp = *timestamp;
  // Any nonzero integer counts as true, so a stored 2 reads as saved just like 1.
  e.saved = *saved != 0;
  e.title = std::move(*title);
  e.transcription_text = std::move(*text);
  e.post_processed_text = std::move(*processed);
  e.post_process_prompt = std::move(*prompt);
  e.source = source ? std::move(*source) : std::string(kSourceMicrophone);
  e.post_process_requested = *requested != 0;
  return e;
}

}  // namespace murvelle::history
