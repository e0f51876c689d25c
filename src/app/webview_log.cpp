#include "app/webview_log.hpp"

namespace murvelle::webview_log {

// The pages number levels the other way round (1 = trace ... 5 = error); sent as is, a
// debug record would read as a warning there.
int page_level_number(logging::Level level) { return 6 - static_cast<int>(level); }

void Forwarder::push(const std::string& message, logging::Level level) {
  auto shell = shell_.lock();
  if (!shell) return;
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= kMaxPending) pending_.pop_front();
    pending_.push_back({{"message", message}, {"level", page_level_number(level)}});
    if (scheduled_) return;
    scheduled_ = true;
  }
  shell->post([self = shared_from_this()] { self->drain(); });
}

void Forwarder::drain() {
  std::deque<platform::Json> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    scheduled_ = false;
  }
  auto shell = shell_.lock();
  if (!shell) return;
  for (const auto& payload : batch) shell->emit("log://log", payload);
}

}  // namespace murvelle::webview_log
