#pragma once
// What a live session task waits on: audio blocks from the recorder's sink and events from
// the connection's one reader, each in its own queue. When both have something, the one
// served first is drawn at random, so neither source can starve the other.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <functional>
#include "platform/websocket.hpp"

namespace murvelle::live_transcription {

// The recorder's sink type (audio_toolkit::AudioSink), spelled out so that sessions need
// nothing of the recorder.
using LiveAudioSink = std::shared_ptr<const std::function<void(std::span<const float>)>>;

// A service that sends faster than its session reads is cut off here rather than queued
// without end.
inline constexpr size_t kMaxQueuedEvents = 10'000;
inline constexpr size_t kMaxQueuedEventBytes = size_t{64} << 20;

class SessionInbox {
 public:
  enum class Kind { audio, audio_closed, socket, stopped, hung_up };
  struct Item {
    Kind kind = Kind::stopped;
    std::vector<float> audio;
    platform::ws::Event event;
  };

  // From the sink: copies the block; dropped silently once the session has ended.
  void push_audio(std::span<const float> block);
  // Every audio sender is gone.
  void close_audio();
  // Past the bounds above, one error takes the place of everything after it.
  void push_event(platform::ws::Event event);
  // Ends the wait at once (finalize gave up, the runtime stops).
  void stop();
  // The session was discarded unfinalized (a cancel, a start too late for its dictation):
  // reported once, before anything queued; later audio is dropped.
  void hang_up();
  // The session is over: later audio is dropped.
  void end();

  // The next item; the audio queue only when `take_audio`. Nothing when `deadline` passed.
  std::optional<Item> next(bool take_audio,
                           std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  size_t queued_audio() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<float>> audio_;
  std::deque<platform::ws::Event> events_;
  size_t event_bytes_ = 0;
  bool overflowed_ = false;
  bool audio_closed_ = false;
  bool closed_reported_ = false;
  bool stopped_ = false;
  bool hung_up_ = false;
  bool hang_up_reported_ = false;
  bool ended_ = false;
  std::minstd_rand random_{std::random_device{}()};
};

// The sending end of a session's audio channel. The channel closes when the last copy
// (the session handle's and the recorder sink's) goes.
class AudioSender {
 public:
  explicit AudioSender(std::shared_ptr<SessionInbox> inbox) : inbox_(std::move(inbox)) {}
  ~AudioSender() { inbox_->close_audio(); }
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;
  void send(std::span<const float> block) const { inbox_->push_audio(block); }

 private:
  std::shared_ptr<SessionInbox> inbox_;
};

// The recorder's live sink around a clone of the sender: a copy and an enqueue per block.
LiveAudioSink make_live_audio_sink(std::shared_ptr<const AudioSender> sender);

}  // namespace murvelle::live_transcription
