#pragma once
// A small unbounded multi-producer channel between threads. Receiving tells a timed-out wait
// apart from a channel whose senders are all gone; sending tells whether the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace murvelle::audio_toolkit {

inline constexpr const char* kSendClosedError = "sending on a closed channel";
inline constexpr const char* kReceiveClosedError = "receiving on a closed channel";

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;

  // Queues `value` unless the receiver is gone (or, for a waker, every sender too).
  bool push(T value, bool needs_senders) {
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive || (needs_senders && senders == 0)) return false;
      queue.push_back(std::move(value));
    }
    cv.notify_one();
    return true;
  }
};
}  // namespace detail

template <class T>
class Waker;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const { return state_ && state_->push(std::move(value), false); }
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }
  Waker<T> waker() const { return Waker<T>(state_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Sends without counting as a sender: it wakes a receiver that waits on the channel but does
// not keep the channel open once the real senders are gone.
template <class T>
class Waker {
 public:
  Waker() = default;
  explicit Waker(const std::shared_ptr<detail::ChannelState<T>>& state) : state_(state) {}
  bool send(T value) const {
    auto state = state_.lock();
    return state && state->push(std::move(value), true);
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Timeout;
  std::optional<T> value;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // Waits until a value arrives, every sender is gone, or the deadline passes.
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadline,
                          [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }
  Received<T> recv_for(std::chrono::steady_clock::duration timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }
  // Waits without a bound; only for replies whose sender is certain to answer or go away.
  Received<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }
  // Waits like recv() but also ends, with a Timeout, once `stop` is requested: the waiter's
  // owner can end it without the senders' help.
  Received<T> recv(std::stop_token stop) {
    // Registered before the lock is taken: an already stopped token runs the callback here.
    std::stop_callback wake(stop, [state = state_.get()] {
      std::lock_guard lock(state->mutex);
      state->cv.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return stop.stop_requested() || !state_->queue.empty() || state_->senders == 0; });
    if (stop.stop_requested()) return {RecvStatus::Timeout, std::nullopt};
    return take(lock);
  }
  Received<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  Received<T> take(std::unique_lock<std::mutex>&) {
    if (!state_->queue.empty()) {
      Received<T> r{RecvStatus::Value, std::move(state_->queue.front())};
      state_->queue.pop_front();
      return r;
    }
    return {state_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout, std::nullopt};
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace murvelle::audio_toolkit
