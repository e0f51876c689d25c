#pragma once
// The stretches of X server time in which this process's own synthetic keys went out. Our key
// hooks see those keys as every other client does; they take no press among them for the
// user's, so that a typed text or a paste chord never fires one of our own shortcuts.
// Releases still count: a user's key let go meanwhile must not stay down in their books.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace murvelle::platform {

class OwnInput {
 public:
  // Before the first key: from this server time on, input is ours until end().
  void begin(uint32_t server_ms) {
    std::lock_guard lock(mutex_);
    open_ = server_ms;
  }
  // Once the last key has reached the server.
  void end(uint32_t server_ms) {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    spans_.emplace_back(*open_, server_ms);
    open_.reset();
    // Hooks take their events in within moments; older stretches are of no more use.
    while (spans_.size() > kKept) spans_.pop_front();
  }
  // Whether an input stamped with this server time went out while ours did.
  bool covers(uint32_t server_ms) const {
    std::lock_guard lock(mutex_);
    if (open_ && !before(server_ms, *open_)) return true;
    for (const auto& [from, to] : spans_)
      if (!before(server_ms, from) && !before(to, server_ms)) return true;
    return false;
  }

 private:
  static constexpr size_t kKept = 32;
  // Server times wrap every 49.7 days.
  static bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

  mutable std::mutex mutex_;
  std::optional<uint32_t> open_;
  std::deque<std::pair<uint32_t, uint32_t>> spans_;
};

}  // namespace murvelle::platform
