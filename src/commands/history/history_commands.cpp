/*
 * Turns history requests into HistoryManager calls and packs each outcome as JSON: a page, a path,
 * or null where there is nothing to report. Failures travel as text, and each step returns on the
 * first one, so later steps can rely on what came before. The two retention commands save the
 * setting first and clean up old entries afterwards. A retry reads the stored recording,
 * transcribes it, optionally post-processes the text, and writes to the entry only at the end.
 */
#include "commands/history/history_commands.hpp"

#include <exception>

#include <fmt/format.h>

#include "audio_toolkit/audio/wav.hpp"
#include "settings/enums.hpp"
#include "settings/settings_store.hpp"
#include "utils/text.hpp"

namespace murvelle::commands::history_commands {
namespace {

// Gives a success without a value the JSON form null, and passes the failure text on unchanged.
Reply null_or(const Result<void>& r) {
  if (!r) return fail(r.error());
  return nlohmann::ordered_json(nullptr);
}

// Recordings are integer PCM of 8 or 16 bits; anything else is not one of ours.
Result<std::vector<float>> read_recording(const std::filesystem::path& path) {
  // The format is probed before any samples are read, so an unsupported recording is refused
  // early. A 24-bit integer file, for example, gives "unsupported sample format: 24-bit integer".
  auto format = audio_toolkit::probe_wav(path);
  if (!format) return fail(format.error());
  if (format->is_float || (format->bits != 8 && format->bits != 16))
    return fail(fmt::format("unsupported sample format: {}-bit {}", format->bits,
                            format->is_float ? "float" : "integer"));
  return audio_toolkit::read_wav_samples(path);
}

}  // namespace

Reply get_history_entries(HistoryManager& history, std::optional<int64_t> cursor, std::optional<uint64_t> limit) {
  auto page = history.get_history_entries(cursor, limit);
  if (!page) return fail(page.error());
  return history::to_json(*page);
}

Reply toggle_history_entry_saved(HistoryManager& history, int64_t id) {
  return null_or(history.toggle_saved_status(id));
}

Reply get_audio_file_path(const HistoryManager& history, const std::string& file_name) {
  auto path = history.audio_file_path(file_name);
  if (!path) return fail(path.error());
  // A path on Linux may hold arbitrary bytes, while JSON text must be UTF-8 and serializing
  // anything else throws. Such a path becomes a failure here instead.
  const std::string text = path->string();
  if (!utils::is_valid_utf8(text)) return fail("Invalid file path");
  return nlohmann::ordered_json(text);
}

Reply delete_history_entry(HistoryManager& history, int64_t id) { return null_or(history.delete_entry(id)); }

Reply update_history_limit(platform::Shell& app, HistoryManager& history, uint64_t limit) {
  // A limit that could not be saved is not applied either.
  if (auto saved = settings::update_settings(app, [limit](settings::AppSettings& s) { s.history_limit = limit; });
      !saved)
    return fail(saved.error());
  // Runs only after the save. If the cleanup itself fails, its text is the reply but the new limit
  // stays stored.
  return null_or(history.cleanup_old_entries());
}

Reply update_recording_retention_period(platform::Shell& app, HistoryManager& history, const std::string& period) {
  using settings::RecordingRetentionPeriod;
  const auto& names = settings::EnumNames<RecordingRetentionPeriod>::stored;
  std::optional<RecordingRetentionPeriod> chosen;
  // The position of a stored name is the enumerator's value: a match at index 2 gives the
  // enumerator with value 2. The names must therefore stay in enum order.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == period) chosen = static_cast<RecordingRetentionPeriod>(i);
  if (!chosen) return fail("Invalid retention period: " + period);
  if (auto saved =
          settings::update_settings(app, [&](settings::AppSettings& s) { s.recording_retention_period = *chosen; });
      !saved)
    return fail(saved.error());
  return null_or(history.cleanup_old_entries());
}

PostProcessed pass_through(const std::string& text, bool) { return {text, std::nullopt, std::nullopt}; }

Reply retry_history_entry_transcription(HistoryManager& history, const Transcriber& transcriber,
                                        const PostProcess& post_process, int64_t id) {
  auto found = history.get_entry_by_id(id);
  if (!found) return fail(found.error());
  // There are two layers to unwrap: the outer result says whether the lookup worked, the inner
  // optional whether the entry exists.
  if (!*found) return fail(fmt::format("History entry {} not found", id));
  const history::HistoryEntry& entry = **found;
  auto path = history.audio_file_path(entry.file_name);
  if (!path) return fail("Failed to load audio: " + path.error());
  auto samples = read_recording(*path);
  if (!samples) return fail("Failed to load audio: " + samples.error());
  if (samples->empty()) return fail("Recording has no audio samples");
  // This hook is optional and skipped when empty. It comes before transcribe, which has no such
  // check.
  if (transcriber.initiate_model_load) transcriber.initiate_model_load();
  // A starting value is needed because the result is declared outside the try block. It never
  // reaches the caller: transcribe overwrites it, or an exception returns first.
  Result<std::string> text = fail("no transcription service");
  try {
    text = transcriber.transcribe(std::move(*samples));
  } catch (const std::exception& e) {
    return fail(std::string("Transcription task panicked: ") + e.what());
  } catch (...) {
    return fail("Transcription task panicked: unknown panic");
  }
  if (!text) return fail(text.error());
  // Returning here leaves the entry's earlier texts in place.
  if (text->empty()) return fail("Recording contains no speech");
  const PostProcessed processed = post_process ? post_process(*text, entry.post_process_requested)
                                               : pass_through(*text, entry.post_process_requested);
  auto updated =
      history.update_transcription(id, *text, processed.post_processed_text, processed.post_process_prompt);
  if (!updated) return fail(updated.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace murvelle::commands::history_commands
