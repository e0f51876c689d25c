/*
 * Sends the running text of a live session to the shell and limits how often that happens.
 * TextPacer has no timer of its own: its caller must wait until due() and then call flush().
 */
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

void TextPacer::offer(const std::string& committed, const std::string& tentative) {
  if (!callback_) return;
  // Once a text is held, later offers only replace it. With 50 ms, offers at 0, 10 and 30 ms send
  // the first at once and the third at the flush.
  if (!held_ && (!last_sent_ || Clock::now() - *last_sent_ >= interval_)) {
    send(committed, tentative);
    return;
  }
  held_.emplace(committed, tentative);
}

TextPacer::Clock::time_point TextPacer::due() const {
  // A text is held only after an earlier send, so last_sent_ has a value here.
  return held_ ? *last_sent_ + interval_ : Clock::time_point::max();
}

void TextPacer::flush() {
  if (!held_) return;
  auto [committed, tentative] = std::move(*held_);
  held_.reset();
  send(committed, tentative);
}

void TextPacer::send(const std::string& committed, const std::string& tentative) {
  last_sent_ = Clock::now();
  callback_(committed, tentative);
}

}  // namespace murvelle::live_transcription
