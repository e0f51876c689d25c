#pragma once
// Routing of page calls, shared by every shell: "plugin:<name>|<command>" goes to that
// plugin, everything else to the invoke handler; whatever nobody knows is rejected.
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/grants.hpp"
#include "platform/shell.hpp"

namespace murvelle::platform {

inline std::string unknown_command_message(const std::string& command) {
  return "unknown command: " + command;
}

// Wraps a reply so that it fires exactly once: later calls are ignored, and a reply
// dropped without being called answers with an error, so no page promise hangs forever.
inline InvokeReply reply_once(std::string command, InvokeReply reply) {
  struct State {
    std::string command;
    InvokeReply reply;
    std::atomic<bool> done{false};
    void fire(Result<Json> value) {
      if (done.exchange(true)) return;
      try {
        reply(std::move(value));
      } catch (...) {
        // A failing reply path must not unwind into the caller.
      }
    }
    ~State() { fire(fail("no reply for command: " + command)); }
  };
  auto state = std::make_shared<State>();
  state->command = std::move(command);
  state->reply = std::move(reply);
  return [state](Result<Json> value) { state->fire(std::move(value)); };
}

// Runs the set-up hook; a failure or an exception is printed and answered with false.
inline bool run_guarded_setup_hook(const SetupHook& hook, Shell& shell) {
  Result<void> r = fail("the setup hook threw");
  try {
    r = hook(shell);
  } catch (const std::exception& e) {
    r = fail(e.what());
  } catch (...) {
  }
  if (r) return true;
  const std::string message = "Failed to setup app: error encountered during setup hook: " + r.error();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  shell.show_fatal_error(message);
  return false;
}

class CommandRouter {
 public:
  void add_plugin(std::shared_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
  void set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }
  const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }
  bool has_invoke_handler() const { return static_cast<bool>(handler_); }
  // With grants enforced, a plugin command the calling window holds no grant for is refused
  // before any plugin sees it.
  void enforce_grants(bool on) { enforce_grants_ = on; }

  // Each plugin's set-up in order. The first failure is printed and ends the start: 101.
  int setup_plugins(Shell& shell) const {
    for (const auto& plugin : plugins_) {
      Result<void> r = fail("plugin set-up threw");
      try {
        r = plugin->setup(shell);
      } catch (const std::exception& e) {
        r = fail(e.what());
      }
      if (!r) {
        const std::string message =
            "error while building the application: plugin " + plugin->name() + ": " + r.error();
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
        shell.show_fatal_error(message);
        return 101;
      }
    }
    return 0;
  }

  // Splits "plugin:<name>|<command>"; false for any other shape.
  static bool split_plugin_command(std::string_view full, std::string& plugin,
                                   std::string& command) {
    constexpr std::string_view kPrefix = "plugin:";
    if (full.substr(0, kPrefix.size()) != kPrefix) return false;
    const auto rest = full.substr(kPrefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    plugin = std::string(rest.substr(0, bar));
    command = std::string(rest.substr(bar + 1));
    return true;
  }

  // The pages address the crash bridge as "crash-report" with "envelope" and "breadcrumb";
  // the plugin registers as "crash-reporter" with "envelope" and "add_breadcrumb".
  static void resolve_plugin_alias(std::string& plugin, std::string& command) {
    if (plugin != "crash-report") return;
    plugin = "crash-reporter";
    if (command == "breadcrumb") command = "add_breadcrumb";
  }

  // Routes one call. `reply` is called exactly once, possibly later and from another
  // thread when the handler answers asynchronously.
  void dispatch(const InvokeRequest& request, InvokeReply reply) const {
    InvokeReply once = reply_once(request.command, std::move(reply));
    try {
      if (request.command.rfind("plugin:", 0) == 0) {
        std::string plugin_name, command;
        if (split_plugin_command(request.command, plugin_name, command)) {
          if (enforce_grants_ && !plugin_command_granted(request.window_label, plugin_name, command)) {
            once(fail(acl_refusal(request.command)));
            return;
          }
          resolve_plugin_alias(plugin_name, command);
          for (const auto& plugin : plugins_) {
            if (plugin->name() != plugin_name) continue;
            if (plugin->handle_command(command, request, once)) return;
            break;
          }
        } else if (enforce_grants_) {
          once(fail(acl_refusal(request.command)));
          return;
        }
        once(fail(unknown_command_message(request.command)));
        return;
      }
      if (enforce_grants_ && !own_command_granted(request.window_label, request.command)) {
        once(fail(acl_refusal(request.command)));
        return;
      }
      if (!handler_) {
        once(fail(unknown_command_message(request.command)));
        return;
      }
      handler_(request, once);
    } catch (const std::exception& e) {
      once(fail(std::string(e.what())));
    } catch (...) {
      once(fail("command failed: " + request.command));
    }
  }

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
  InvokeHandler handler_;
  bool enforce_grants_ = false;
};

}  // namespace murvelle::platform
