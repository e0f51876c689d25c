/*
 * Puts the shortcut commands on the dispatcher as a table of names and handlers; a handler reads
 * the text arguments it needs, calls the shortcut code and turns the outcome into JSON or an
 * error. Handlers keep no state of their own: settings and recording state are looked up through
 * the shell at each call that needs them. The small helpers before the table translate results,
 * and the exported register and unregister functions pass straight through to the shortcut module.
 */
#include "commands/shortcut/shortcut_commands.hpp"

#include <utility>
#include <vector>

#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/tovik_keys.hpp"

namespace murvelle::commands {
namespace {

using ipc::Args;
using platform::Json;
using platform::Shell;
using Window = const std::string&;

// Two kinds of outcome pass through here: an error in r fails the command itself, while a
// BindingResponse that carries a refusal still travels as an ordinary reply, so the caller has to
// look inside it.
Result<Json> binding_reply(Result<shortcut::BindingResponse> r) {
  if (!r) return fail(r.error());
  return r->to_json();
}

// Checks the saved setting before the state, so a TovikKeysState that exists while another
// implementation is set is not used. The returned shared_ptr keeps the state alive for the length
// of the call.
Result<std::shared_ptr<shortcut::tovik_keys::TovikKeysState>> recording_state(Shell& app) {
  if (settings::load_settings(app).keyboard_implementation != settings::KeyboardImplementation::TovikKeys)
    return fail("tovik-keys is not the active keyboard implementation");
  auto state = app.try_state<shortcut::tovik_keys::TovikKeysState>();
  if (!state) return fail("TovikKeysState not initialized");
  return state;
}

Result<Json> unit(Result<void> r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

}  // namespace

Result<void> register_shortcut(Shell& app, settings::ShortcutBinding binding) {
  return shortcut::register_shortcut(app, std::move(binding));
}
Result<void> unregister_shortcut(Shell& app, settings::ShortcutBinding binding) {
  return shortcut::unregister_shortcut(app, std::move(binding));
}

Json secure_input_status() {
  Json s;
  s["enabled"] = false;
  s["sustained"] = false;
  s["culprit_pid"] = nullptr;
  s["culprit_name"] = nullptr;
  s["fallback_active"] = false;
  s["covered_bindings"] = Json::array();
  s["degraded_bindings"] = Json::array();
  s["uncovered_bindings"] = Json::array();
  s["recorder_blocked"] = false;
  return s;
}

Result<void> register_shortcut_commands(ipc::Dispatcher& d) {
  std::vector<std::pair<std::string_view, ipc::Handler>> table{
      {"get_shortcut_problems",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         Json reply = Json::array();
         // Four consecutive elements per problem, not an object each: two problems give an array
         // of eight, in the order id, binding, cause, error.
         for (const auto& p : shortcut::registration_problems(app)) {
           reply.push_back(p.id);
           reply.push_back(p.binding);
           reply.push_back(p.cause);
           reply.push_back(p.error);
         }
         return reply;
       }},
      {"change_binding",
       [](Shell& app, Window, const Args& x) {
         return binding_reply(shortcut::change_binding(app, x.text("id"), x.text("binding")));
       }},
      {"reset_binding",
       [](Shell& app, Window, const Args& x) -> Result<Json> {
         const std::string& id = x.text("id");
         // A local copy, so the default binding read from it stays valid while change_binding
         // runs.
         auto bindings = shortcut::get_bindings(app);
         auto it = bindings.find(id);
         // An unknown id is answered with a response object rather than a command error, in the
         // same shape a normal reset returns.
         if (it == bindings.end())
           return shortcut::BindingResponse{false, std::nullopt, "Binding with id '" + id + "' not found"}.to_json();
         return binding_reply(shortcut::change_binding(app, id, it->second.default_binding));
       }},
      {"suspend_all_bindings",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         shortcut::suspend_all_shortcuts(app);
         return Json(nullptr);
       }},
      {"resume_all_bindings",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         shortcut::resume_all_shortcuts(app);
         return Json(nullptr);
       }},
      {"change_keyboard_implementation_setting",
       [](Shell& app, Window, const Args& x) -> Result<Json> {
         auto r = shortcut::change_keyboard_implementation(app, x.text("implementation"));
         if (!r) return fail(r.error());
         return r->to_json();
       }},
      {"get_keyboard_implementation",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         return Json(std::string(settings::to_string(settings::load_settings(app).keyboard_implementation)));
       }},
      {"start_tovik_keys_recording",
       [](Shell& app, Window, const Args& x) -> Result<Json> {
         auto state = recording_state(app);
         if (!state) return fail(state.error());
         return unit((*state)->start_recording(app, x.text("bindingId")));
       }},
      {"stop_tovik_keys_recording",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         auto state = recording_state(app);
         if (!state) return fail(state.error());
         return unit((*state)->stop_recording(app));
       }},
      {"get_secure_input_status", [](Shell&, Window, const Args&) -> Result<Json> { return secure_input_status(); }},
      {"run_keyboard_diagnostic",
       [](Shell&, Window, const Args&) -> Result<Json> {
         return fail("The keyboard diagnostic is only supported on macOS");
       }},
      {"initialize_shortcuts",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         shortcut::initialize_shortcuts(app);
         return Json(nullptr);
       }},
  };
  // Stops at the first name the dispatcher refuses and returns that error; names added before it
  // are not taken back here. The handlers are moved out, so the table is spent afterwards.
  for (auto& [name, handler] : table)
    if (auto r = d.add(name, std::move(handler)); !r) return r;
  return {};
}

}  // namespace murvelle::commands
