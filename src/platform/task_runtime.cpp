#include "platform/task_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <boost/asio/steady_timer.hpp>

#include "lib/logging.hpp"

namespace murvelle::platform {
namespace {

constexpr std::string_view kTarget = "murvelle_lib::platform::tasks";

thread_local const TaskRuntime* tls_runtime = nullptr;

}  // namespace

struct TimerHandle::State {
  std::mutex mutex;  // the timer object is not safe for concurrent use
  // Released at shutdown: no Asio object may outlive its io_context, a handle may.
  std::optional<boost::asio::steady_timer> timer;
  std::function<void()> fn;
  bool done = false;  // fired or cancelled

  void disarm() {
    done = true;
    fn = nullptr;
    if (timer) timer->cancel();
  }
};

void TimerHandle::cancel() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->done) state_->disarm();
}

TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}

TaskRuntime::TaskRuntime(Options options) : options_(options) {
  options_.io_threads = std::max<size_t>(options_.io_threads, 1);
  options_.max_task_threads = std::max<size_t>(options_.max_task_threads, 1);
  guard_.emplace(io_.get_executor());
  io_threads_.reserve(options_.io_threads);
  for (size_t i = 0; i < options_.io_threads; ++i) {
    io_threads_.emplace_back([this] {
      tls_runtime = this;
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          logging::error(kTarget, "An io handler failed: {}", e.what());
        } catch (...) {
          logging::error(kTarget, "An io handler failed");
        }
      }
    });
    pthread_setname_np(io_threads_.back().native_handle(), "runtime-io");
  }
}

TaskRuntime::~TaskRuntime() { shutdown(); }

bool TaskRuntime::on_runtime_thread() const { return tls_runtime == this; }

bool TaskRuntime::spawn(std::function<void(std::stop_token)> task) {
  if (!task) return false;
  auto token = stop_.get_token();
  return enqueue([task = std::move(task), token]() mutable {
    try {
      task(token);
    } catch (const std::exception& e) {
      logging::error(kTarget, "A task failed: {}", e.what());
    } catch (...) {
      logging::error(kTarget, "A task failed");
    }
  });
}

bool TaskRuntime::enqueue(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (closing_) return false;
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size() || task_threads_.size() >= options_.max_task_threads) {
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  try {
    task_threads_.emplace_back([this] { task_worker(); });
  } catch (const std::system_error& e) {
    if (task_threads_.empty()) {
      // Nothing could ever run the queued work.
      logging::error(kTarget, "Cannot start a task thread: {}", e.what());
      std::abort();
    }
    logging::warn(kTarget, "Cannot start another task thread, the work waits: {}", e.what());
    return true;
  }
  pthread_setname_np(task_threads_.back().native_handle(), "runtime-task");
  return true;
}

void TaskRuntime::task_worker() {
  tls_runtime = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closing and drained
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // captured state dies outside the lock
    lock.lock();
  }
}

TimerHandle TaskRuntime::schedule(std::chrono::steady_clock::duration delay,
                                  std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>();
  std::lock_guard registry(timers_mutex_);
  if (timers_closed_) {
    state->done = true;
    return TimerHandle(state);
  }
  if (timers_.size() >= prune_at_) {
    std::erase_if(timers_, [](const auto& w) { return w.expired(); });
    prune_at_ = std::max<size_t>(64, timers_.size() * 2);
  }
  timers_.push_back(state);
  std::lock_guard lock(state->mutex);
  state->fn = std::move(fn);
  state->timer.emplace(io_);
  state->timer->expires_after(delay);
  state->timer->async_wait([this, state](const boost::system::error_code& ec) {
    std::function<void()> fn;
    {
      std::lock_guard lock(state->mutex);
      if (state->done) return;
      state->done = true;
      fn = std::move(state->fn);
    }
    if (ec || stopping() || !fn) return;
    try {
      fn();
    } catch (const std::exception& e) {
      logging::error(kTarget, "A timer callback failed: {}", e.what());
    } catch (...) {
      logging::error(kTarget, "A timer callback failed");
    }
  });
  return TimerHandle(state);
}

void TaskRuntime::shutdown() {
  stopping_.store(true, std::memory_order_release);
  stop_.request_stop();
  if (on_runtime_thread()) return;  // a thread cannot join itself; the owner's call will

  std::lock_guard once(shutdown_mutex_);
  if (joined_) return;
  joined_ = true;

  // Tasks finish what they have; queued ones still run, seeing the stopped token, so their
  // owners' clean-up (guards, promises) happens.
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& t : task_threads_) t.join();

  {
    std::lock_guard registry(timers_mutex_);
    timers_closed_ = true;
    for (auto& weak : timers_) {
      auto state = weak.lock();
      if (!state) continue;
      std::lock_guard lock(state->mutex);
      state->disarm();
      state->timer.reset();
    }
    timers_.clear();
  }
  // Other Asio users' pending work would keep run() going.
  guard_.reset();
  io_.stop();
  for (auto& t : io_threads_) t.join();
  // Work the finished tasks posted on their way out (a connection's close, say) still runs,
  // so that no socket stays open until the runtime is destroyed. Bounded: a handler that
  // posts itself again must not hold shutdown forever.
  io_.restart();
  try {
    for (int i = 0; i < 10000 && io_.poll_one() > 0; ++i) {
    }
  } catch (const std::exception& e) {
    logging::error(kTarget, "A handler failed at shutdown: {}", e.what());
  }
}

}  // namespace murvelle::platform
