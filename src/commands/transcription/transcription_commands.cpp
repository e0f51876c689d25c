/*
 * Connects the transcription commands to the actions that cancel or transcribe and to the history
 * that lists file transcriptions, answering with JSON null, an array of entries or an error.
 */
#include "commands/transcription/transcription_commands.hpp"

#include <utility>
#include <vector>

#include "actions/cancel.hpp"
#include "actions/file_transcription.hpp"
#include "managers/history/history_manager.hpp"

namespace murvelle::commands {
namespace {

using ipc::Args;
using ipc::Json;
using platform::Shell;
using Window = const std::string&;

}  // namespace

Result<void> register_transcription_commands(ipc::Dispatcher& d) {
  std::vector<std::pair<std::string_view, ipc::Handler>> table{
      {"cancel_operation",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         // The action gets an owning pointer to the shell, which requires the shell itself to be
         // held by a shared_ptr; otherwise shared_from_this throws.
         actions::cancel_current_operation(app.shared_from_this());
         return Json(nullptr);
       }},
      {"transcribe_file",
       [](Shell& app, Window, const Args& x) -> Result<Json> {
         if (auto done = actions::transcribe_file(app.shared_from_this(), x.text("filePath")); !done)
           return fail(done.error());
         return Json(nullptr);
       }},
      {"get_file_transcription_entries",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         auto history = app.try_state<history::HistoryManager>();
         if (!history) return fail("Failed to get file transcription entries: the history is not available");
         auto rows = history->get_file_transcription_entries();
         if (!rows) return fail(rows.error());
         // Starts as an array so that a history without entries answers [] and not null.
         Json out = Json::array();
         for (const auto& e : *rows) out.push_back(history::to_json(e));
         return out;
       }},
  };
  // The first refused name ends the registration with its error.
  for (auto& [name, handler] : table)
    if (auto added = d.add(name, std::move(handler)); !added) return added;
  return {};
}

}  // namespace murvelle::commands
