#pragma once
// "stream-text-event": the whole text of a live run so far, emitted under the name the
// typed-event registry holds for it. One home for every sender (live cloud sessions and the
// local live preview).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

inline constexpr std::chrono::milliseconds kTextEventInterval{50};

// At most one text event per interval: the page shows only the latest text, and a service
// that floods frames must not flood the page. A text offered inside the interval is held,
// and only the newest held one goes out, when it is due or at the flush.
class TextPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TextPacer(TextCallback callback, std::chrono::milliseconds interval = kTextEventInterval)
      : callback_(std::move(callback)), interval_(interval) {}
  void offer(const std::string& committed, const std::string& tentative);
  // When the held text is due; Clock::time_point::max() when none is held.
  Clock::time_point due() const;
  // Sends the held text, if any.
  void flush();

 private:
  void send(const std::string& committed, const std::string& tentative);

  TextCallback callback_;
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_sent_;
  std::optional<std::pair<std::string, std::string>> held_;
};

}  // namespace murvelle::live_transcription
