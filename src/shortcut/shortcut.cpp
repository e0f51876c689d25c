/*
 * Routes shortcut registrations to the key hook or to shell_impl, whichever the stored
 * keyboard_implementation names, and routes the events that come back to the transcription
 * coordinator or the action table. The cancel key takes its own path: its changes run as tasks on
 * a one-thread queue, which remembers what it claimed. Outcomes passed to note_registration feed a
 * per-application problem list and the events that tell the pages. Changing a key or the
 * implementation mixes live registrations with saved settings, so the order of steps and the way
 * back after a failure matter throughout. initialize_shortcuts does its work once per application.
 */
#include "shortcut/shortcut.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "transcription_coordinator/shortcut_action.hpp"
#include "keys/hotkey.hpp"
#include "lib/logging.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "platform/task_pool.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shell_impl.hpp"
#include "shortcut/tovik_keys.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle::shortcut {
namespace {

constexpr const char* kTarget = "murvelle_lib::shortcut";
constexpr const char* kHandlerTarget = "murvelle_lib::shortcut::handler";
using settings::KeyboardImplementation;
using settings::ShortcutBinding;

// Refuses every registration: the run has no keyboard services.
class NoGlobalShortcuts : public platform::GlobalShortcuts {
 public:
  Result<void> register_shortcut(const platform::ShortcutValue&, platform::ShortcutHandler) override {
    return fail("no global-shortcut service in this run");
  }
  Result<void> unregister_shortcut(const platform::ShortcutValue&) override {
    return fail("no global-shortcut service in this run");
  }
};

// The cancel key's register and unregister tasks, one ordered queue.
struct CancelQueue {
  // What is registered now and where (queue thread only): the removal releases exactly
  // that, even after the binding or the implementation changed meanwhile.
  struct Live {
    // Its id names the slot to free in the key hook, and its text the combination to release in
    // the shell service.
    ShortcutBinding binding;
    KeyboardImplementation impl;
    // The same key with a dictation chord's modifiers, registered beside it.
    std::vector<ShortcutBinding> variants;
  };
  // Empty while the cancel key is not claimed. Tasks read and write it without a lock, which holds
  // only as long as nothing outside the queue's thread touches it.
  std::optional<Live> live;
  // One thread, so tasks run one at a time in the order they were posted. With more, an unregister
  // could overtake the register before it and leave the key claimed.
  platform::TaskPool pool{1, "cancel-key"};
};

std::shared_ptr<CancelQueue> cancel_queue(platform::Shell& app) {
  return app.state_or_default<CancelQueue>();
}

std::string trimmed(std::string_view s) { return std::string(keys::trim_unicode(s)); }

using CancelTask = std::function<void(platform::Shell&, CancelQueue&, const ShortcutBinding&, KeyboardImplementation)>;

// Queues work on the stored cancel binding, in call order with every other cancel change.
void post_cancel_task(platform::Shell& app, CancelTask task) {
  // The implementation is read now, at posting, while the binding is read when the task runs. A
  // task therefore works with the key stored at that moment, even if it was changed while the task
  // waited.
  auto impl = settings::load_settings(app).keyboard_implementation;
  std::weak_ptr<platform::Shell> weak = app.weak_from_this();
  auto queue = cancel_queue(app);
  std::weak_ptr<CancelQueue> weak_queue = queue;
  // Weak pointers, because the task lives in the pool that the queue owns: a strong one would let
  // a waiting task keep its own queue, or the shell, alive. If either is gone the task does
  // nothing.
  queue->pool.post([weak, weak_queue, impl, task = std::move(task)] {
    auto shell = weak.lock();
    auto q = weak_queue.lock();
    if (!shell || !q) return;
    auto s = settings::load_settings(*shell);
    auto it = s.bindings.find("cancel");
    // Without a stored cancel binding the task is dropped, for a removal as well as for a
    // registration.
    if (it == s.bindings.end()) return;
    task(*shell, *q, it->second, impl);
  });
}

// Held down, a dictation chord's modifiers come with every key pressed meanwhile, so the
// cancel key is also claimed with them: Escape under a held ctrl+space arrives as ctrl+escape.
std::vector<ShortcutBinding> cancel_variants(const settings::AppSettings& s, const ShortcutBinding& cancel) {
  // A cancel key that does not parse, or that consists of modifiers alone, gets no variants.
  auto base = keys::parse_hotkey(cancel.current_binding);
  if (!base || !base->key) return {};
  // Starts with the plain cancel key, so a variant equal to it, or to one already made, is
  // skipped. If both dictation chords use ctrl, "ctrl+escape" is produced once.
  std::vector<keys::Hotkey> seen{*base};
  std::vector<ShortcutBinding> out;
  for (const auto& [id, binding] : bindings_to_register(s)) {
    if (id != "transcribe" && id != "transcribe_with_post_process") continue;
    std::string words;
    std::string_view rest = binding.current_binding;
    for (;;) {
      const size_t plus = rest.find('+');
      const std::string word = trimmed(rest.substr(0, plus));
      auto part = keys::parse_hotkey(word);
      // Each word is parsed alone and kept only if it is purely a modifier. From
      // "ctrl+shift+space" this collects "ctrl+shift+", and a cancel key "escape" then becomes
      // "ctrl+shift+escape".
      if (part && !part->key && part->modifiers) words += word + "+";
      if (plus == std::string_view::npos) break;
      rest.remove_prefix(plus + 1);
    }
    // A chord without modifiers adds nothing to the keys pressed during it, so the plain cancel
    // key is enough.
    if (words.empty()) continue;
    ShortcutBinding variant = cancel;
    variant.current_binding = words + trimmed(cancel.current_binding);
    auto hotkey = keys::parse_hotkey(variant.current_binding);
    if (!hotkey || std::find(seen.begin(), seen.end(), *hotkey) != seen.end()) continue;
    seen.push_back(*hotkey);
    out.push_back(std::move(variant));
  }
  return out;
}

// The key hook keeps one hotkey per slot; a variant takes a slot of its own and still reports
// the cancel binding.
std::string variant_slot(const ShortcutBinding& variant) { return variant.id + " " + variant.current_binding; }

// The slot matters to the key hook only; shell_impl tells registrations apart by their key. The
// plain cancel key uses its id as slot, "cancel", and a variant a longer one such as "cancel
// ctrl+escape".
Result<void> register_with(platform::Shell& shell, const ShortcutBinding& binding, KeyboardImplementation impl,
                           const std::string& slot) {
  if (impl != KeyboardImplementation::TovikKeys) return shell_impl::register_shortcut(shell, binding);
  auto state = shell.try_state<tovik_keys::TovikKeysState>();
  if (!state) return fail("TovikKeysState not initialized");
  return state->register_binding(binding, slot);
}

// Results are dropped on purpose: the caller has already forgotten the registration and has
// nothing to undo. When the hook state does not exist there is no slot to free.
void unregister_with(platform::Shell& shell, const ShortcutBinding& binding, KeyboardImplementation impl,
                     const std::string& slot) {
  if (impl != KeyboardImplementation::TovikKeys) {
    (void)shell_impl::unregister_shortcut(shell, binding);
  } else if (auto state = shell.try_state<tovik_keys::TovikKeysState>()) {
    (void)state->unregister_binding(slot);
  }
}

// Runs on the queue's thread. The plain key decides the outcome: if it cannot be claimed, no
// variant is tried and live stays as it was. A variant that fails is merely left out of the list,
// so the later removal does not try to release it.
void register_cancel_now(platform::Shell& shell, CancelQueue& q, const ShortcutBinding& binding,
                         KeyboardImplementation impl) {
  const bool hook = impl == KeyboardImplementation::TovikKeys;
  const char* target = hook ? "murvelle_lib::shortcut::tovik_keys" : "murvelle_lib::shortcut::shell_impl";
  // With the hook chosen but not started, cancel is skipped without the error that register_with
  // would return.
  if (hook && !shell.try_state<tovik_keys::TovikKeysState>()) return;
  if (auto r = register_with(shell, binding, impl, binding.id); !r) {
    logging::error(target, "Failed to register cancel shortcut: {}", r.error());
    return;
  }
  // Set before the variants are tried, since the loop below adds each claimed variant to it.
  q.live = CancelQueue::Live{binding, impl, {}};
  // The settings are loaded again here, so the variants follow the dictation chords stored at this
  // moment.
  for (auto& variant : cancel_variants(settings::load_settings(shell), binding)) {
    if (auto r = register_with(shell, variant, impl, variant_slot(variant)); !r) {
      // Another client's or binding's: the plain key still cancels once the chord is up.
      logging::debug(target, "Cancel shortcut not claimed as '{}': {}", variant.current_binding, r.error());
      continue;
    }
    q.live->variants.push_back(std::move(variant));
  }
}

// Runs on the queue's thread. With nothing live it still tries to release the stored binding in
// the given implementation, and a failure of that is ignored.
void unregister_cancel_now(platform::Shell& shell, CancelQueue& q, const ShortcutBinding& binding,
                           KeyboardImplementation impl) {
  // The registration made, not the one stored now, is what must go.
  const ShortcutBinding made = q.live ? q.live->binding : binding;
  const KeyboardImplementation where = q.live ? q.live->impl : impl;
  const std::vector<ShortcutBinding> variants = q.live ? q.live->variants : std::vector<ShortcutBinding>{};
  // The copies above must be taken before this line, which destroys the record they come from.
  q.live.reset();
  unregister_with(shell, made, where, made.id);
  for (const auto& variant : variants) unregister_with(shell, variant, where, variant_slot(variant));
}

}  // namespace

