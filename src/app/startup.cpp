#include "app/startup.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
// This C library's header declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <optional>

#include "actions/action_map.hpp"
#include "app_context/app_context.hpp"
#include "app_context/asset_store.hpp"
#include "autostart/autostart.hpp"
#include "commands/app/command_set.hpp"
#include "commands/history/history_commands.hpp"
#include "commands/models/model_commands.hpp"
#include "commands/models/model_queries.hpp"
#include "commands/paste/paste_commands.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/shortcut/shortcut_commands.hpp"
#include "commands/transcription/transcription_commands.hpp"
#include "llm_client/llm_client.hpp"
#include "ipc/dispatcher.hpp"
#include "lib/app_dirs.hpp"
#include "app/desktop/gtk_shell_entry.hpp"
#include "app/headless/headless_shell.hpp"
#include "lib/logging.hpp"
#include "app/logging_plugin.hpp"
#include "app/page_plugins.hpp"
#include "app/telemetry_start.hpp"
#include "lib/portable.hpp"
#include "app/desktop/second_instance.hpp"
#include "app/desktop/setup.hpp"
#include "app/updater.hpp"
#include "app/webview_log.hpp"
#include "tray/window.hpp"
#include "platform/grants.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/single_instance.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::startup {
namespace {

// A plugin whose behaviour arrives with its own subsystem; it holds its place in the order,
// and a page's granted call to it learns that it is not there yet.
class NamedPlugin final : public platform::Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle_command(const std::string& command, const platform::InvokeRequest&,
                      const platform::InvokeReply& reply) override {
    reply(fail(ipc::not_available("plugin:" + name_ + "|" + command)));
    return true;
  }

 private:
  std::string name_;
};

// A plugin whose set-up failure ends the start: the shell prints it, and the log file (open
// once the log plugin is set up) keeps it too, as it keeps every other fatal start error.
class LoggedSetup final : public platform::Plugin {
 public:
  explicit LoggedSetup(std::shared_ptr<platform::Plugin> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  Result<void> setup(platform::Shell& shell) override {
    Result<void> r = fail("plugin set-up threw");
    try {
      r = inner_->setup(shell);
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    if (!r)
      logging::error("murvelle_lib", "error while building the application: plugin {}: {}", inner_->name(), r.error());
    return r;
  }
  bool handle_command(const std::string& command, const platform::InvokeRequest& request,
                      const platform::InvokeReply& reply) override {
    return inner_->handle_command(command, request, reply);
  }

 private:
  std::shared_ptr<platform::Plugin> inner_;
};

[[noreturn]] void fatal(const std::string& message) {
  if (auto* client = telemetry::current()) {
    client->capture_error(message);
    client->flush(std::chrono::seconds(2));
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<app_context::AppContext> context;
  bool panicked = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(app_context::app_context(app_context::embedded_assets()));
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// The context is built on a thread with a large stack, joined at once.
app_context::AppContext create_app_context() {
  constexpr size_t kStack = 8u * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// The folder of the library this code runs in (lib/ beside the executable).
std::filesystem::path own_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&fatal), &info) && info.dli_fname)
    return std::filesystem::path(info.dli_fname).parent_path();
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "lib";
}

// Bundled resources sit beside the executable.
std::filesystem::path resource_folder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

// The desktop shell comes from a library of its own, so a start without windows never loads
// GTK or WebKitGTK.
std::shared_ptr<platform::Shell> make_desktop_shell(const platform::GtkShellOptions& options) {
  const std::filesystem::path library = own_folder() / kGtkShellLibrary;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = handle ? ::dlsym(handle, kGtkShellEntry) : nullptr;
  if (!entry) {
    const char* why = ::dlerror();
    fatal("cannot load the desktop shell " + library.string() + ": " + (why ? why : "no entry"));
  }
  std::shared_ptr<platform::Shell> shell;
  if (!reinterpret_cast<MurvelleMakeGtkShell>(entry)(&options, &shell) || !shell)
    fatal("cannot build the desktop shell");
  return shell;
}

// The parent of `pid` by /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');  // the command name may hold anything
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  pid_t parent = -1;
  fields >> state >> parent;
  return fields ? parent : -1;
}

// The web engine's helper processes belong to this run; across the exec they would linger as
// zombies of the new program. Each is asked to end and collected, killed after two seconds.
void end_children() {
  const pid_t self = ::getpid();
  struct Child {
    pid_t pid;
    utils::UniqueFd fd;
  };
  std::vector<Child> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) != self) continue;
    utils::UniqueFd fd(::pidfd_open(pid, 0));
    // Looked at again once held: the number must still name a child of this process.
    if (!fd || parent_of(pid) != self) continue;
    ::pidfd_send_signal(fd.get(), SIGTERM, nullptr, 0);
    children.push_back({pid, std::move(fd)});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& child : children) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{child.fd.get(), POLLIN, 0};
    if (::poll(&ended, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0)
      ::pidfd_send_signal(child.fd.get(), SIGKILL, nullptr, 0);
    ::waitpid(child.pid, nullptr, 0);  // ECHILD at once when the main loop's watch collected it
  }
}

