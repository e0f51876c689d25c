/*
 * Maps binding ids to action objects and registers or tears down the dictation's services in the
 * shell's managed state. A press finds its action through find_action, which is handed to both the
 * action table and the coordinator, so the two resolve ids alike. Installation adds a service only
 * where none is registered, so a repeated call leaves the running ones in place. Shutdown has a
 * fixed order: the source of new work stops first, then the workers it fed.
 */
#include "actions/action_map.hpp"

#include <map>

#include "actions/cancel.hpp"
#include "actions/recording_readiness.hpp"
#include "actions/transcribe_action.hpp"
#include "lib/logging.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "platform/task_runtime.hpp"
#include "shortcut/shortcut.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle::actions {
namespace {

// A registered name is returned as it is, even when empty; the fallback serves only a null app or
// a missing registration.
std::string product_name(const platform::AppHandle& app) {
  if (app)
    if (auto name = app->try_state<ProductName>()) return name->name;
  return "Murvelle";
}

using ActionMap = std::map<std::string, std::shared_ptr<ShortcutAction>, std::less<>>;

const ActionMap& action_map() {
  // A function-local static: built once, by the first caller; concurrent callers wait.
  static const ActionMap map = {
      {"transcribe", std::make_shared<TranscribeAction>(false)},
      {"transcribe_with_post_process", std::make_shared<TranscribeAction>(true)},
      {"cancel", std::make_shared<CancelAction>()},
      {"test", std::make_shared<TestAction>()},
  };
  return map;
}

}  // namespace

void CancelAction::start(const platform::AppHandle& app, const std::string&, const std::string&) {
  if (app) cancel_current_operation(app);
}

void CancelAction::stop(const platform::AppHandle&, const std::string&, const std::string&) {}

void TestAction::start(const platform::AppHandle& app, const std::string& binding_id,
                       const std::string& shortcut) {
  logging::info(kActionsLogTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut,
                product_name(app));
}

void TestAction::stop(const platform::AppHandle& app, const std::string& binding_id,
                      const std::string& shortcut) {
  logging::info(kActionsLogTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut,
                product_name(app));
}

// Repeated lookups of one id return owners of the same object, so whatever an action stores
// between calls is shared by all its presses.
std::shared_ptr<ShortcutAction> find_action(const std::string& binding_id) {
  const auto& map = action_map();
  auto it = map.find(binding_id);
  return it == map.end() ? nullptr : it->second;
}

void install_task_runtime(platform::Shell& app) {
  if (!app.try_state<platform::TaskRuntime>()) app.manage(std::make_shared<platform::TaskRuntime>());
}

void install_dictation(platform::Shell& app, std::string product_name) {
  install_task_runtime(app);
  (void)readiness_runner(app);
  if (!app.try_state<ActionTable>()) app.manage(std::make_shared<ActionTable>(ActionTable{find_action}));
  if (!app.try_state<ProductName>()) app.manage(std::make_shared<ProductName>(ProductName{std::move(product_name)}));
  // Started after the runtime, the table and the product name are in place, because its thread can
  // run actions that look them up.
  if (!app.try_state<transcription_coordinator::TranscriptionCoordinator>())
    app.manage(transcription_coordinator::TranscriptionCoordinator::start(app.shared_from_this(), {find_action, {}, {}}));
}

void shut_down_dictation(platform::Shell& app) {
  // With this thread stopped first, it starts no further action while the steps below wait for
  // running work. A service that was not registered is skipped, so a start that installed only the
  // runtime can end here too.
  if (auto coordinator = app.try_state<transcription_coordinator::TranscriptionCoordinator>()) coordinator->shutdown();
  // Before the runtime, which then joins what the waits handed it. The readiness waits end at
  // once; a VAD pre-load under way is waited for.
  if (auto readiness = app.try_state<ReadinessRunner>()) readiness->shutdown();
  if (auto runtime = app.try_state<platform::TaskRuntime>()) runtime->shutdown();
  // The program ends without destroying the managers: the model load must not outlive this.
  if (auto audio = app.try_state<managers::audio::AudioRecordingManager>()) audio->finish_vad_loading();
  // Last: the tasks above may still queue cancel-key changes.
  shortcut::shut_down_cancel_queue(app);
}

}  // namespace murvelle::actions
