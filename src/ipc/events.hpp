#pragma once
// The typed events of the contract between back end and web UI and their registry, keyed by
// the payload type's identity. Set-up mounts the registry before any window, manager or task
// exists; a typed emit before that, or of a type never registered, is a programming error
// and ends the process.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/type_id.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::ipc {

struct TypedEvent {
  std::string name;  // the payload type's name in kebab case
  TypeId payload;
};

[[noreturn]] inline void typed_event_fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Shell-managed for the whole run. Written once by set-up, read by every emission; the
// read lock covers only the lookup, never the delivery.
class EventRegistry {
 public:
  // Enters each event with an empty prefix; an identity already present is overwritten.
  void mount(const std::vector<TypedEvent>& events) {
    std::unique_lock lock(mutex_);
    for (const auto& e : events) {
      if (!entries_.count(e.payload)) order_.push_back(e.payload);
      entries_[e.payload] = Entry{e.name, {}};
    }
  }
  // The name a payload type is delivered under; nullopt when it is not registered.
  std::optional<std::string> delivered_name(TypeId payload) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(payload);
    if (it == entries_.end()) return std::nullopt;
    const Entry& e = it->second;
    return e.prefix.empty() ? e.name : "plugin:" + e.prefix + ":" + e.name;
  }
  // For senders that still address a typed event by its name.
  bool contains(std::string_view event_name) const {
    std::shared_lock lock(mutex_);
    for (const auto& [id, e] : entries_)
      if (e.name == event_name) return true;
    return false;
  }
  // Mounted event names in the order they were first entered.
  std::vector<std::string> names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& id : order_) out.push_back(entries_.at(id).name);
    return out;
  }
  // Only for tests that need a registry with nothing mounted.
  void clear() {
    std::unique_lock lock(mutex_);
    entries_.clear();
    order_.clear();
  }

 private:
  struct Entry {
    std::string name;
    std::string prefix;  // a plugin's name; always empty in this program
  };
  mutable std::shared_mutex mutex_;
  std::map<TypeId, Entry> entries_;
  std::vector<TypeId> order_;
};

// The event list ordered by name; a name listed twice is fatal and named.
inline std::vector<TypedEvent> collect_typed_events(std::vector<TypedEvent> events) {
  std::map<std::string, TypedEvent> by_name;
  for (auto& e : events) {
    const std::string name = e.name;
    if (!by_name.emplace(name, std::move(e)).second)
      typed_event_fatal("typed event \"" + name + "\" is registered twice");
  }
  std::vector<TypedEvent> out;
  for (auto& [name, e] : by_name) out.push_back(std::move(e));
  return out;
}

// Creates the registry when the shell has none, then enters the events.
inline void mount_typed_events(platform::Shell& app, const std::vector<TypedEvent>& events) {
  auto registry = app.state_or_default<EventRegistry>();
  registry->mount(events);
}

// Sends a typed payload (T has kTypeId and to_json()) to every web view and back-end
// listener under its registered name.
template <class T>
Result<void> emit(platform::Shell& app, const T& payload) {
  auto registry = app.try_state<EventRegistry>();
  if (!registry) typed_event_fatal("typed event " + std::string(T::kTypeId.name) +
                                   " emitted before the event registry was mounted");
  auto name = registry->delivered_name(T::kTypeId);
  if (!name) typed_event_fatal("typed event " + std::string(T::kTypeId.name) + " is not registered");
  try {
    app.emit(*name, payload.to_json());
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

}  // namespace murvelle::ipc
