#pragma once
// A running live cloud session as the dictation flow sees it: started beside a recording,
// parked in the one application-wide slot, taken out at the stop and finalized by the
// transcription task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <mutex>
#include <string>

#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::live_transcription {

// The committed text at the end of a session. `ended_early` marks a session the service or
// the connection ended before the stop, or that failed (a logged websocket error) at any
// time: the caller treats its text as partial.
struct LiveFinal {
  std::string text;
  bool ended_early = false;
};

class ActiveLiveSession {
 public:
  virtual ~ActiveLiveSession() = default;
  // Closes the audio input, sends the provider's closing messages and waits for the final
  // text, at most `timeout`. Called once, from the transcription task.
  virtual Result<LiveFinal> finalize(std::chrono::milliseconds timeout) = 0;
};

// At most one session, behind its mutex. The stop empties it.
class LiveSessionSlot {
 public:
  // Replaces (and drops) a session left there.
  void put(std::unique_ptr<ActiveLiveSession> session);
  std::unique_ptr<ActiveLiveSession> take();
  // Takes the session out only when it is `which` (a start that lost its dictation).
  std::unique_ptr<ActiveLiveSession> take_if(const ActiveLiveSession* which);
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<ActiveLiveSession> session_;
};

struct LiveStartRequest {
  std::string provider_type;  // the config's provider as stored ("deepgram", "gemini_live", ...)
  std::string api_key;
  std::string endpoint;
  std::string model;
  std::string selected_language;
  // The recording's `cancel_generation` at its start: a session that comes up after that
  // dictation was cancelled or stopped is closed, never stored.
  uint64_t cancel_generation = 0;
  uint64_t recording_generation = 0;
};

// The model a live session of this provider uses; nothing for a provider that cannot stream.
std::optional<std::string> live_model(const std::string& provider_type, const std::string& model);

// What the start needs of the recorder, apart so that it can be driven without one.
struct LiveStartHooks {
  // Installs (or, with null, removes) the recorder's live-audio sink.
  std::function<void(std::shared_ptr<const std::function<void(std::span<const float>)>>)> install_sink;
  // True while the dictation that asked for the session is still recording.
  std::function<bool()> still_current;
};

// Starts the provider's session on the task runtime and returns at once. Once the session
// is up it installs the recorder's live-audio sink through `hooks` and puts the session into
// `slot`; a failure is logged "Failed to start live session: {}".
void spawn_live_session_task(platform::AppHandle app, LiveStartRequest request, LiveStartHooks hooks,
                             std::shared_ptr<LiveSessionSlot> slot);

struct LiveStartOptions {
  // Connect plus (Gemini Live) the set-up answer; a start that takes longer is given up.
  std::chrono::milliseconds timeout{10'000};
  // Replaces "wss://<service host>" of the streaming services (loopback tests).
  std::optional<std::string> streaming_base;
};

// The start task's body, on the calling thread. A session that comes up after its dictation
// ended is closed, never stored.
void start_live_session(platform::AppHandle app, const LiveStartRequest& request, LiveStartHooks hooks,
                        std::shared_ptr<LiveSessionSlot> slot, LiveStartOptions options = {},
                        std::stop_token stop = {});

}  // namespace murvelle::live_transcription
