#pragma once
// The typed events of the contract between back end and web UI, and the registry
// that the set-up mounts before any typed event may be emitted.
#include <mutex>
#include <string>
#include <vector>

namespace murvelle::ipc {

// Names of the typed events, in registration order.
inline const std::vector<std::string>& typed_event_names() {
  static const std::vector<std::string> names{"history-update-payload", "stream-text-event",
                                              "stream-phase-event"};
  return names;
}

// Shell-managed: which typed events are mounted.
struct EventRegistry {
  std::mutex mutex;
  std::vector<std::string> events;

  bool contains(const std::string& name) {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e == name) return true;
    return false;
  }
};

}  // namespace murvelle::ipc
