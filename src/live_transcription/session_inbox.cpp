/*
 * Keeps a live session's audio blocks and socket events in two queues behind one mutex and hands
 * them to the session task one at a time. Producers change the state under the lock and then
 * signal the condition variable that next() sleeps on. A stop outranks a hang-up, and both outrank
 * queued items. Once end() has run, both queues stay empty, because both push methods test ended_
 * under the same lock.
 */
#include "live_transcription/session_inbox.hpp"

#include <string>

namespace murvelle::live_transcription {

void SessionInbox::push_audio(std::span<const float> block) {
  // Copied before the lock is taken, so the allocation does not hold up the other threads.
  std::vector<float> copy(block.begin(), block.end());
  {
    std::lock_guard lock(mutex_);
    if (ended_ || stopped_ || hung_up_ || audio_closed_) return;
    audio_.push_back(std::move(copy));
  }
  ready_.notify_one();
}

void SessionInbox::close_audio() {
  {
    std::lock_guard lock(mutex_);
    audio_closed_ = true;
  }
  ready_.notify_one();
}

namespace {

size_t payload_size(const platform::ws::Event& event) {
  const auto* frame = std::get_if<platform::ws::Frame>(&event);
  return frame ? frame->payload.size() : 0;
}

}  // namespace

void SessionInbox::push_event(platform::ws::Event event) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || overflowed_) return;
    const size_t bytes = payload_size(event);
    // With 10,000 events waiting, the next one becomes the error, so the queue can hold 10,001
    // entries. The error has no payload, so the byte count stays as it is.
    if (events_.size() >= kMaxQueuedEvents || event_bytes_ + bytes > kMaxQueuedEventBytes) {
      overflowed_ = true;
      event = platform::ws::Error{"the service sent more than " + std::to_string(kMaxQueuedEvents) +
                                  " messages or " + std::to_string(kMaxQueuedEventBytes >> 20) +
                                  " MiB faster than they could be read"};
    } else {
      event_bytes_ += bytes;
    }
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void SessionInbox::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  ready_.notify_all();
}

void SessionInbox::hang_up() {
  {
    std::lock_guard lock(mutex_);
    hung_up_ = true;
    audio_.clear();
  }
  ready_.notify_all();
}

void SessionInbox::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  audio_.clear();
  events_.clear();
  event_bytes_ = 0;
}

size_t SessionInbox::queued_audio() const {
  std::lock_guard lock(mutex_);
  return audio_.size();
}

std::optional<SessionInbox::Item> SessionInbox::next(bool take_audio, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Queued blocks go out before the channel reports closed.
  auto audio_ready = [&] { return take_audio && (!audio_.empty() || (audio_closed_ && !closed_reported_)); };
  // stopped_ is never cleared, so every later call returns at once; the hang-up and the closed
  // channel each have a flag that makes them show up once.
  auto any = [&] { return stopped_ || (hung_up_ && !hang_up_reported_) || audio_ready() || !events_.empty(); };
  if (deadline == std::chrono::steady_clock::time_point::max())
    ready_.wait(lock, any);
  else if (!ready_.wait_until(lock, deadline, any))
    return std::nullopt;
  Item item;
  // A fresh Item already has the kind stopped.
  if (stopped_) return item;
  if (hung_up_ && !hang_up_reported_) {
    hang_up_reported_ = true;
    item.kind = Kind::hung_up;
    return item;
  }
  bool audio = audio_ready();
  if (audio && !events_.empty()) audio = (random_() & 1) != 0;
  if (audio) {
    if (!audio_.empty()) {
      item.kind = Kind::audio;
      item.audio = std::move(audio_.front());
      audio_.pop_front();
    } else {
      item.kind = Kind::audio_closed;
      closed_reported_ = true;
    }
  } else {
    item.kind = Kind::socket;
    item.event = std::move(events_.front());
    events_.pop_front();
    // Measured on the moved-out event, since the queue's entry is gone; it takes off what
    // push_event added.
    event_bytes_ -= payload_size(item.event);
  }
  return item;
}

LiveAudioSink make_live_audio_sink(std::shared_ptr<const AudioSender> sender) {
  return std::make_shared<const std::function<void(std::span<const float>)>>(
      [sender = std::move(sender)](std::span<const float> block) { sender->send(block); });
}

}  // namespace murvelle::live_transcription
