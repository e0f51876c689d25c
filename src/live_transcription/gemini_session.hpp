#pragma once
// A live session with Gemini Live: the dictation's audio streamed over one WebSocket, the
// service's transcription (native-audio models) or its verbatim text answer (other models)
// appended as it arrives and shown whole through "stream-text-event".
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "live_transcription/live_session.hpp"
#include "live_transcription/streaming_session.hpp"
#include "platform/task_runtime.hpp"
#include "platform/websocket.hpp"

namespace murvelle::gemini_live {

inline constexpr const char* kLogTarget = "murvelle_lib::gemini_live";
inline constexpr const char* kInstruction =
    "You are a speech-to-text transcription engine. Your ONLY job is to transcribe the user's spoken audio into "
    "text, word for word. Output ONLY the transcription. Do not add commentary, explanations, or formatting. Do "
    "not respond conversationally. Just transcribe exactly what you hear.";
inline constexpr const char* kEndMessage = R"({"realtimeInput":{"audioStreamEnd":true}})";

// The configured endpoint without its trailing "/", schemes and path: "host[:port]".
std::string endpoint_host(std::string_view endpoint);
// The service URL; the key is percent-encoded so that "&", "#", "%" or "+" stay in it.
std::string endpoint_url(std::string_view host, std::string_view api_key);
bool is_native_audio(std::string_view model);
std::string setup_message(std::string_view model);
std::string audio_message(std::span<const float> block);
// The text a server message carries for this kind of model; nothing when none.
std::optional<std::string> transcript_chunk(const platform::ws::Frame& frame, bool native_audio);
// The service's answer to the stream is complete.
bool turn_complete(const platform::ws::Frame& frame);

struct StartOptions {
  // Connect plus the set-up answer.
  std::chrono::milliseconds timeout = live_transcription::kConnectTimeout;
  std::stop_token stop;
};

class GeminiLiveSession final : public live_transcription::ActiveLiveSession {
 public:
  struct Parts;
  explicit GeminiLiveSession(std::unique_ptr<Parts> parts);
  ~GeminiLiveSession() override;
  // Ends the audio; the task sends audioStreamEnd after the queued blocks and reads the
  // service's last words until its turn completes, it closes, or `timeout` passes.
  Result<live_transcription::LiveFinal> finalize(std::chrono::milliseconds timeout) override;
  std::shared_ptr<const live_transcription::AudioSender> audio_sender() const;

 private:
  std::unique_ptr<Parts> parts_;
};

// Connects, sends the set-up, waits for its acknowledgement and starts the session task.
// Errors: "WebSocket connect failed: ...", "Failed to send setup: ...", "WebSocket closed
// before setup ack", "WebSocket error during setup: ...", "Gemini Live rejected setup: ...",
// "Gemini Live setup ack timed out".
Result<std::unique_ptr<GeminiLiveSession>> start_session(platform::TaskRuntime& runtime,
                                                         live_transcription::TextCallback on_text,
                                                         const std::string& api_key, const std::string& endpoint,
                                                         const std::string& model, StartOptions options = {});

}  // namespace murvelle::gemini_live
