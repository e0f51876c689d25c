#pragma once
// The application's asynchronous runtime: detached tasks with stop tokens, a blocking pool,
// timers and an Asio io_context for socket users. Registered once as managed state; the
// program shuts it down and joins every thread after the main loop ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <tl/expected.hpp>

namespace murvelle::platform {

// A timer's handle. Dropping it leaves the timer armed; cancel() makes sure the callback
// has either already started or never will.
class TimerHandle {
 public:
  TimerHandle() = default;
  void cancel();
  explicit operator bool() const { return static_cast<bool>(state_); }

  struct State;

 private:
  friend class TaskRuntime;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class TaskRuntime {
 public:
  struct Options {
    size_t io_threads = 2;
    // Upper bound of threads for tasks and blocking work together; work beyond waits its turn.
    size_t max_task_threads = 64;
  };

  TaskRuntime();
  explicit TaskRuntime(Options options);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // A detached task on a thread of its own (reused when idle), so one that blocks on a
  // model or a socket never starves another. The token is stopped at shutdown. False once
  // shutdown has begun: the task was dropped unrun. A task that throws is logged and dropped.
  bool spawn(std::function<void(std::stop_token)> task);

  // Work whose result the caller awaits. After shutdown it runs on the caller's thread, so
  // a result is always delivered. An exception of `f` reaches the caller through get().
  template <class F>
  auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    if (!enqueue([task] { (*task)(); })) (*task)();
    return future;
  }

  // Runs `fn` on an io thread after `delay` unless cancelled first or the runtime stops.
  TimerHandle schedule(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // For Asio users; its threads keep running until shutdown.
  boost::asio::io_context& io_context() { return io_; }

  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Requests stop on every task's token, cancels timers, waits for the running and queued
  // tasks, then stops and joins the io threads. Idempotent. From one of the runtime's own
  // threads it only requests the stop; the owner's later call joins.
  void shutdown();

  // True on a thread of this runtime (task, blocking or io thread).
  bool on_runtime_thread() const;

 private:
  bool enqueue(std::function<void()> job);
  void task_worker();

  Options options_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> io_threads_;

  std::stop_source stop_;
  std::atomic<bool> stopping_{false};
  std::mutex shutdown_mutex_;
  bool joined_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> task_threads_;
  size_t idle_ = 0;
  bool closing_ = false;

  std::mutex timers_mutex_;
  std::vector<std::weak_ptr<TimerHandle::State>> timers_;
  size_t prune_at_ = 64;
  bool timers_closed_ = false;
};

// A single value handed from one thread to another. The receiver learns whether the sender
// delivered, timed out or went away without sending.
enum class OneShotError { timeout, closed };

template <class T>
class OneShot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { close(); }
    // False when the receiver is gone or a value was sent already.
    bool send(T value) {
      if (!shared_) return false;
      bool taken = false;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver_gone && !shared_->value) {
          shared_->value.emplace(std::move(value));
          taken = true;
        }
        shared_->sender_gone = true;
      }
      shared_->ready.notify_all();
      shared_.reset();
      return taken;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    void close() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->sender_gone = true;
      }
      shared_->ready.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
    }
    tl::expected<T, OneShotError> recv() {
      return wait([](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, auto pred) {
        cv.wait(lock, pred);
        return true;
      });
    }
    template <class Rep, class Period>
    tl::expected<T, OneShotError> recv_for(std::chrono::duration<Rep, Period> timeout) {
      return wait([&](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, auto pred) {
        return cv.wait_for(lock, timeout, pred);
      });
    }
    // A value if one is there now.
    tl::expected<T, OneShotError> try_recv() {
      return wait([](std::unique_lock<std::mutex>&, std::condition_variable&, auto pred) {
        return pred();
      });
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    template <class Wait>
    tl::expected<T, OneShotError> wait(Wait&& waiter) {
      if (!shared_) return tl::unexpected(OneShotError::closed);
      std::unique_lock lock(shared_->mutex);
      auto pred = [this] { return shared_->value.has_value() || shared_->sender_gone; };
      if (!waiter(lock, shared_->ready, pred)) return tl::unexpected(OneShotError::timeout);
      if (!shared_->value) return tl::unexpected(OneShotError::closed);
      T out = std::move(*shared_->value);
      shared_->value.reset();
      shared_->sender_gone = true;  // one value only
      return out;
    }
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace murvelle::platform
