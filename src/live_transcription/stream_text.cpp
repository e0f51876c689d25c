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
  return [app = std::move(app)](const std::string& committed, const std::string& tentative) {
    if (app) emit_stream_text(*app, committed, tentative);
  };
}

}  // namespace murvelle::live_transcription
