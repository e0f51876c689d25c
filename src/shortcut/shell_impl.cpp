/*
 * Claims shortcuts as whole key combinations through the global-shortcut service and hands their
 * events to handle_shortcut_event. A binding's text is validated, parsed by the service into a
 * value, checked against the per-application Table, and registered with a handler that carries the
 * binding id. Unregistering parses the text again and releases the same value. The table and the
 * service change together under the table's lock, so the table lists what the service accepted and
 * has not yet released.
 */
#include "shortcut/shell_impl.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "keys/hotkey.hpp"
#include "lib/logging.hpp"
#include "settings/app_settings.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"

namespace murvelle::shortcut::shell_impl {
namespace {

constexpr const char* kTarget = "murvelle_lib::shortcut::shell_impl";

// The handlers this implementation registered, by service id. The duplicate check and the
// registration are one step under this lock.
struct Table {
  std::mutex mutex;
  // Keyed by the parsed value's id rather than the text, so two spellings that parse to the same
  // id count as one shortcut.
  std::map<uint32_t, std::string> bindings;
};

std::shared_ptr<Table> table(platform::Shell& app) {
  return app.state_or_default<Table>();
}

bool is_modifier_word(const std::string& w) {
  static const char* words[] = {"alt", "cmd", "win", "ctrl", "meta", "shift", "super", "option",
                                "control", "command", "windows"};
  for (auto m : words)
    if (w == m) return true;
  return false;
}

}  // namespace

// Splits the text at '+', trims and lowercases (ASCII only) the parts, then looks for one that is
// not a modifier. "Ctrl + Space" gives "ctrl" and "space" and passes because of "space";
// "ctrl+shift" holds modifiers alone and is refused.
Result<void> validate_shortcut(std::string_view text) {
  if (keys::trim_unicode(text).empty()) return fail("Shortcut cannot be empty");
  std::vector<std::string> parts;
  std::string_view rest = text;
  while (true) {
    size_t plus = rest.find('+');
    std::string part(keys::trim_unicode(rest.substr(0, plus)));
    for (char& c : part)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    parts.push_back(part);
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Checked before the main-key test, since "fn" is not in the modifier list and would otherwise
  // pass as a main key.
  for (const auto& p : parts)
    if (p == "fn" || p == "function")
      return fail("The 'fn' key is not supported by Shell global shortcuts");
  for (const auto& p : parts)
    if (!is_modifier_word(p)) return {};
  return fail("Shell shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers");
}

Result<void> register_shortcut(platform::Shell& app, const settings::ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  if (auto v = validate_shortcut(text); !v) {
    logging::warn(kTarget, "register_shortcut validation error for '{}': {}", text, v.error());
    return v;
  }
  auto service = keyboard_services(app)->global_shortcuts;
  auto value = service->parse(text);
  if (!value) {
    std::string m = fmt::format("Failed to parse shortcut '{}': {}", text, value.error());
    logging::error(kTarget, "register_shortcut parse error: {}", m);
    return fail(m);
  }
  auto t = table(app);
  // Held until return, service call included. The mutex is not recursive, so the service must not
  // call back into register_shortcut or unregister_shortcut on this thread.
  std::lock_guard lock(t->mutex);
  if (t->bindings.count(value->id)) {
    std::string m = fmt::format("Shortcut '{}' is already in use", text);
    logging::warn(kTarget, "register_shortcut duplicate error: {}", m);
    return fail(m);
  }
  // The service keeps the handler, so the handler holds the shell and the service weakly: a strong
  // pointer to the service would keep it alive through its own handler. An event that arrives
  // after either is gone is dropped.
  std::weak_ptr<platform::Shell> weak = app.weak_from_this();
  std::string id = binding.id;
  platform::ShortcutValue captured = *value;
  auto handler = [weak, id, captured, service = std::weak_ptr<platform::GlobalShortcuts>(service)](
                     const platform::ShortcutValue& fired, platform::ShortcutState state,
                     std::chrono::steady_clock::time_point at) {
    if (!(fired == captured)) return;
    auto shell = weak.lock();
    auto svc = service.lock();
    if (!shell || !svc) return;
    std::string shown = svc->text_form(fired);
    bool pressed = state == platform::ShortcutState::Pressed;
    logging::debug(kTarget, "Shell shortcut event: binding={}, shortcut={}, state={}", id, shown,
                   pressed ? "Pressed" : "Released");
    handle_shortcut_event(*shell, id, shown, pressed, at);
  };
  if (auto r = service->register_shortcut(*value, handler); !r) {
    std::string m = fmt::format("Couldn't register shortcut '{}': {}", text, r.error());
    logging::error(kTarget, "register_shortcut registration error: {}", m);
    return fail(m);
  }
  t->bindings[value->id] = binding.id;
  return {};
}

Result<void> unregister_shortcut(platform::Shell& app, const settings::ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  auto service = keyboard_services(app)->global_shortcuts;
  auto value = service->parse(text);
  if (!value) {
    std::string m = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, value.error());
    logging::error(kTarget, "unregister_shortcut parse error: {}", m);
    return fail(m);
  }
  auto t = table(app);
  std::lock_guard lock(t->mutex);
  if (auto r = service->unregister_shortcut(*value); !r) {
    std::string m = fmt::format("Failed to unregister shortcut '{}': {}", text, r.error());
    logging::error(kTarget, "unregister_shortcut error: {}", m);
    return fail(m);
  }
  // Reached only after the service released the key. When the release fails the entry stays, and
  // registering that key again is still refused as in use.
  t->bindings.erase(value->id);
  return {};
}

// A binding that fails does not stop the others; note_registration records each outcome. The
// cancel key is not among them, because bindings_to_register leaves it out.
void init_shortcuts(platform::Shell& app) {
  for (const auto& [id, binding] : bindings_to_register(settings::load_settings(app))) {
    auto r = register_shortcut(app, binding);
    if (!r) logging::error(kTarget, "Failed to register shortcut {} during init: {}", id, r.error());
    note_registration(app, id, binding, r);
  }
}

}  // namespace murvelle::shortcut::shell_impl
