#pragma once
// Worker threads that run posted closures in order of arrival. The owner joins them:
// shutdown (or destruction) lets the queued work finish, then ends the threads. A pool may
// grow up to `max_threads` when every worker is busy, so long tasks cannot starve short ones.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
  // Runs what is queued, then joins. Idempotent; must not be called from a worker.
  void shutdown();

 private:
  void work();
  void add_worker();  // under mutex_

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  size_t idle_ = 0;
  size_t max_threads_ = 1;
  std::string name_;
  std::vector<std::thread> threads_;
};

}  // namespace murvelle::platform
