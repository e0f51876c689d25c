#pragma once
// The shell's core event plugin as the pages reach it: "emit" sends a page's event to every
// window and to the back-end listeners, "emit_to" to one window (heard by every page that
// listens to it, as pages listen for any target). "listen" and "unlisten" tell the shell which
// events a page's bridge has listeners for.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/shell.hpp"

namespace murvelle::platform {

// Event names as pages may use them: letters, digits, '-', '/', ':' and '_'.
inline bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The events each page listens to, as its bridge reports them (once per event name): a shell
// runs an event's script only in the pages that listen to it. A page that loads anew starts
// with none.
class PageListeners {
 public:
  uint64_t listen(const std::string& label, const std::string& event) {
    std::lock_guard lock(mutex_);
    by_page_[label].insert(event);
    return next_id_++;
  }
  void unlisten(const std::string& label, const std::string& event) {
    std::lock_guard lock(mutex_);
    if (auto page = by_page_.find(label); page != by_page_.end()) page->second.erase(event);
  }
  bool listens(const std::string& label, const std::string& event) const {
    std::lock_guard lock(mutex_);
    auto page = by_page_.find(label);
    return page != by_page_.end() && page->second.count(event) > 0;
  }
  void forget(const std::string& label) {
    std::lock_guard lock(mutex_);
    by_page_.erase(label);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>, std::less<>> by_page_;
  uint64_t next_id_ = 1;
};

class EventPlugin final : public Plugin {
 public:
  // The shell owns its plugins, so it outlives this one.
  explicit EventPlugin(Shell& shell, std::shared_ptr<PageListeners> pages = std::make_shared<PageListeners>())
      : shell_(shell), pages_(std::move(pages)) {}
  std::string name() const override { return "event"; }

  bool handle_command(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) override {
    if (command != "emit" && command != "emit_to" && command != "listen" && command != "unlisten") return false;
    const auto& args = request.args;
    const auto event = args.is_object() ? args.find("event") : args.end();
    if (!args.is_object() || event == args.end() || !event->is_string()) {
      reply(fail("invalid args `event` for command `" + command + "`: missing or not a string"));
      return true;
    }
    const auto name = event->get<std::string>();
    if (!valid_event_name(name)) {
      reply(fail("invalid event name: " + name));
      return true;
    }
    if (command == "listen") {
      reply(Json(pages_->listen(request.window_label, name)));
      return true;
    }
    if (command == "unlisten") {
      pages_->unlisten(request.window_label, name);
      reply(Json());
      return true;
    }
    const auto payload = args.value("payload", Json());
    if (command == "emit") {
      shell_.emit(name, payload);
      reply(Json());
      return true;
    }
    // The target: a window label, or {"label": ...} as the page bindings send it.
    std::string label;
    if (const auto target = args.find("target"); target != args.end()) {
      if (target->is_string())
        label = target->get<std::string>();
      else if (target->is_object() && target->contains("label") && (*target)["label"].is_string())
        label = (*target)["label"].get<std::string>();
    }
    if (label.empty()) {
      reply(fail("invalid args `target` for command `emit_to`: a window label is required"));
      return true;
    }
    if (auto window = shell_.get_window(label)) window->emit(name, payload);
    reply(Json());
    return true;
  }

 private:
  Shell& shell_;
  std::shared_ptr<PageListeners> pages_;
};

}  // namespace murvelle::platform
