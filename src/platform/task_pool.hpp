#pragma once
// Worker threads that run posted closures in order of arrival. The owner joins them:
// shutdown (or destruction) lets the queued work finish, then ends the threads. A pool may
// grow up to `max_threads` when every worker is busy, so long tasks cannot starve short ones.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murvelle::platform {

class TaskPool {
 public:
  // `threads` is at least 1; `name` names the threads (up to 15 bytes are kept); the pool
  // never grows beyond max(threads, max_threads).
  explicit TaskPool(size_t threads, std::string name = "task-pool", size_t max_threads = 0);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False once shutdown has begun: the task was not taken. A task must not throw; one that
  // does is dropped with its exception so the worker lives on.
  bool post(std::function<void()> task);
  // Runs what is queued, then joins. Idempotent. Called from a worker (a task that drops the
  // pool's last owner), it detaches that worker, which ends once the queue is empty.
  void shutdown();

 private:
  // Shared with the workers, so a worker outlives a pool destroyed from its own task.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    size_t idle = 0;
  };
  static void work(State& state);
  void add_worker();  // under state_->mutex

  std::shared_ptr<State> state_ = std::make_shared<State>();
  size_t max_threads_ = 1;
  std::string name_;
  std::vector<std::thread> threads_;  // under state_->mutex until stopping
};

}  // namespace murvelle::platform