// The restart: this process becomes a fresh start of the program with the same command line.
// Everything that must outlive it is flushed and the instance lock released by now; no
// descriptor of this run reaches the new one, and the new one starts with no signal blocked.
void run_again() {
  std::vector<std::string> args = second_instance::own_command_line();
  if (args.empty()) args.push_back("murvelle");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  end_children();
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long fd = 3, end = ::sysconf(_SC_OPEN_MAX); fd < end; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "cannot restart the program: %s\n", std::strerror(errno));
}

}  // namespace

StartFlags compute_start_flags(const cli::CliArgs& a) {
  StartFlags f;
  f.headless = a.transcribe_file.has_value() || a.list_devices || a.list_models;
  f.full_start = !(a.toggle_transcription || a.toggle_post_process || a.cancel || f.headless);
  return f;
}

std::vector<std::string> plugin_names(bool headless) {
  std::vector<std::string> names{"dialog", "log"};
  if (!headless) names.push_back("single-instance");
  for (const char* n : {"crash-reporter", "fs", "process", "updater", "os", "clipboard-manager",
                        "macos-permissions", "opener", "store", "global-shortcut", "autostart"})
    names.push_back(n);
  return names;
}

void assemble_shell(platform::Shell& shell, Assembly assembly) {
  const auto add = [&shell](std::shared_ptr<platform::Plugin> plugin) {
    shell.add_plugin(std::make_shared<LoggedSetup>(std::move(plugin)));
  };
  add(page_plugins::make_app_plugin(assembly.identity));
  add(page_plugins::make_resources_plugin());
  for (const auto& name : plugin_names(assembly.flags.headless)) {
    if (name == "log" && assembly.log_plugin)
      add(assembly.log_plugin);
    else if (name == "crash-reporter" && assembly.crash_bridge_plugin)
      add(assembly.crash_bridge_plugin);
    else if (name == "single-instance" && !assembly.instance_folder.empty())
      add(second_instance::make_single_instance_plugin(assembly.instance_folder, assembly.instance_folder_note));
    else if (name == "autostart" && assembly.autostart_plugin)
      add(assembly.autostart_plugin);
    else if (name == "updater" && assembly.updater_plugin)
      add(assembly.updater_plugin);
    else if (name == "process")
      add(page_plugins::make_process_plugin());
    else if (name == "fs")
      add(page_plugins::make_fs_plugin(resource_folder()));
    else if (name == "opener")
      add(page_plugins::make_opener_plugin());
    else if (name == "dialog")
      add(page_plugins::make_dialog_plugin());
    else
      add(std::make_shared<NamedPlugin>(name));
  }
  shell.set_setup_hook([args = assembly.args, headless = assembly.flags.headless](
                           platform::Shell& app) { return setup::setup_app(app, args, headless); });
  shell.set_window_event_handler([&shell](platform::Window& w, const platform::WindowEvent& e) {
    window::on_window_event(shell, w, e);
  });
  auto dispatcher = std::make_shared<ipc::Dispatcher>(shell.weak_from_this().lock());
  commands::app::AppHooks hooks;
  hooks.show_main_window = [](platform::Shell& app) { window::show_main_window(app); };
  if (auto r = commands::register_builtin_commands(*dispatcher, std::move(hooks)); !r) fatal(r.error());
  commands::settings_commands::PostProcessHooks post_process;
  post_process.register_shortcut = [](platform::Shell& app, const settings::ShortcutBinding& b) {
    return shortcut::enable_binding(app, b);
  };
  post_process.unregister_shortcut = [](platform::Shell& app, const settings::ShortcutBinding& b) {
    return commands::unregister_shortcut(app, b);
  };
  post_process.fetch_models = [](platform::Shell& app, const std::string& provider_id)
      -> Result<nlohmann::ordered_json> {
    auto models = llm_client::fetch_post_process_models(app, provider_id);
    if (!models) return tl::make_unexpected(models.error());
    return nlohmann::ordered_json(*models);
  };
  if (auto r = commands::register_settings_commands(*dispatcher, std::move(post_process)); !r)
    fatal(r.error());
  if (auto r = commands::register_history_commands(*dispatcher); !r) fatal(r.error());
  if (auto r = commands::register_paste_commands(*dispatcher); !r) fatal(r.error());
  if (auto r = commands::register_shortcut_commands(*dispatcher); !r) fatal(r.error());
  if (auto r = commands::register_transcription_commands(*dispatcher); !r) fatal(r.error());
  if (auto r = commands::register_model_query_commands(*dispatcher); !r) fatal(r.error());
  if (auto r = commands::models::register_model_commands(*dispatcher); !r) fatal(r.error());
  shell.manage(dispatcher);  // joined by run() once the loop has ended
  shell.set_invoke_handler([dispatcher](const platform::InvokeRequest& request, platform::InvokeReply reply) {
    // JavaScriptCore installs its own fault handlers over the crash handler when a page's
    // first message makes its context: ours goes back in front, with theirs behind it.
    for (int sig : telemetry::keep_crash_handler_first())
      logging::debug("murvelle_lib", "Crash handler for SIG{} put back in front of a library's own",
                     sigabbrev_np(sig));
    // The overlay page only shows state: it may read the settings and cancel, nothing else.
    if (!platform::own_command_granted(request.window_label, request.command)) {
      reply(fail(platform::acl_refusal(request.command)));
      return;
    }
    if (!dispatcher->dispatch(request, reply)) reply(fail(ipc::command_not_found(request.command)));
  });
}

