#pragma once
// The process-wide table from a binding id to what its press and release do. Built once on
// first use, then only read.
#include <memory>
#include <string>

#include "transcription_coordinator/shortcut_action.hpp"
#include "platform/shell.hpp"

namespace murvelle::actions {

inline constexpr const char* kActionsLogTarget = "murvelle_lib::actions";

// The product name TestAction reports; start-up registers it, "Murvelle" otherwise.
struct ProductName {
  std::string name;
};

// Presses run cancel_current_operation; releases do nothing.
class CancelAction final : public ShortcutAction {
 public:
  void start(const platform::AppHandle& app, const std::string& binding_id,
             const std::string& shortcut) override;
  void stop(const platform::AppHandle& app, const std::string& binding_id,
            const std::string& shortcut) override;
};

// Only logs; checks that a binding reaches its action.
class TestAction final : public ShortcutAction {
 public:
  void start(const platform::AppHandle& app, const std::string& binding_id,
             const std::string& shortcut) override;
  void stop(const platform::AppHandle& app, const std::string& binding_id,
            const std::string& shortcut) override;
};

// "transcribe", "transcribe_with_post_process", "cancel" and "test"; null for any other id
// (ids are compared exactly).
std::shared_ptr<ShortcutAction> find_action(const std::string& binding_id);

// What every start registers, in both the desktop and the headless form: the task runtime.
void install_task_runtime(platform::Shell& app);
// The desktop start's part of the dictation, after the main window: the action table, the
// product name and the coordinator with its thread (the live-session slot comes with the core).
void install_dictation(platform::Shell& app, std::string product_name);
// At exit, after the main loop: the coordinator's thread, then every task, then the
// cancel-key queue are joined.
void shut_down_dictation(platform::Shell& app);

}  // namespace murvelle::actions
