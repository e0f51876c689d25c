/*
 * Implements a shell and its windows as in-memory state, with a task queue that the caller's
 * thread drains. Window operations go through record(), which logs the call and applies a scripted
 * failure before the state changes. The shell owns its windows, while they point back weakly, so
 * there is no ownership cycle. Page calls go through the router, and invoke() keeps running queued
 * tasks until the reply arrives. The shell mutex guards tasks, windows, emitted events and the
 * exit code; plugins, handlers and tasks run without it, so they can call back into the shell.
 */
#include "platform/fake/fake_shell.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

namespace murvelle::platform {

// Reads options_ rather than the moved-from parameter, which relies on options_ being declared
// before visible_. A window created hidden or unfocusable starts without focus, even if the
// options ask for it.
FakeWindow::FakeWindow(WindowOptions options, std::weak_ptr<FakeShell> shell)
    : options_(std::move(options)), shell_(std::move(shell)), visible_(options_.visible) {
  focused_ = options_.visible && options_.focused && options_.focusable;
  if (options_.position)
    position_ = {static_cast<int32_t>(options_.position->first),
                 static_cast<int32_t>(options_.position->second)};
}

// The caller must hold mutex_. The call is logged here and in the shell's journal before the
// failure lookup, so callers change state only when the result is good. Once the shell is gone,
// the window still keeps its own log.
Result<void> FakeWindow::record(const std::string& operation) {
  calls_.push_back(operation);
  if (auto shell = shell_.lock()) shell->note(options_.label + "." + operation);
  if (auto it = failures_.find(operation); it != failures_.end()) return fail(it->second);
  return {};
}

std::string FakeWindow::label() const { return options_.label; }

Result<void> FakeWindow::show() {
  std::lock_guard lock(mutex_);
  auto r = record("show");
  if (r) visible_ = true;
  return r;
}

Result<void> FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  auto r = record("hide");
  // Hiding also drops focus, and a later show() does not bring it back; that takes set_focus().
  if (r) visible_ = focused_ = false;
  return r;
}

Result<void> FakeWindow::unminimize() {
  std::lock_guard lock(mutex_);
  auto r = record("unminimize");
  if (r) minimized_ = false;
  return r;
}

Result<void> FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  auto r = record("set_focus");
  // On an unfocusable window the call succeeds but leaves it unfocused.
  if (r) focused_ = options_.focusable;
  return r;
}

Result<bool> FakeWindow::is_visible() {
  std::lock_guard lock(mutex_);
  if (auto r = record("is_visible"); !r) return fail(r.error());
  return visible_;
}

Result<void> FakeWindow::set_theme(std::optional<WindowTheme> theme) {
  std::lock_guard lock(mutex_);
  auto r = record("set_theme");
  if (r) theme_ = theme;
  return r;
}

Result<WindowTheme> FakeWindow::drawn_theme() {
  std::lock_guard lock(mutex_);
  // Fails until set_theme() has stored a theme, and again after set_theme(nullopt).
  if (!theme_) return fail("the window follows the system theme");
  return *theme_;
}

Result<void> FakeWindow::set_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  auto r = record("set_position");
  if (r) position_ = position;
  return r;
}

Result<PhysicalPosition> FakeWindow::outer_position() {
  std::lock_guard lock(mutex_);
  if (auto r = record("outer_position"); !r) return fail(r.error());
  return position_;
}

Result<PhysicalSize> FakeWindow::inner_size() {
  std::lock_guard lock(mutex_);
  if (auto r = record("inner_size"); !r) return fail(r.error());
  // The cast drops the fraction: a width of 333 at scale 1.5 gives 499.5, reported as 499.
  return PhysicalSize{static_cast<uint32_t>(options_.width * scale_),
                      static_cast<uint32_t>(options_.height * scale_)};
}

Result<double> FakeWindow::scale_factor() {
  std::lock_guard lock(mutex_);
  if (auto r = record("scale_factor"); !r) return fail(r.error());
  return scale_;
}

Result<void> FakeWindow::set_physical_rect(PhysicalPosition position, PhysicalSize size) {
  std::lock_guard lock(mutex_);
  auto r = record("set_physical_rect");
  if (r) {
    position_ = position;
    // The size is kept just for physical_rect(); inner_size() still works from the options and the
    // scale.
    rect_ = std::pair{position, size};
  }
  return r;
}

