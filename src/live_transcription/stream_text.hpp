#pragma once
// "stream-text-event": the whole text of a live run so far, emitted under the name the
// typed-event registry holds for it. One home for every sender (live cloud sessions and the
// local live preview).
#include <functional>
#include <memory>
#include <string>

#include "ipc/payloads.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::live_transcription {

using StreamTextEvent = ipc::StreamTextEvent;

// The shell's emit error, if any; an unmounted registry is a programming error (fatal).
Result<void> emit_stream_text_event(platform::Shell& app, const StreamTextEvent& event);
// The sessions' text callback: an emit error is dropped.
void emit_stream_text(platform::Shell& app, const std::string& committed, const std::string& tentative);

using TextCallback = std::function<void(const std::string& committed, const std::string& tentative)>;
TextCallback stream_text_callback(platform::AppHandle app);

}  // namespace murvelle::live_transcription
