#pragma once
// A fixed set of worker threads that run posted closures in order of arrival. The owner
// joins them: shutdown (or destruction) lets the queued work finish, then ends the threads.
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
  // `threads` is at least 1; `name` names the threads (up to 15 bytes are kept).
  explicit TaskPool(size_t threads, std::string name = "task-pool");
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

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace murvelle::platform