// Falls back to services that answer with errors when the run provides none. Callers can therefore
// use key_hooks and global_shortcuts without a null check, and get an ordinary failure to report.
std::shared_ptr<KeyboardServices> keyboard_services(platform::Shell& app) {
  return app.state_or<KeyboardServices>([] {
    auto none = std::make_shared<KeyboardServices>();
    none->key_hooks = [](std::shared_ptr<keys::HookCore>) -> Result<std::unique_ptr<platform::KeyHook>> {
      return fail("no key hook in this run");
    };
    none->global_shortcuts = std::make_shared<NoGlobalShortcuts>();
    return none;
  });
}

std::string implementation_display_name(KeyboardImplementation implementation) {
  return implementation == KeyboardImplementation::TovikKeys ? "TovikKeys" : "Shell";
}

// Picks the implementation from the settings stored at the time of the call, so after a switch is
// saved, calls go to the new one. The result is only returned; enable_binding also records it for
// the pages.
Result<void> register_shortcut(platform::Shell& app, ShortcutBinding binding) {
  auto s = settings::load_settings(app);
  if (s.keyboard_implementation == KeyboardImplementation::TovikKeys) {
    auto state = app.try_state<tovik_keys::TovikKeysState>();
    if (!state) return fail("TovikKeysState not initialized");
    return state->register_binding(binding);
  }
  return shell_impl::register_shortcut(app, binding);
}

