/*
 * Queues each requested dialog with its callback instead of showing it, messages and file choosers
 * apart. A test looks at the oldest entry with message() or file(), then answers it, which removes
 * it and runs the callback on the answering thread.
 */
#pragma once
// Dialogs that a test answers: each call is kept with its callback until answered.
#include <deque>
#include <mutex>

#include "platform/dialogs.hpp"

namespace murvelle::platform {

class FakeDialogs final : public Dialogs {
 private:
  template <class D, class F>
  struct Open {
    D dialog;
    F done;
  };
  // Removes the oldest entry and hands its callback to the caller, to be run after the mutex is
  // released. An empty queue gives an empty function, which the answer methods report as false.
  template <class Q>
  auto take(Q& queue) {
    std::lock_guard lock(mutex_);
    decltype(queue.front().done) done;
    if (!queue.empty()) {
      done = std::move(queue.front().done);
      queue.pop_front();
    }
    return done;
  }

 public:
  void show_message(const MessageDialog& dialog, std::function<void(bool)> done) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({dialog, std::move(done)});
  }
  void show_file(const FileDialog& dialog,
                 std::function<void(std::optional<std::vector<std::string>>)> done) override {
    std::lock_guard lock(mutex_);
    files_.push_back({dialog, std::move(done)});
  }

  size_t open_count() const {
    std::lock_guard lock(mutex_);
    return messages_.size() + files_.size();
  }
  std::optional<MessageDialog> message() const {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    // A copy of the dialog that the next answer_message will answer; the entry stays queued.
    return messages_.front().dialog;
  }
  std::optional<FileDialog> file() const {
    std::lock_guard lock(mutex_);
    if (files_.empty()) return std::nullopt;
    return files_.front().dialog;
  }
  // Answers the oldest open dialog of its sort; false when none is open.
  bool answer_message(bool yes) {
    auto done = take(messages_);
    // Runs unlocked, so the callback may open another dialog, which takes the same mutex.
    if (done) done(yes);
    return static_cast<bool>(done);
  }
  bool answer_file(std::optional<std::vector<std::string>> paths) {
    auto done = take(files_);
    // nullopt passes through as a cancelled dialog.
    if (done) done(std::move(paths));
    return static_cast<bool>(done);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Open<MessageDialog, std::function<void(bool)>>> messages_;
  std::deque<Open<FileDialog, std::function<void(std::optional<std::vector<std::string>>)>>> files_;
};

}  // namespace murvelle::platform
