#pragma once
// The history commands of the web interface. Each takes the manager and its decoded
// arguments and returns the reply value or the failure text; none throws.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "managers/history/history_manager.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::commands::history_commands {

using Reply = Result<nlohmann::ordered_json>;
using history::HistoryManager;

Reply get_history_entries(HistoryManager& history, std::optional<int64_t> cursor, std::optional<uint64_t> limit);
Reply toggle_history_entry_saved(HistoryManager& history, int64_t id);
Reply get_audio_file_path(const HistoryManager& history, const std::string& file_name);
Reply delete_history_entry(HistoryManager& history, int64_t id);
// Stores the limit, then applies the rule in force; a save that fails is the reply and
// nothing is removed.
Reply update_history_limit(platform::Shell& app, HistoryManager& history, uint64_t limit);
// Exact stored names only; anything else changes nothing.
Reply update_recording_retention_period(platform::Shell& app, HistoryManager& history, const std::string& period);

// What a retry needs of the transcription service.
struct Transcriber {
  std::function<void()> initiate_model_load;
  std::function<Result<std::string>(std::vector<float>)> transcribe;
};
// The texts a dictation's post-processing gives: what it delivers, and the rewrite and
// prompt it stores (none without a rewrite).
struct PostProcessed {
  std::string text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
};
using PostProcess = std::function<PostProcessed(const std::string& text, bool requested)>;
// The text unchanged, nothing stored beside it (for callers without post-processing).
PostProcessed pass_through(const std::string& text, bool requested);

// Transcribes the entry's recording again and replaces its three texts; nothing is written
// before the new text is known.
Reply retry_history_entry_transcription(HistoryManager& history, const Transcriber& transcriber,
                                        const PostProcess& post_process, int64_t id);

}  // namespace murvelle::commands::history_commands

namespace murvelle::ipc {
class Dispatcher;
}

namespace murvelle::commands {

Result<void> register_history_commands(ipc::Dispatcher& dispatcher);

}  // namespace murvelle::commands