// The key hook releases by binding id, while shell_impl releases by the key text. For shell_impl
// the binding passed in must therefore hold the key that was registered, not a new one.
Result<void> unregister_shortcut(platform::Shell& app, ShortcutBinding binding) {
  auto s = settings::load_settings(app);
  if (s.keyboard_implementation == KeyboardImplementation::TovikKeys) {
    auto state = app.try_state<tovik_keys::TovikKeysState>();
    if (!state) return fail("TovikKeysState not initialized");
    return state->unregister_binding(binding.id);
  }
  return shell_impl::unregister_shortcut(app, binding);
}

// Takes the implementation as a parameter instead of loading it, so that a switch can test keys
// against the implementation it is about to adopt.
Result<void> validate_shortcut_for_implementation(std::string_view text, KeyboardImplementation implementation) {
  if (implementation != KeyboardImplementation::TovikKeys) return shell_impl::validate_shortcut(text);
  if (trimmed(text).empty()) return fail("Shortcut cannot be empty");
  if (auto h = keys::parse_hotkey(text); !h) return fail("Invalid shortcut for TovikKeys: " + h.error().message());
  return {};
}

settings::BindingMap get_bindings(platform::Shell& app) { return settings::load_settings(app).bindings; }

// Cancel is left out because its queue alone registers and releases it. A failure is only a debug
// line, since a binding may not be registered at all, as when post-processing is off.
void suspend_all_shortcuts(platform::Shell& app) {
  for (const auto& [id, binding] : get_bindings(app)) {
    if (id == "cancel") continue;
    if (auto r = unregister_shortcut(app, binding); !r)
      logging::debug(kTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, r.error());
  }
}

// The ids come from the defaults and the keys from the stored record, with the default key where
// none is stored. An id that the defaults do not know is left out. With post_process_enabled
// false, "transcribe_with_post_process" is left out too.
std::vector<std::pair<std::string, ShortcutBinding>> bindings_to_register(const settings::AppSettings& stored) {
  std::vector<std::pair<std::string, ShortcutBinding>> out;
  for (const auto& [id, def] : settings::default_app_settings().bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !stored.post_process_enabled) continue;
    auto it = stored.bindings.find(id);
    out.emplace_back(id, it != stored.bindings.end() ? it->second : def);
  }
  return out;
}

