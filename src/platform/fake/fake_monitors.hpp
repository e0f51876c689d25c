/*
 * Holds a monitor list, a primary index and one handler behind a mutex; set() replaces the layout
 * silently, and changed() then runs the handler.
 */
#pragma once
// Monitors set by a test; changed() acts as the desktop announcing a new layout.
#include <mutex>

#include "platform/monitors.hpp"

namespace murvelle::platform {

class FakeMonitors final : public Monitors {
 public:
  std::vector<MonitorInfo> all() override {
    std::lock_guard lock(mutex_);
    return monitors_;
  }
  std::optional<MonitorInfo> primary() override {
    std::lock_guard lock(mutex_);
    // An index past the end counts as no primary, so set({}) with its default index 0 yields
    // nullopt.
    if (!primary_ || *primary_ >= monitors_.size()) return std::nullopt;
    return monitors_[*primary_];
  }
  void set_changed_handler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  void set(std::vector<MonitorInfo> monitors, std::optional<size_t> primary = 0) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    primary_ = primary;
  }
  void changed() {
    std::function<void()> handler;
    {
      // The copy lets the handler run unlocked, so it can call all() or primary() without
      // deadlock.
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler();
  }

 private:
  std::mutex mutex_;
  std::vector<MonitorInfo> monitors_;
  std::optional<size_t> primary_;
  std::function<void()> handler_;
};

}  // namespace murvelle::platform
