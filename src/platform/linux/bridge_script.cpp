#include "platform/linux/bridge_script.hpp"

namespace murvelle::platform {
namespace {

// Page side. Frozen and non-configurable so a page script cannot swap the reply path.
constexpr const char* kInitScript = R"JS((function () {
  if (window.__MURVELLE_IPC__) return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var ipc = {
    label: __LABEL__,
    platform: 'linux',
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          window.webkit.messageHandlers.__HANDLER__.postMessage(
            JSON.stringify({ id: id, cmd: cmd, args: args === undefined ? {} : args }));
        } catch (e) {
          pending.delete(id);
          reject(e && e.message ? e.message : String(e));
        }
      });
    },
    // The shell runs an event's script only in pages that said they listen to it: the first
    // listener of a name tells it, the last one gone takes it back.
    listen: function (event, handler) {
      var set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
        ipc.invoke('plugin:event|listen', { event: event, target: { kind: 'Any' } }).catch(function () {});
      }
      var entry = { handler: handler };
      set.add(entry);
      return function () {
        if (!set.delete(entry) || set.size > 0 || listeners.get(event) !== set) return;
        listeners.delete(event);
        ipc.invoke('plugin:event|unlisten', { event: event }).catch(function () {});
      };
    },
    __reply: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __event: function (event, payload) {
      var set = listeners.get(event);
      if (!set) return;
      Array.from(set).forEach(function (entry) {
        try { entry.handler(payload); } catch (e) { console.error(e); }
      });
    }
  };
  Object.defineProperty(window, '__MURVELLE_IPC__', {
    value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string js_literal(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string bridge_init_script(const std::string& label) {
  std::string script = kInitScript;
  replace_all(script, "__LABEL__", js_literal(label));
  replace_all(script, "__HANDLER__", kBridgeHandlerName);
  return script;
}

std::string bridge_reply_script(int64_t id, const Result<Json>& result) {
  const std::string value = result ? js_literal(*result) : js_literal(result.error());
  return "window.__MURVELLE_IPC__ && window.__MURVELLE_IPC__.__reply(" + std::to_string(id) + ", " +
         (result ? "true" : "false") + ", " + value + ");";
}

std::string bridge_event_script(const std::string& event, const Json& payload) {
  return "window.__MURVELLE_IPC__ && window.__MURVELLE_IPC__.__event(" + js_literal(event) + ", " +
         js_literal(payload) + ");";
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) return fail("bridge message is not a JSON object");
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer() || id->get<int64_t>() <= 0)
    return fail("bridge message has no positive integer id");
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("bridge message has no command name");
  BridgeMessage out;
  out.id = id->get<int64_t>();
  out.command = cmd->get<std::string>();
  const auto args = message.find("args");
  out.args = (args == message.end() || args->is_null()) ? Json::object() : *args;
  return out;
}

bool is_app_page_uri(std::string_view uri) {
  const std::string prefix = std::string(kAssetScheme) + "://";
  return uri.substr(0, prefix.size()) == prefix;
}

}  // namespace murvelle::platform
