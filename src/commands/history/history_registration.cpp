// The history commands on the dispatcher, by manifest name and argument key.
#include <utility>
#include <vector>

#include "actions/post_process.hpp"
#include "commands/history/history_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace murvelle::commands {
namespace {

namespace hc = history_commands;
using history::HistoryManager;
using ipc::Args;
using platform::Shell;
using Window = const std::string&;

// The dispatcher has checked that the manager is registered before the handler runs.
HistoryManager& history_of(Shell& app) { return *app.try_state<HistoryManager>(); }

}  // namespace

// Each handler only unpacks arguments and forwards them, so checks on the values belong in the
// commands themselves.
Result<void> register_history_commands(ipc::Dispatcher& d) {
  // The handlers dereference the history manager without a null check and depend on this
  // declaration.
  d.add_state<HistoryManager>("historyManager");
  std::vector<std::pair<std::string_view, ipc::Handler>> table{
      {"get_history_entries",
       [](Shell& app, Window, const Args& x) {
         // Both values are read as optional and handed on that way, so the manager decides what a
         // missing cursor or limit means.
         return hc::get_history_entries(history_of(app), x.get_optional<int64_t>("cursor"),
                                        x.get_optional<uint64_t>("limit"));
       }},
      {"toggle_history_entry_saved",
       [](Shell& app, Window, const Args& x) {
         return hc::toggle_history_entry_saved(history_of(app), x.get<int64_t>("id"));
       }},
      {"get_audio_file_path",
       [](Shell& app, Window, const Args& x) { return hc::get_audio_file_path(history_of(app), x.text("fileName")); }},
      {"delete_history_entry",
       [](Shell& app, Window, const Args& x) { return hc::delete_history_entry(history_of(app), x.get<int64_t>("id")); }},
      {"update_history_limit",
       [](Shell& app, Window, const Args& x) {
         return hc::update_history_limit(app, history_of(app), x.get<uint64_t>("limit"));
       }},
      {"update_recording_retention_period",
       [](Shell& app, Window, const Args& x) {
         // Passed on as plain text; the command compares it with the stored names and refuses
         // others.
         return hc::update_recording_retention_period(app, history_of(app), x.text("period"));
       }},
      {"retry_history_entry_transcription",
       [](Shell& app, Window, const Args& x) -> hc::Reply {
         // This manager is not declared with add_state above, so its presence is checked here.
         // Only the retry needs it, and the other history commands work without it.
         auto manager = app.try_state<transcription::TranscriptionManager>();
         if (!manager) return fail("The transcription manager is not available");
         // Both callables hold their own copy of the manager handle, the one just checked, so
         // neither has to look it up again.
         hc::Transcriber transcriber{[manager] { manager->initiate_model_load(); },
                                     [manager](std::vector<float> samples) {
                                       return manager->transcribe(std::move(samples));
                                     }};
         // The dictation flow's own post-processing, so a retried entry keeps its rewrite.
         hc::PostProcess post_process = [&app](const std::string& text, bool requested) {
           // The app is captured by reference, which is valid because the retry calls this before
           // it returns and does not keep it.
           auto done = actions::postprocess_transcription(app, text, requested);
           return hc::PostProcessed{std::move(done.final_text), std::move(done.post_processed_text),
                                    std::move(done.post_process_prompt)};
         };
         // Transcriber and post-processing are local objects passed by reference; the whole retry
         // finishes within this call.
         return hc::retry_history_entry_transcription(history_of(app), transcriber, post_process,
                                                      x.get<int64_t>("id"));
       }},
  };
  // Stops at the first command that cannot be added and returns that failure. Earlier ones are not
  // taken back: if "delete_history_entry" fails, the three before it have already been added.
  for (auto& [name, handler] : table)
    if (auto added = d.add(name, std::move(handler)); !added) return added;
  return {};
}

}  // namespace murvelle::commands
