#pragma once
// Carries web-view log records to the pages as "log://log" events. Records arrive from any
// thread; they are queued and one main-loop task emits whatever has piled up, so trace
// logging cannot flood the loop with one task per record.
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "lib/logging.hpp"
#include "platform/shell.hpp"

namespace murvelle::webview_log {

// The level as the pages number it: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
int page_level_number(logging::Level level);

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  // At most this many records wait; older ones are dropped first.
  static constexpr size_t kMaxPending = 2000;

  explicit Forwarder(std::weak_ptr<platform::Shell> shell) : shell_(std::move(shell)) {}

  void push(const std::string& message, logging::Level level);

 private:
  void drain();

  std::weak_ptr<platform::Shell> shell_;
  std::mutex mutex_;
  std::deque<platform::Json> pending_;
  bool scheduled_ = false;
};

}  // namespace murvelle::webview_log