void run(cli::CliArgs args) {
  const StartFlags flags = compute_start_flags(args);

  StartedTelemetry telemetry_started = start_telemetry(flags.full_start);
  auto& client = telemetry_started.client;
  auto& monitor = telemetry_started.monitor;

  portable::init_portable_mode();
  app_dirs::create_private_files();

  std::optional<std::string> filter_warning;
  logging::ConsoleFilter console = logging::console_filter_from_env(&filter_warning);

  app_context::AppContext context = create_app_context();

  std::shared_ptr<platform::Shell> shell;
  if (flags.headless) {
    shell = make_headless_shell(context.config.identifier, context.config.product_name);
    // A run without a window reads the settings and leaves their file as it found it, as the
    // listings' own library does; the next start with a window is the one that repairs it.
    settings::read_settings_only(*shell);
  } else {
    platform::GtkShellOptions shell_options;
    shell_options.identifier = context.config.identifier;
    shell_options.product_name = context.config.product_name;
    shell_options.window_icons.push_back({app_context::kWindowIconSize, context.window_icon});
    for (uint32_t side : app_context::kWindowIconSides)
      if (side != app_context::kWindowIconSize) shell_options.window_icons.push_back({side, app_context::window_icon(side)});
    shell = make_desktop_shell(shell_options);
  }
  // What an earlier version left readable to others is the user's alone from this start on.
  if (auto data = app_dirs::resolve_app_data_dir(*shell)) app_dirs::make_private(*data);
  const auto& store = context.assets;
  shell->set_asset_resolver([&store](const std::string& path) {
    return app_context::resolve_asset_request(
        store, path, [](std::string line) { logging::debug("murvelle_lib::assets", "{}", line); });
  });

  logging::LoggingConfig log_config;
  log_config.console = std::move(console);
  log_config.console_to_stderr = flags.headless;
  if (auto dir = app_dirs::log_dir(*shell)) log_config.log_dir = *dir;
  log_config.pending_warning = std::move(filter_warning);
  auto forwarder = std::make_shared<webview_log::Forwarder>(shell);
  log_config.webview = [forwarder](const std::string& message, logging::Level level) {
    forwarder->push(message, level);
  };

  auto instance = platform::choose_instance_folder(context.config.identifier);
  Assembly assembly{args, flags, std::make_shared<logging::LogPlugin>(std::move(log_config)),
                    telemetry::make_bridge_plugin(client),
                    {context.config.product_name, context.config.version.text(), context.config.identifier},
                    std::move(instance.path),
                    autostart::make_autostart_plugin(resource_folder() / app_context::kProgramIconFile)};
  assembly.instance_folder_note = std::move(instance.why_private);
  if (auto settings = app_context::UpdaterSettings::from_json(context.config.plugins["updater"]))
    assembly.updater_plugin =
        updater::make_updater_plugin(updater::options_from_environment(*settings, context.config.version.text()));
  assemble_shell(*shell, std::move(assembly));

  int code = shell->run();
  second_instance::release_instance(*shell);
  // Coordinator first: its actions spawn tasks; then every task and timer is joined.
  actions::shut_down_dictation(*shell);
  if (auto dispatcher = shell->try_state<ipc::Dispatcher>()) dispatcher->shutdown();
  settings::flush_settings();  // while its failure can still be logged
  logging::stop_logging();
  if (client) client->close();
  if (auto restart = shell->try_state<page_plugins::RestartRequest>(); restart && restart->requested.load()) {
    monitor.reset();  // the new process starts its own
    run_again();
  }
  std::exit(code);
}

}  // namespace murvelle::startup
