#pragma once
// A shell that records everything and runs posted work only when asked. Used by unit
// tests and by runs without a display.
//
// Loop rule: run() sets the plugins up in order, calls the setup hook, then runs posted
// tasks (also those posted while running) until exit() is called or the queue is empty,
// and returns the exit code (0 unless exit() said otherwise). A plugin or hook failure
// stops run() with exit code 101 and the message in fatal_message().
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_router.hpp"
#include "platform/shell.hpp"

namespace murvelle::platform {

class FakeShell;

class FakeWindow final : public Window {
 public:
  FakeWindow(WindowOptions options, std::weak_ptr<FakeShell> shell);

  std::string label() const override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<bool> is_visible() override;
  Result<void> set_theme(std::optional<WindowTheme> theme) override;
  // The forced theme; a window that follows the system does not know it.
  Result<WindowTheme> drawn_theme() override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> inner_size() override;
  Result<double> scale_factor() override;
  Result<void> set_physical_rect(PhysicalPosition position, PhysicalSize size) override;
  void emit(const std::string& event, const Json& payload) override;
  // The last rectangle given to set_physical_rect.
  std::optional<std::pair<PhysicalPosition, PhysicalSize>> physical_rect() const;

  // Every call by operation name, in order: "show", "hide", "unminimize", "set_focus",
  // "is_visible", "set_theme", "set_position", "outer_position", "inner_size",
  // "scale_factor", "set_physical_rect", "emit". Failed calls are recorded too.
  std::vector<std::string> calls() const;
  // Makes every later call of `operation` fail with `message`; nullopt clears it.
  void set_failure(const std::string& operation, std::optional<std::string> message);

  const WindowOptions& options() const { return options_; }
  bool visible() const;
  bool minimized() const;
  bool focused() const;
  std::optional<WindowTheme> theme() const;
  void set_minimized(bool minimized);
  void set_scale(double scale);

 private:
  Result<void> record(const std::string& operation);

  const WindowOptions options_;
  std::weak_ptr<FakeShell> shell_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  bool visible_;
  bool minimized_ = false;
  bool focused_ = false;
  std::optional<WindowTheme> theme_;
  PhysicalPosition position_;
  double scale_ = 1.0;
  std::optional<std::pair<PhysicalPosition, PhysicalSize>> rect_;
};

struct EmittedEvent {
  std::optional<std::string> target;  // window label; nullopt: every window
  std::string event;
  Json payload;
};

class FakeShell final : public Shell {
 public:
  // App folders are <dirs_root>/data and <dirs_root>/logs; an empty root makes them fail.
  static std::shared_ptr<FakeShell> create(std::filesystem::path dirs_root = {});

  void add_plugin(std::shared_ptr<Plugin> plugin) override;
  void set_setup_hook(SetupHook hook) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_asset_resolver(AssetResolver resolver) override;
  int run() override;

  void post(std::function<void()> task) override;
  bool on_main_thread() const override;
  void exit(int code) override;

  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;

  void emit(const std::string& event, const Json& payload) override;

  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> app_log_dir() override;

  // --- Test side ---
  std::vector<std::string> plugin_names() const;
  bool has_setup_hook() const;
  bool has_window_event_handler() const;
  bool has_invoke_handler() const;
  const AssetResolver& asset_resolver() const { return resolver_; }

  // Runs queued tasks until the queue is empty or exit() is called; returns how many ran.
  size_t run_pending();
  size_t pending_tasks() const;
  std::optional<int> exit_code() const;
  const std::string& fatal_message() const { return fatal_message_; }

  // A page call from window `label`, routed like the real bridge. Waits (running posted
  // tasks meanwhile) up to `timeout` for a reply given later or from another thread. The
  // default is generous: commands that load a model can take seconds on a loaded machine, and
  // a dropped reply is reported at once anyway.
  Result<Json> invoke(const std::string& label, const std::string& command, Json args = Json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Hands the event to the window event handler, like the real shell. A CloseRequested
  // that the handler does not prevent destroys the window (removed, then a Destroyed
  // event). Returns whether the window still exists afterwards (false for an unknown label).
  bool fire_window_event(const std::string& label, WindowEvent event);

  std::vector<EmittedEvent> emitted() const;
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  // Makes the next create_window calls fail with `message`; nullopt clears it.
  void set_create_window_failure(std::optional<std::string> message);

  void record_emit(std::optional<std::string> target, const std::string& event, const Json& payload);

  // One ordered record of what the shell was asked to do, for order checks: "state <type>" for
  // each type's first registration, "window <label>" for each window created, "<label>.<op>"
  // for each window call (names as in FakeWindow::calls), and whatever note() adds: the
  // tests' own spies and log lines.
  std::vector<std::string> journal() const;
  void note(std::string entry);
  template <class T>
  static std::string state_entry() {
    return "state " + type_name(typeid(T));
  }
  static std::string type_name(const std::type_info& type);

 protected:
  void state_added(const std::type_info& type) override;

 private:
  explicit FakeShell(std::filesystem::path dirs_root);

  std::filesystem::path dirs_root_;
  std::thread::id main_thread_;
  CommandRouter router_;
  SetupHook setup_hook_;
  WindowEventHandler window_event_handler_;
  AssetResolver resolver_;
  std::string fatal_message_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::string> window_order_;
  std::vector<EmittedEvent> emitted_;
  std::optional<std::string> create_failure_;
  mutable std::mutex journal_mutex_;  // a leaf: taken with the window and shell locks held
  std::vector<std::string> journal_;
};

}  // namespace murvelle::platform