std::optional<std::pair<PhysicalPosition, PhysicalSize>> FakeWindow::physical_rect() const {
  std::lock_guard lock(mutex_);
  return rect_;
}

void FakeWindow::emit(const std::string& event, const Json& payload) {
  {
    // The lock covers the call list alone, since record_emit() takes the shell's mutex; the two
    // are not held together here. Unlike FakeShell::emit(), this path does not notify listeners.
    std::lock_guard lock(mutex_);
    calls_.push_back("emit");
  }
  if (auto shell = shell_.lock()) shell->record_emit(options_.label, event, payload);
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeWindow::set_failure(const std::string& operation, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  if (message)
    failures_[operation] = std::move(*message);
  else
    failures_.erase(operation);
}

bool FakeWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool FakeWindow::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}
bool FakeWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
std::optional<WindowTheme> FakeWindow::theme() const {
  std::lock_guard lock(mutex_);
  return theme_;
}
void FakeWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  minimized_ = minimized;
}
void FakeWindow::set_scale(double scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

// ---------------------------------------------------------------------------

std::shared_ptr<FakeShell> FakeShell::create(std::filesystem::path dirs_root) {
  // std::make_shared cannot reach the private constructor, hence the direct new.
  return std::shared_ptr<FakeShell>(new FakeShell(std::move(dirs_root)));
}

// The constructing thread becomes the main thread, so create() belongs on the thread that will
// call run().
FakeShell::FakeShell(std::filesystem::path dirs_root)
    : dirs_root_(std::move(dirs_root)), main_thread_(std::this_thread::get_id()) {}

void FakeShell::add_plugin(std::shared_ptr<Plugin> plugin) { router_.add_plugin(std::move(plugin)); }
void FakeShell::set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
void FakeShell::set_window_event_handler(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
}
void FakeShell::set_invoke_handler(InvokeHandler handler) { router_.set_invoke_handler(std::move(handler)); }
void FakeShell::set_asset_resolver(AssetResolver resolver) { resolver_ = std::move(resolver); }

// Tasks posted during setup wait for run_pending(). If setup already called exit(), they stay
// queued and run() returns that code. A failed plugin skips the later plugins, the setup hook and
// the queue, and leaves exit_code() unset.
int FakeShell::run() {
  for (const auto& plugin : router_.plugins()) {
    auto r = plugin->setup(*this);
    if (!r) {
      fatal_message_ = "error while building the application: plugin " + plugin->name() + ": " + r.error();
      return 101;
    }
  }
  if (setup_hook_) {
    auto r = setup_hook_(*this);
    if (!r) {
      fatal_message_ = "Failed to setup app: error encountered during setup hook: " + r.error();
      return 101;
    }
  }
  run_pending();
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

void FakeShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

bool FakeShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(3) followed by exit(0) leaves 3.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

size_t FakeShell::run_pending() {
  size_t count = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // Checked before each task, so exit() takes effect once the current one ends. With three
      // tasks queued and the second calling exit(), this returns 2 and one stays pending.
      if (exit_code_ || tasks_.empty()) return count;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked and already off the queue, so a task can post more work or call run_pending()
    // itself.
    task();
    ++count;
  }
}

size_t FakeShell::pending_tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

Result<std::shared_ptr<Window>> FakeShell::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  // Stays in force for later calls until cleared. Neither this failure nor a duplicate label adds
  // a journal entry.
  if (create_failure_) return fail(*create_failure_);
  if (windows_.count(options.label))
    return fail("a window with the label `" + options.label + "` already exists");
  auto self = std::static_pointer_cast<FakeShell>(shared_from_this());
  auto window = std::make_shared<FakeWindow>(options, self);
  windows_[options.label] = window;
  // The map sorts by label, so creation order is kept separately for window_labels().
  window_order_.push_back(options.label);
  note("window " + options.label);
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> FakeShell::get_window(const std::string& label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeShell::fake_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> FakeShell::window_labels() {
  std::lock_guard lock(mutex_);
  return window_order_;
}

void FakeShell::emit(const std::string& event, const Json& payload) {
  // Recorded before the listeners run, so events they emit in turn come later in emitted(). The
  // lock is released again by then.
  record_emit(std::nullopt, event, payload);
  notify_listeners(event, payload);
}

void FakeShell::record_emit(std::optional<std::string> target, const std::string& event,
                            const Json& payload) {
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::move(target), event, payload});
}

