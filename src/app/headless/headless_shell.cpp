/*
 * Runs a GLib main loop with no windows behind it. run() sets the plugins up, queues the set-up
 * hook as an idle source and starts the loop, so the hook runs inside the loop and not before it.
 * exit() records a code and quits the loop, and run() then returns that code. The hook must be in
 * place before the loop reaches its source, because it is looked up there once.
 */
#include "app/headless/headless_shell.hpp"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/command_router.hpp"
#include "platform/glib_loop.hpp"
#include "platform/linux/main_loop_task.hpp"
#include "platform/user_dirs.hpp"

namespace murvelle::startup {
namespace {

using platform::Json;

class HeadlessShell final : public platform::Shell {
 public:
  HeadlessShell(std::string identifier, std::string product_name)
      : identifier_(std::move(identifier)), main_(std::this_thread::get_id()) {
    // Both names belong to the whole process, and GLib warns when the application name is set
    // twice, so a second shell leaves them as they are.
    static std::once_flag named;
    std::call_once(named, [&] {
      if (!identifier_.empty()) g_set_prgname(identifier_.c_str());
      if (!product_name.empty()) g_set_application_name(product_name.c_str());
    });
    loop_ = g_main_loop_new(nullptr, FALSE);
    router_.enforce_grants(true);  // the same gate as the desktop shell
  }
  ~HeadlessShell() override {
    // A source still queued holds a raw pointer to this shell, so it has to go first; 0 means it
    // has run or was not queued.
    if (setup_source_) g_source_remove(setup_source_);
    g_main_loop_unref(loop_);
  }

  void add_plugin(std::shared_ptr<platform::Plugin> plugin) override {
    router_.add_plugin(std::move(plugin));
  }
  void set_setup_hook(platform::SetupHook hook) override { setup_hook_ = std::move(hook); }
  void set_window_event_handler(platform::WindowEventHandler) override {}
  void set_invoke_handler(platform::InvokeHandler handler) override {
    router_.set_invoke_handler(std::move(handler));
  }
  void set_asset_resolver(platform::AssetResolver) override {}

  int run() override {
    // A non-zero code from the plugins ends the start here, with no hook queued and no loop run.
    if (const int code = router_.setup_plugins(*this)) return code;
    setup_source_ = g_idle_add_full(G_PRIORITY_HIGH, &HeadlessShell::run_setup_hook, this, nullptr);
    // GLib forgets a quit made before the loop runs, so an exit asked for during plugin set-up has
    // to be seen here.
    if (!exit_requested_.load()) g_main_loop_run(loop_);
    return exit_code_.load();
  }

  void post(std::function<void()> task) override {
    platform::post_to_main_loop(std::move(task));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

  void exit(int code) override {
    bool expected = false;
    // Among exit() calls the first code wins: after exit(3), a later exit(0) still quits the loop,
    // but run() returns 3.
    if (exit_requested_.compare_exchange_strong(expected, true)) exit_code_.store(code);
    platform::quit_main_loop(loop_);
  }

  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions&) override {
    return fail("windows are not available in a run without a display");
  }
  std::shared_ptr<platform::Window> get_window(const std::string&) override { return nullptr; }
  std::vector<std::string> window_labels() override { return {}; }
  void emit(const std::string& event, const Json& payload) override { notify_listeners(event, payload); }

  Result<std::filesystem::path> app_data_dir() override { return platform::user_data_dir(identifier_); }
  Result<std::filesystem::path> app_log_dir() override { return platform::user_log_dir(identifier_); }

 private:
  static gboolean run_setup_hook(gpointer self) {
    auto* shell = static_cast<HeadlessShell*>(self);
    // The source goes away when this returns, so its id is cleared to keep the destructor from
    // removing it again.
    shell->setup_source_ = 0;
    if (!shell->setup_hook_) return G_SOURCE_REMOVE;
    if (!platform::run_guarded_setup_hook(shell->setup_hook_, *shell)) {
      // A failed hook replaces any code that exit() stored before: run() returns 101.
      shell->exit_requested_.store(true);
      shell->exit_code_.store(101);
      g_main_loop_quit(shell->loop_);
    }
    return G_SOURCE_REMOVE;
  }

  std::string identifier_;
  std::thread::id main_;
  GMainLoop* loop_ = nullptr;
  guint setup_source_ = 0;
  platform::CommandRouter router_;
  platform::SetupHook setup_hook_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace

std::shared_ptr<platform::Shell> make_headless_shell(std::string identifier, std::string product_name) {
  return std::make_shared<HeadlessShell>(std::move(identifier), std::move(product_name));
}

}  // namespace murvelle::startup
