#pragma once
// A live session with one of the streaming services: audio out as it comes, tentative and
// final transcripts in, the committed text (finals joined) handed over once at the end.
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "live_transcription/live_session.hpp"
#include "live_transcription/providers.hpp"
#include "live_transcription/session_inbox.hpp"
#include "live_transcription/stream_text.hpp"
#include "platform/task_runtime.hpp"

namespace murvelle::live_transcription {

inline constexpr const char* kLogTarget = "murvelle_lib::live_transcription";
// Open plus (for Gemini Live) the set-up answer: a start that takes longer is given up.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kFinalizeTimeout{30'000};
// How long a session closed by us waits for the service's answer to its close frame.
inline constexpr std::chrono::milliseconds kCloseWait{2'000};

// The text shared between a session task and its handle.
struct SharedText {
  std::mutex mutex;
  std::string text;
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
  void set(const std::string& value) {
    std::lock_guard lock(mutex);
    text = value;
  }
};

// Appends a final to the committed text: one space between them unless either side is
// white space already (Unicode White_Space) or the service joins without spaces.
void append_final(std::string& committed, std::string_view text, bool no_space_join);

// The redacted form for logs: key and token values hidden, the rest of the query kept.
std::string redact_url(std::string_view url);

// Starts the WebSocket closing handshake and reads on until the service answers (or goes,
// or `limit` passes), ignoring what else it sends.
void close_connection(platform::ws::Connection& connection, SessionInbox& inbox, std::chrono::milliseconds limit = kCloseWait);

struct ConnectOptions {
  std::chrono::milliseconds timeout = kConnectTimeout;
  std::stop_token stop;  // a stop during the open abandons it
};

class StreamingSession final : public ActiveLiveSession {
 public:
  struct Parts;
  explicit StreamingSession(std::unique_ptr<Parts> parts);
  ~StreamingSession() override;

  // Drops the handle's sender (the audio ends once the sink is gone too) and waits for the
  // committed text; on time-out the session is given up and the text so far returned.
  Result<LiveFinal> finalize(std::chrono::milliseconds timeout) override;
  // A clone of the audio sender, for the recorder's sink.
  std::shared_ptr<const AudioSender> audio_sender() const;
  LlmProviderType provider_type() const;

 private:
  std::unique_ptr<Parts> parts_;
};

// Connects, sends the provider's set-up frame if any, and starts the session task on
// `runtime`. Errors: "bad websocket URL: ...", "URL has no scheme: ...", "URL has no host:
// ...", "bad websocket request: ...", "[P] websocket connect failed: ...", "[P] failed to
// send setup: ...".
Result<std::unique_ptr<StreamingSession>> connect_session(platform::TaskRuntime& runtime, TextCallback on_text,
                                                          std::unique_ptr<StreamingProvider> provider,
                                                          ConnectOptions options = {});

}  // namespace murvelle::live_transcription
