#pragma once
// Shortcut bindings: registration with the active keyboard implementation (the own key hook,
// "tovik_keys", or the desktop's global-shortcut service, "shell_shortcuts"), rebinding,
// suspend and resume, the cancel key while recording, and the delivery of presses.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/global_shortcuts.hpp"
#include "platform/key_hook.hpp"
#include "platform/shell.hpp"
#include "settings/app_settings.hpp"
#include "settings/records.hpp"
#include "utils/result.hpp"

namespace murvelle::shortcut {

// The keyboard services of this run, managed by the shell: the real X11 ones in the program,
// fakes in tests. Looked up on every use.
struct KeyboardServices {
  platform::KeyHookFactory key_hooks;
  std::shared_ptr<platform::GlobalShortcuts> global_shortcuts;
};
// The managed services, or services that refuse everything with `why` when none are managed.
std::shared_ptr<KeyboardServices> keyboard_services(platform::Shell& app);

// "TovikKeys" or "Shell".
std::string implementation_display_name(settings::KeyboardImplementation implementation);

Result<void> register_shortcut(platform::Shell& app, settings::ShortcutBinding binding);
Result<void> unregister_shortcut(platform::Shell& app, settings::ShortcutBinding binding);
Result<void> validate_shortcut_for_implementation(std::string_view text,
                                                  settings::KeyboardImplementation implementation);
settings::BindingMap get_bindings(platform::Shell& app);
// The bindings an implementation registers, by id: every default one but cancel (which lives
// only while recording) and the post-processing key while post-processing is off, each as stored
// or else its default.
std::vector<std::pair<std::string, settings::ShortcutBinding>> bindings_to_register(const settings::AppSettings& stored);
void suspend_all_shortcuts(platform::Shell& app);
void resume_all_shortcuts(platform::Shell& app);

struct BindingResponse {
  bool success = false;
  std::optional<settings::ShortcutBinding> binding;
  std::optional<std::string> error;
  platform::Json to_json() const;
};
Result<BindingResponse> change_binding(platform::Shell& app, const std::string& id, const std::string& text);
void restore_previous_binding(platform::Shell& app, const settings::ShortcutBinding& previous);

// The cancel key is claimed only while a recording runs. Both go through one ordered queue,
// so a removal always follows the registration it undoes. They return at once.
void register_cancel_shortcut(platform::Shell& app);
void unregister_cancel_shortcut(platform::Shell& app);
// Waits until the cancel queue has run what was queued before (tests, teardown).
void drain_cancel_queue(platform::Shell& app);
// Runs what is queued and ends the queue's thread; later changes are dropped. At exit its
// tasks, which hold the shell, must not outlive the caller.
void shut_down_cancel_queue(platform::Shell& app);

// Where every press and release of a binding ends.
// `at`: when the key went down or up, as the key hook or the desktop reports it (none: now).
void handle_shortcut_event(platform::Shell& app, const std::string& binding_id,
                           const std::string& hotkey_string, bool pressed,
                           std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);

// The implementation switch behind the settings page's selector.
struct ImplementationChange {
  bool success = true;
  std::vector<std::string> reset_bindings;
  platform::Json to_json() const;
};
Result<ImplementationChange> change_keyboard_implementation(platform::Shell& app, const std::string& implementation);

// Why a binding's keys could not be taken, told in words rather than as the X error: a grab
// refused with BadAccess means another client holds the combination.
enum class RegistrationCause { HeldByAnotherProgram, UsedByAnotherBinding, NoSuchKey, Other };
RegistrationCause registration_cause(std::string_view error);
// "held_by_another_program", "used_by_another_binding", "no_such_key" or "other": what the
// pages word in their own language.
const char* cause_code(RegistrationCause cause);
// "Ctrl+Space" for "ctrl+space".
std::string keys_for_people(std::string_view binding);
// "another program already uses Ctrl+Space", for the log.
std::string registration_failure_words(std::string_view binding, std::string_view error);

// A binding whose key could not be taken at start, at a resume, at a switch of implementation
// or when it was switched on: the user is told (event "shortcut-registration-failed", and the
// list for a page that opens later) until the binding registers, which is told too (event
// "shortcut-registration-restored").
struct RegistrationProblem {
  std::string id;
  std::string binding;
  std::string cause;  // a cause_code
  std::string error;
};
inline constexpr const char* kRegistrationFailedEvent = "shortcut-registration-failed";
inline constexpr const char* kRegistrationRestoredEvent = "shortcut-registration-restored";
std::vector<RegistrationProblem> registration_problems(platform::Shell& app);
void note_registration(platform::Shell& app, const std::string& id, const settings::ShortcutBinding& binding,
                       const Result<void>& result);
// Registers a binding that is being switched on (post-processing's key), keeping its failure.
Result<void> enable_binding(platform::Shell& app, settings::ShortcutBinding binding);

// Brings the stored implementation's bindings up once per process; a key hook that cannot
// start falls back to the shell implementation and stores that choice.
void initialize_shortcuts(platform::Shell& app);

}  // namespace murvelle::shortcut
