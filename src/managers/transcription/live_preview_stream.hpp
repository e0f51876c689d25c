#pragma once
// The live preview of a dictation with a streaming speech-library model: one worker per
// dictation takes the engine out of the manager's slot, feeds it the recorder's blocks as a
// library stream, shows the partial text as "stream-text-event" and answers the finish
// with the final text. Whatever gets in the way leaves the preview empty, and the dictation
// is transcribed in batch instead.
//
// The worker thread is owned by LivePreviewStream and joined: by finish() once it has
// answered, by the next start() once it has ended, and by shutdown().
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio_toolkit/recorder/channel.hpp"
#include "live_transcription/stream_text.hpp"
#include "managers/audio/live_preview.hpp"
#include "managers/transcription/language.hpp"
#include "managers/transcription/model_directory.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::transcription {

class TranscriptionManager;

inline constexpr const char* kStreamTextEvent = "stream-text-event";
// How long finish() waits for the worker's answer.
inline constexpr std::chrono::milliseconds kFinishStreamLimit{30'000};

// The partial text of a running preview, exactly as the library gave it; sent through the
// one stream-text emitter.
using StreamTextEvent = live_transcription::StreamTextEvent;

// The worker's answer to a finish: the library's final text, unchanged.
struct StreamFinal {
  OutputLanguageEvidence evidence;
  std::string text;
  std::vector<std::string> languages;  // the library's list for the model
};

namespace stream_command {
struct Audio {
  std::vector<float> samples;  // 16 kHz mono, one recorder block
};
struct Finish {
  std::promise<std::optional<StreamFinal>> reply;  // none: nothing to offer
};
struct Abort {};
}  // namespace stream_command

using StreamCommand = std::variant<stream_command::Audio, stream_command::Finish, stream_command::Abort>;
using StreamSender = audio_toolkit::Sender<StreamCommand>;
using StreamReceiver = audio_toolkit::Receiver<StreamCommand>;

// The hand-off point shared with the recorder's frame sink.
using StreamSlot = managers::audio::LivePreviewSlot;

class LivePreviewStream {
 public:
  LivePreviewStream(platform::AppHandle app, std::shared_ptr<ModelDirectory> models,
                    std::shared_ptr<StreamSlot> slot, std::chrono::milliseconds finish_limit);
  ~LivePreviewStream();
  LivePreviewStream(const LivePreviewStream&) = delete;
  LivePreviewStream& operator=(const LivePreviewStream&) = delete;

  StreamSlot& slot() const { return *slot_; }
  const std::shared_ptr<StreamSlot>& shared_slot() const { return slot_; }

  // Registers a worker and starts it with `manager`, a handle that must not keep the
  // manager running. Refused while the previous worker is still alive.
  void start(TranscriptionManager manager);
  // Lowers the slot's flag and takes the worker's sender out.
  std::optional<StreamSender> take();
  void abort(TranscriptionManager& manager);
  // The cleaned final text, none when the preview has nothing to offer, or the time-out.
  Result<std::optional<std::string>> finish(TranscriptionManager& manager);
  // Clears the slot and joins the worker; later starts are refused.
  void shutdown();

 private:
  void run_worker(TranscriptionManager manager, StreamReceiver commands, uint64_t id);
  void join_worker();

  std::weak_ptr<platform::Shell> app_;  // weak: the shell owns the manager that owns this
  std::shared_ptr<ModelDirectory> models_;
  std::shared_ptr<StreamSlot> slot_;
  std::chrono::milliseconds finish_limit_;

  std::mutex thread_mutex_;  // guards worker_ and closed_
  std::thread worker_;
  bool closed_ = false;
};

// Receives until a disconnection, an abort or a finish (answered with no result).
void drain_stream_commands(StreamReceiver& commands);

}  // namespace murvelle::transcription
