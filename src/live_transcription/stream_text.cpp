#include "live_transcription/stream_text.hpp"

#include "ipc/events.hpp"

namespace murvelle::live_transcription {

Result<void> emit_stream_text_event(platform::Shell& app, const StreamTextEvent& event) {
  return ipc::emit(app, event);
}

void emit_stream_text(platform::Shell& app, const std::string& committed, const std::string& tentative) {
  (void)emit_stream_text_event(app, StreamTextEvent{committed, tentative});
}

TextCallback stream_text_callback(platform::AppHandle app) {
  // Weak: the session keeping this sits in the shell's live-session slot.
  return [weak = std::weak_ptr<platform::Shell>(app)](const std::string& committed, const std::string& tentative) {
    if (auto shell = weak.lock()) emit_stream_text(*shell, committed, tentative);
  };
}

}  // namespace murvelle::live_transcription