// The counterpart of suspend_all_shortcuts. It walks the stored bindings and skips the
// post-processing one while that is off. Outcomes are noted, so a key lost during the suspension
// shows up in registration_problems.
void resume_all_shortcuts(platform::Shell& app) {
  auto s = settings::load_settings(app);
  for (const auto& [id, binding] : s.bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !s.post_process_enabled) continue;
    auto r = register_shortcut(app, binding);
    if (!r) logging::debug(kTarget, "resume_all_shortcuts: could not register '{}': {}", id, r.error());
    note_registration(app, id, binding, r);
  }
}

// Works on the error's text alone, so it depends on the exact wording used where the error was
// made. Text that matches nothing gives Other.
RegistrationCause registration_cause(std::string_view error) {
  // The X server refuses a grab that another client holds with BadAccess; both
  // implementations pass its text on.
  if (error.find("X error BadAccess") != std::string_view::npos) return RegistrationCause::HeldByAnotherProgram;
  // shell_impl::register_shortcut uses these words for a duplicate key. Rewording that message
  // without this line would turn its cause into Other.
  if (error.find("is already in use") != std::string_view::npos) return RegistrationCause::UsedByAnotherBinding;
  if (error.find("has no key code in the keyboard map") != std::string_view::npos) return RegistrationCause::NoSuchKey;
  return RegistrationCause::Other;
}

const char* cause_code(RegistrationCause cause) {
  switch (cause) {
    case RegistrationCause::HeldByAnotherProgram: return "held_by_another_program";
    case RegistrationCause::UsedByAnotherBinding: return "used_by_another_binding";
    case RegistrationCause::NoSuchKey: return "no_such_key";
    case RegistrationCause::Other: break;
  }
  return "other";
}

