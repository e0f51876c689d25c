#pragma once
// The shell's core event plugin as the pages reach it: "emit" sends a page's event to every
// window and to the back-end listeners, "emit_to" to one window's page. Listening needs no
// round trip; the page bridge keeps its own listeners.
#include <memory>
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

class EventPlugin final : public Plugin {
 public:
  // The shell owns its plugins, so it outlives this one.
  explicit EventPlugin(Shell& shell) : shell_(shell) {}
  std::string name() const override { return "event"; }

  bool handle_command(const std::string& command, const InvokeRequest& request, const InvokeReply& reply) override {
    if (command != "emit" && command != "emit_to") return false;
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
};

}  // namespace murvelle::platform