std::vector<EmittedEvent> FakeShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<std::string> FakeShell::journal() const {
  std::lock_guard lock(journal_mutex_);
  return journal_;
}

void FakeShell::note(std::string entry) {
  std::lock_guard lock(journal_mutex_);
  journal_.push_back(std::move(entry));
}

std::string FakeShell::type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which must go back through free(). If demangling
  // fails, the raw name is used.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void FakeShell::state_added(const std::type_info& type) { note("state " + type_name(type)); }

void FakeShell::set_create_window_failure(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  create_failure_ = std::move(message);
}

Result<std::filesystem::path> FakeShell::app_data_dir() {
  if (dirs_root_.empty()) return fail("unknown path");
  return dirs_root_ / "data";
}

Result<std::filesystem::path> FakeShell::app_log_dir() {
  if (dirs_root_.empty()) return fail("unknown path");
  return dirs_root_ / "logs";
}

std::vector<std::string> FakeShell::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& plugin : router_.plugins()) names.push_back(plugin->name());
  return names;
}
bool FakeShell::has_setup_hook() const { return static_cast<bool>(setup_hook_); }
bool FakeShell::has_window_event_handler() const { return static_cast<bool>(window_event_handler_); }
bool FakeShell::has_invoke_handler() const {
  return router_.has_invoke_handler();
}

Result<Json> FakeShell::invoke(const std::string& label, const std::string& command, Json args,
                               std::chrono::milliseconds timeout) {
  struct Slot {
    std::optional<Result<Json>> value;
  };
  // Shared with the reply callback, so the slot still exists if the reply comes after invoke() has
  // timed out. Its value is guarded by mutex_.
  auto slot = std::make_shared<Slot>();
  InvokeRequest request{label, command, args.is_null() ? Json::object() : std::move(args)};
  // Called without the lock because a command may reply at once, and the callback locks mutex_.
  router_.dispatch(request, [this, slot](Result<Json> value) {
    {
      std::lock_guard lock(mutex_);
      slot->value = std::move(value);
    }
    cv_.notify_all();
  });
  // Fixed once, so running tasks does not extend the wait. A long task is not interrupted, though:
  // the time is checked only after the queue has been drained.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    std::unique_lock lock(mutex_);
    if (slot->value) return std::move(*slot->value);
    // Wakes for a reply or for new work, which the next pass runs. After exit() run_pending()
    // leaves tasks queued, so they must not count as work here: the wait would return at once on
    // each pass and the loop would spin past the deadline.
    const bool woke = cv_.wait_until(lock, deadline, [&] {
      return slot->value.has_value() || (!tasks_.empty() && !exit_code_);
    });
    if (!woke) {
      if (slot->value) return std::move(*slot->value);
      return fail("no reply for command: " + command);
    }
  }
}

bool FakeShell::fire_window_event(const std::string& label, WindowEvent event) {
  // This shared_ptr keeps the window alive after its removal below, so the handler can still be
  // given it with the Destroyed event.
  auto window = fake_window(label);
  if (!window) return false;
  bool prevented = false;
  // Points at a local, so the handler must set it during the call and not keep the pointer. With
  // no handler set, nothing prevents the close.
  if (event.kind == WindowEventKind::CloseRequested) event.prevent_close = &prevented;
  if (window_event_handler_) window_event_handler_(*window, event);
  if (event.kind != WindowEventKind::CloseRequested) return true;
  if (prevented) return true;
  {
    // Removal comes before the Destroyed event, so a handler that looks the label up then gets
    // null and can create a new window under it.
    std::lock_guard lock(mutex_);
    windows_.erase(label);
    window_order_.erase(std::remove(window_order_.begin(), window_order_.end(), label),
                        window_order_.end());
  }
  if (window_event_handler_) {
    WindowEvent destroyed;
    destroyed.kind = WindowEventKind::Destroyed;
    window_event_handler_(*window, destroyed);
  }
  return false;
}

}  // namespace murvelle::platform