// Capitalizes each word and rejoins the parts: "ctrl+page up" becomes "Ctrl+Page Up". Only a to z
// are changed, and empty parts are dropped.
std::string keys_for_people(std::string_view binding) {
  std::string out;
  std::string_view rest = binding;
  for (;;) {
    // The search starts at the second character. For "ctrl++" the first pass finds the '+' after
    // "ctrl" and leaves "+", where no further '+' is found, so the result is "Ctrl++".
    const size_t plus = rest.find('+', 1);  // a lone "+" is the key itself
    std::string word = trimmed(rest.substr(0, plus));
    bool start = true;
    for (char& c : word) {
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      start = c == ' ';
    }
    if (!word.empty()) out += out.empty() ? word : "+" + word;
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return out;
}

// The known causes get a sentence of their own, without the raw error. Other keeps the error text,
// because nothing else would explain the failure.
std::string registration_failure_words(std::string_view binding, std::string_view error) {
  const std::string keys = keys_for_people(binding);
  switch (registration_cause(error)) {
    case RegistrationCause::HeldByAnotherProgram: return "another program already uses " + keys;
    case RegistrationCause::UsedByAnotherBinding: return "another shortcut of this program already uses " + keys;
    case RegistrationCause::NoSuchKey: return "the keyboard has no key for " + keys;
    case RegistrationCause::Other: break;
  }
  return fmt::format("{} could not be registered: {}", keys, error);
}

namespace {
struct Problems {
  std::mutex mutex;
  // At most one entry per binding id, because note_registration removes the old entry before it
  // adds a new one.
  std::vector<RegistrationProblem> list;
};
std::shared_ptr<Problems> problems(platform::Shell& app) {
  return app.state_or_default<Problems>();
}
}  // namespace

// Returns a copy made under the lock, so the caller can walk it while other registrations are
// being noted.
std::vector<RegistrationProblem> registration_problems(platform::Shell& app) {
  auto p = problems(app);
  std::lock_guard lock(p->mutex);
  return p->list;
}

// Replaces the binding's earlier problem with the new outcome and tells the pages. The lock covers
// the list only and is released before the events go out, so a listener may call
// registration_problems without blocking on it.
void note_registration(platform::Shell& app, const std::string& id, const ShortcutBinding& binding,
                       const Result<void>& result) {
  auto p = problems(app);
  const std::string cause = result ? "" : cause_code(registration_cause(result.error()));
  {
    std::lock_guard lock(p->mutex);
    const size_t gone = std::erase_if(p->list, [&](const RegistrationProblem& x) { return x.id == id; });
    // A success with no earlier problem changes nothing the pages show, so no event is sent. A
    // normal start with working keys stays silent.
    if (result && gone == 0) return;
    if (!result) p->list.push_back({id, binding.current_binding, cause, result.error()});
  }
  if (result) {
    // The pages drop the binding's mark and notice.
    app.emit(kRegistrationRestoredEvent, platform::Json{{"id", id}, {"binding", binding.current_binding}});
    return;
  }
  app.emit(kRegistrationFailedEvent, platform::Json{{"id", id},
                                                    {"binding", binding.current_binding},
                                                    {"error", result.error()},
                                                    {"cause", cause}});
}

// The binding is registered as given and not saved. The outcome is both noted for the pages and
// returned to the caller.
Result<void> enable_binding(platform::Shell& app, ShortcutBinding binding) {
  auto r = register_shortcut(app, binding);
  note_registration(app, binding.id, binding, r);
  return r;
}

// The "binding" and "error" keys are present in every answer, as null when there is nothing to
// tell, so a reader need not test for missing keys.
platform::Json BindingResponse::to_json() const {
  platform::Json out;
  out["success"] = success;
  if (binding) {
    platform::Json b;
    b["id"] = binding->id;
    b["name"] = binding->name;
    b["description"] = binding->description;
    b["default_binding"] = binding->default_binding;
    b["current_binding"] = binding->current_binding;
    out["binding"] = b;
  } else {
    out["binding"] = nullptr;
  }
  out["error"] = error ? platform::Json(*error) : platform::Json(nullptr);
  return out;
}

// A failure here is logged and not returned, since callers are already reporting the failure that
// brought them here.
void restore_previous_binding(platform::Shell& app, const ShortcutBinding& previous) {
  if (auto r = register_shortcut(app, previous); !r)
    logging::error(kTarget, "Failed to restore previous binding '{}' ({}): {}", previous.id,
                   previous.current_binding, r.error());
}

namespace {

// While the bindings are suspended (the page is capturing keys) the keyboard holds none of
// them, so a key that another binding uses registers here and that binding then fails at
// resume, logged only: the user would lose it unawares. And two bindings that one press
// matches (lctrl+space beside ctrl+space) would both fire. So a key is refused when it
// overlaps another binding's, compared as hotkeys in both implementations (the desktop's
// words are the hotkeys' too). Cancel's key counts, though claimed only while recording,
// and so does a binding that is off now (post-processing's): taking it would leave that
// binding dead when it is switched on.
std::optional<std::string> key_of_another_binding(const settings::AppSettings& stored, const std::string& id,
                                                  const std::string& text) {
  auto wanted = keys::parse_hotkey(text);
  // Text that is not a hotkey cannot be compared, so it is not refused here; validation and
  // registration judge it.
  if (!wanted) return std::nullopt;
  for (const auto& [other, def] : settings::default_app_settings().bindings) {
    if (other == id) continue;
    auto it = stored.bindings.find(other);
    const ShortcutBinding& binding = it != stored.bindings.end() ? it->second : def;
    auto held = keys::parse_hotkey(binding.current_binding);
    // The message has the same "is already in use" wording as shell_impl's duplicate error, so
    // both refusals read alike.
    if (held && keys::hotkeys_overlap(*held, *wanted)) return fmt::format("Shortcut '{}' is already in use", text);
  }
  return std::nullopt;
}

// The refusal of a key another binding holds, logged.
BindingResponse refuse_taken_key(const std::string& taken) {
  std::string m = "Failed to register shortcut: " + taken;
  logging::error(kTarget, "change_binding error: {}", m);
  return BindingResponse{false, std::nullopt, m};
}

}  // namespace

// Empty or invalid text comes back as a failed Result; an unknown id, a refused key or a failed
// save comes back as a response with success false and a message. For bindings other than cancel
// the order is release, validate, register, compare, save, and a failure after the release claims
// the previous key again.
Result<BindingResponse> change_binding(platform::Shell& app, const std::string& id, const std::string& text) {
  if (trimmed(text).empty()) return fail("Binding cannot be empty");
  auto s = settings::load_settings(app);
  std::optional<ShortcutBinding> found;
  if (auto it = s.bindings.find(id); it != s.bindings.end()) {
    found = it->second;
  } else {
    auto defaults = settings::default_app_settings().bindings;
    if (auto d = defaults.find(id); d != defaults.end()) {
      logging::warn(kTarget, "Binding '{}' not found in settings, creating from defaults", id);
      found = d->second;
    } else {
      std::string m = fmt::format("Binding with id '{}' not found in defaults", id);
      logging::warn(kTarget, "change_binding error: {}", m);
      return BindingResponse{false, std::nullopt, m};
    }
  }
  if (id == "cancel") {
    // Claimed only while recording; still checked here, since a key the implementation
    // refuses would silently never register.
    if (auto v = validate_shortcut_for_implementation(text, s.keyboard_implementation); !v) {
      logging::warn(kTarget, "change_binding validation error: {}", v.error());
      return fail(v.error());
    }
    if (auto taken = key_of_another_binding(s, id, text)) return refuse_taken_key(*taken);
    ShortcutBinding updated = *found;
    updated.current_binding = text;
    // Only this binding is written, into a freshly loaded record, so other settings changed since
    // the load above are kept.
    auto saved = settings::update_settings(app, [&](settings::AppSettings& a) { a.bindings[id] = updated; });
    if (!saved) return BindingResponse{false, std::nullopt, saved.error()};
    // Changed during a recording: the old key is given back and the new one claimed.
    post_cancel_task(app, [](platform::Shell& shell, CancelQueue& q, const ShortcutBinding& binding,
                             KeyboardImplementation impl) {
      // Nothing is live unless the key is claimed now. The new key is then already stored, and the
      // next register task will pick it up.
      if (!q.live) return;
      unregister_cancel_now(shell, q, binding, impl);
      register_cancel_now(shell, q, binding, impl);
    });
    return BindingResponse{true, updated, std::nullopt};
  }
  // The old key goes first, since it may equal or overlap the new one: entering the same shortcut
  // again would otherwise be refused as a duplicate. A failure is logged and the change goes on,
  // because the binding may already be suspended while the page captures keys.
  if (auto r = unregister_shortcut(app, *found); !r)
    logging::error(kTarget, "change_binding error: {}", "Failed to unregister shortcut: " + r.error());
  if (auto v = validate_shortcut_for_implementation(text, s.keyboard_implementation); !v) {
    logging::warn(kTarget, "change_binding validation error: {}", v.error());
    restore_previous_binding(app, *found);
    return fail(v.error());
  }
  ShortcutBinding updated = *found;
  updated.current_binding = text;
  if (auto r = register_shortcut(app, updated); !r) {
    std::string m = "Failed to register shortcut: " + r.error();
    logging::error(kTarget, "change_binding error: {}", m);
    restore_previous_binding(app, *found);
    return BindingResponse{false, std::nullopt, m};
  }
  // The new key is live by now, so a refusal must release it before the previous key is claimed
  // again.
  if (auto taken = key_of_another_binding(s, id, text)) {
    auto refused = refuse_taken_key(*taken);
    if (auto r = unregister_shortcut(app, updated); !r)
      logging::error(kTarget, "change_binding error: {}", "Failed to unregister shortcut: " + r.error());
    restore_previous_binding(app, *found);
    return refused;
  }
  auto saved = settings::update_settings(app, [&](settings::AppSettings& a) { a.bindings[id] = updated; });
  if (!saved) {
    // Nothing was stored: the key that is live must be the stored one.
    if (auto r = unregister_shortcut(app, updated); !r)
      logging::error(kTarget, "change_binding error: {}", "Failed to unregister shortcut: " + r.error());
    restore_previous_binding(app, *found);
    return BindingResponse{false, std::nullopt, saved.error()};
  }
  // Clears a problem recorded earlier for this binding, so a key that works replaces one that did
  // not on the pages too.
  note_registration(app, id, updated, {});
  return BindingResponse{true, updated, std::nullopt};
}


// Returns before the key is claimed. A failure reaches the log only, and the order against
// unregister_cancel_shortcut is the order of the calls.
void register_cancel_shortcut(platform::Shell& app) { post_cancel_task(app, register_cancel_now); }

void unregister_cancel_shortcut(platform::Shell& app) { post_cancel_task(app, unregister_cancel_now); }

// Posts a last task and waits for it; with one thread, the tasks posted earlier have finished by
// then. It waits only if the task was accepted, since otherwise nothing would set the promise.
// Calling it from a cancel task would wait forever for itself.
void drain_cancel_queue(platform::Shell& app) {
  std::promise<void> done;
  auto f = done.get_future();
  if (cancel_queue(app)->pool.post([&done] { done.set_value(); })) f.wait();
}

void shut_down_cancel_queue(platform::Shell& app) {
  // Uses try_state instead of cancel_queue, so that shutting down does not start a queue that was
  // never needed.
  if (auto q = app.try_state<CancelQueue>()) q->pool.shutdown();
}

// Both implementations can report here by binding id. The settings are loaded for each event, so a
// change of push_to_talk counts from the next press or release.
void handle_shortcut_event(platform::Shell& app, const std::string& binding_id, const std::string& hotkey_string,
                           bool pressed, std::optional<std::chrono::steady_clock::time_point> at) {
  auto s = settings::load_settings(app);
  if (binding_id == "transcribe" || binding_id == "transcribe_with_post_process") {
    auto coordinator = app.try_state<transcription_coordinator::TranscriptionCoordinator>();
    if (!coordinator) {
      logging::warn(kHandlerTarget, "TranscriptionCoordinator is not initialized");
      return;
    }
    // Press and release are both passed on, with the push_to_talk setting and the time of the
    // event; what they mean for a recording is decided by the coordinator.
    coordinator->send_input(binding_id, hotkey_string, pressed, s.push_to_talk, at);
    return;
  }
  auto table = app.try_state<actions::ActionTable>();
  // A missing table, an unset find function and an unknown id all end as a null action, which is
  // logged and ignored.
  auto action = table && table->find ? table->find(binding_id) : nullptr;
  if (!action) {
    logging::warn(kHandlerTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
                  binding_id, hotkey_string, pressed);
    return;
  }
  if (binding_id == "cancel") {
    // Only a press, and only while something records.
    auto audio = app.try_state<managers::audio::AudioRecordingManager>();
    // The recording check covers a press that arrives when nothing is being recorded, for instance
    // while the queued removal of the key is still waiting.
    if (pressed && audio && audio->is_recording()) action->start(app.shared_from_this(), binding_id, hotkey_string);
    return;
  }
  if (pressed)
    action->start(app.shared_from_this(), binding_id, hotkey_string);
  else
    action->stop(app.shared_from_this(), binding_id, hotkey_string);
}

platform::Json ImplementationChange::to_json() const {
  platform::Json out;
  out["success"] = success;
  out["reset_bindings"] = reset_bindings;
  return out;
}

// Checks the stored keys against the new implementation, saves the choice and the resets, releases
// the old registrations, then registers the new ones. A binding that fails to register does not
// undo the switch; it is noted as a problem. Only a failed save or a failed first start of the key
// hook returns an error.
Result<ImplementationChange> change_keyboard_implementation(platform::Shell& app, const std::string& implementation) {
  auto s = settings::load_settings(app);
  KeyboardImplementation old_impl = s.keyboard_implementation, next;
  if (implementation == "tovik_keys") next = KeyboardImplementation::TovikKeys;
  else if (implementation == "shell_shortcuts") next = KeyboardImplementation::ShellGlobalShortcut;
  else {
    logging::warn(kTarget, "Invalid keyboard implementation '{}', defaulting to shell_shortcuts", implementation);
    next = KeyboardImplementation::ShellGlobalShortcut;
  }
  if (next == old_impl) return ImplementationChange{};
  logging::info(kTarget, "Switching keyboard implementation from {} to {}", implementation_display_name(old_impl),
                implementation_display_name(next));
  // A first start of the key hook registers the stored keys itself; otherwise the stored keys
  // that the new implementation cannot take are reset to their defaults.
  const bool fresh_hook = next == KeyboardImplementation::TovikKeys && !app.try_state<tovik_keys::TovikKeysState>();
  ImplementationChange result;
  std::vector<std::pair<std::string, ShortcutBinding>> to_register;
  std::map<std::string, ShortcutBinding> repaired;
  if (!fresh_hook) {
    const auto defaults = settings::default_app_settings().bindings;
    to_register = bindings_to_register(settings::load_settings(app));
    // The entries are changed in place, so the loop that registers them later uses the reset keys.
    // Switching to the shell with "ctrl+shift" stored, for example, fails validation for lack of a
    // main key, and the default is taken.
    for (auto& [id, b] : to_register) {
      if (auto v = validate_shortcut_for_implementation(b.current_binding, next); !v) {
        logging::info(kTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id, b.current_binding,
                      implementation_display_name(next), v.error());
        // The lookup cannot miss, because bindings_to_register takes its ids from these same
        // defaults.
        b.current_binding = defaults.at(id).current_binding;
        repaired[id] = b;
        result.reset_bindings.push_back(id);
      }
    }
  }
  // Stored first, with the keys it resets, in one save: a save that fails leaves the old
  // implementation live and stored, with its keys.
  if (auto saved = settings::update_settings(app, [&](settings::AppSettings& a) {
        a.keyboard_implementation = next;
        for (const auto& [id, b] : repaired) a.bindings[id] = b;
      });
      !saved)
    return fail(saved.error());
  for (const auto& [id, binding] : get_bindings(app)) {
    // A claimed cancel key is released by its own queue, which remembers the implementation that
    // holds it.
    if (id == "cancel") continue;
    Result<void> r;
    if (old_impl == KeyboardImplementation::TovikKeys) {
      auto state = app.try_state<tovik_keys::TovikKeysState>();
      r = state ? state->unregister_binding(id) : fail("TovikKeysState not initialized");
    } else {
      r = shell_impl::unregister_shortcut(app, binding);
    }
    if (!r) logging::warn(kTarget, "Failed to unregister shortcut '{}' during switch: {}", id, r.error());
  }
  if (fresh_hook) {
    auto r = tovik_keys::init_shortcuts(app);
    if (r) return ImplementationChange{};
    // The way back: the shell implementation is stored again before its shortcuts are registered,
    // so that later register and unregister calls go to the implementation that holds the keys.
    logging::error(kTarget, "Failed to initialize TovikKeys: {}", r.error());
    (void)settings::update_settings(app, [](settings::AppSettings& a) {
      a.keyboard_implementation = KeyboardImplementation::ShellGlobalShortcut;
    });
    shell_impl::init_shortcuts(app);
    return fail("Failed to initialize TovikKeys: " + r.error() + ". Reverted to Shell.");
  }
  for (const auto& [id, b] : to_register) {
    Result<void> r;
    if (next == KeyboardImplementation::TovikKeys) {
      auto state = app.try_state<tovik_keys::TovikKeysState>();
      r = state ? state->register_binding(b) : fail("TovikKeysState not initialized");
    } else {
      r = shell_impl::register_shortcut(app, b);
    }
    if (!r) logging::error(kTarget, "Failed to register shortcut '{}' for {}: {}", id, implementation_display_name(next), r.error());
    // Runs for successes as well, so a problem left from the old implementation is cleared when
    // the new one takes the key.
    note_registration(app, id, b, r);
  }
  platform::Json event;
  event["setting"] = "keyboard_implementation";
  event["value"] = implementation;
  event["reset_bindings"] = result.reset_bindings;
  app.emit("settings-changed", event);
  logging::info(kTarget, "Keyboard implementation switched to {}", implementation_display_name(next));
  return result;
}

namespace {
// An empty marker type: its presence in the application state is the whole information.
struct ShortcutsInitialized {};
}  // namespace

// Starts the stored implementation and falls back to the shell one if the key hook cannot start.
// Bindings that fail do not make it fail: they stay in the problem list and are written to the log
// at the end.
void initialize_shortcuts(platform::Shell& app) {
  if (app.try_state<ShortcutsInitialized>()) {
    logging::debug("murvelle_lib::commands", "Shortcuts already initialized");
    return;
  }
  auto s = settings::load_settings_logged(app);
  if (s.keyboard_implementation == KeyboardImplementation::TovikKeys) {
    if (auto r = tovik_keys::init_shortcuts(app); !r) {
      logging::error("murvelle_lib::commands", "Failed to initialize tovik-keys shortcuts: {}", r.error());
      logging::warn(kTarget, "Falling back to Shell global shortcut implementation and saving fallback to settings");
      (void)settings::update_settings(app, [](settings::AppSettings& a) {
        a.keyboard_implementation = KeyboardImplementation::ShellGlobalShortcut;
      });
      shell_impl::init_shortcuts(app);
    }
  } else {
    shell_impl::init_shortcuts(app);
  }
  // Set even when some bindings failed, so a second call does not register the working ones again.
  // Failed ones are retried through enable_binding, resume_all_shortcuts or a change of key.
  app.manage(std::make_shared<ShortcutsInitialized>());
  const auto failed = registration_problems(app);
  if (failed.empty()) {
    logging::info("murvelle_lib::commands", "Shortcuts initialized successfully");
    return;
  }
  // A binding without its keys does nothing when pressed: no success is claimed for it.
  for (const auto& p : failed)
    logging::warn("murvelle_lib::commands", "Shortcuts initialized without '{}' ({}): {}", p.id, p.binding,
                  registration_failure_words(p.binding, p.error));
}

}  // namespace murvelle::shortcut
