#pragma once
// cancel_operation, transcribe_file and get_file_transcription_entries on the dispatcher.
#include "ipc/dispatcher.hpp"
#include "utils/result.hpp"

namespace murvelle::commands {

Result<void> register_transcription_commands(ipc::Dispatcher& dispatcher);

}  // namespace murvelle::commands
