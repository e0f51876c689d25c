#include "platform/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace murvelle::platform {

TaskPool::TaskPool(size_t threads, std::string name, size_t max_threads) : name_(std::move(name)) {
  threads = std::max<size_t>(threads, 1);
  max_threads_ = std::max(threads, max_threads);
  name_.resize(std::min<size_t>(name_.size(), 15));
  std::lock_guard lock(state_->mutex);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) add_worker();
}

void TaskPool::add_worker() {
  threads_.emplace_back([state = state_] { work(*state); });
  pthread_setname_np(threads_.back().native_handle(), name_.c_str());
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    if (state_->queue.size() > state_->idle && threads_.size() < max_threads_) {
      try {
        add_worker();
      } catch (const std::system_error&) {
        // No thread to be had: the task waits for a busy worker.
      }
    }
  }
  state_->wake.notify_one();
  return true;
}

void TaskPool::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A task that drops the pool's last owner must not join its own thread.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void TaskPool::work(State& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state.mutex);
      ++state.idle;
      state.wake.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
      --state.idle;
      if (state.queue.empty()) return;
      task = std::move(state.queue.front());
      state.queue.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; nothing may unwind out of a worker.
    }
  }
}

}  // namespace murvelle::platform
