#include "platform/linux/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/color_scheme.hpp"
#include "platform/command_router.hpp"
#include "platform/event_plugin.hpp"
#include "platform/glib_loop.hpp"
#include "platform/linux/bridge_script.hpp"
#include "platform/linux/gtk_dialogs.hpp"
#include "platform/linux/gtk_toolkit_clipboard.hpp"
#include "platform/linux/main_loop_task.hpp"
#include "platform/linux/script_reply.hpp"
#include "platform/linux/toolkit_thread.hpp"
#include "platform/linux/x11_shape.hpp"
#include "platform/user_dirs.hpp"

namespace murvelle::platform {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

// Every well-formed icon goes into the window's _NET_WM_ICON; GTK copies the pixels.
void set_default_window_icons(const std::vector<GtkShellOptions::WindowIcon>& icons) {
  std::vector<GObjectPtr<GdkPixbuf>> pixbufs;
  GList* list = nullptr;
  for (const auto& icon : icons) {
    if (icon.side == 0 || icon.rgba.size() != size_t{icon.side} * icon.side * 4) continue;
    std::unique_ptr<GBytes, GBytesUnref> bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    const int side = static_cast<int>(icon.side);
    pixbufs.emplace_back(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4));
    list = g_list_append(list, pixbufs.back().get());
  }
  if (list) gtk_window_set_default_icon_list(list);
  g_list_free(list);
}

// Runs closures on the main loop; shared by the shell and its windows so that a window
// handle kept by another thread can still marshal after the shell is gone.
class MainThread {
 public:
  MainThread() : id_(std::this_thread::get_id()) {}

  bool current() const { return std::this_thread::get_id() == id_; }

  void post(std::function<void()> task) { post_to_main_loop(std::move(task)); }

  // Runs `fn` on the main thread and returns its answer; see kMainThreadTimeout.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn) {
    if (current()) return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)] {
      Result<T> answer = fail("window operation failed");
      try {
        answer = fn();
      } catch (const std::exception& e) {
        answer = fail(e.what());
      }
      promise->set_value(std::move(answer));
    });
    if (future.wait_for(kMainThreadTimeout) != std::future_status::ready)
      return fail("window operation timed out waiting for the main loop");
    return future.get();
  }

  void run_or_post(std::function<void()> task) {
    if (current())
      task();
    else
      post(std::move(task));
  }

 private:
  std::thread::id id_;
};

constexpr const char* kPageContentPolicy =
    "script-src 'self'; frame-src 'self'; child-src 'self'; connect-src 'self'; object-src 'self'; base-uri 'self'";

bool theme_name_is_dark(const char* name) {
  if (!name) return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("-dark") != std::string::npos || lower.find(":dark") != std::string::npos;
}

class GtkShellImpl;

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkShellImpl* shell, std::shared_ptr<MainThread> main, std::string label)
      : shell_(shell), main_(std::move(main)), label_(std::move(label)) {}

  std::string label() const override { return label_; }

  Result<void> show() override {
    return with_window("show", [](GtkWindowImpl& w) {
      // A window that shows again starts from nothing: its page may have changed while hidden,
      // and its first frame brings the cut that fits it.
      if (!gtk_widget_get_visible(w.window_)) {
        gtk_widget_realize(w.window_);
        w.reset_shape();
      }
      gtk_widget_show(w.window_);
      if (w.transparent_) gtk_widget_queue_draw(w.window_);
      // On the screen now, not when the loop next runs: a start shows its window before the
      // rest of its set-up.
      gdk_display_flush(gtk_widget_get_display(w.window_));
      return Result<void>{};
    });
  }
  Result<void> hide() override {
    return with_window("hide", [](GtkWindowImpl& w) {
      gtk_widget_hide(w.window_);
      return Result<void>{};
    });
  }
  Result<void> unminimize() override {
    return with_window("unminimize", [](GtkWindowImpl& w) {
      gtk_window_deiconify(GTK_WINDOW(w.window_));
      return Result<void>{};
    });
  }
  Result<void> set_focus() override {
    return with_window("focus", [](GtkWindowImpl& w) {
      gtk_window_present(GTK_WINDOW(w.window_));
      return Result<void>{};
    });
  }
  Result<bool> is_visible() override {
    return with_window<bool>("query", [](GtkWindowImpl& w) -> Result<bool> {
      return gtk_widget_get_visible(w.window_) != FALSE;
    });
  }
  Result<void> set_theme(std::optional<WindowTheme> theme) override;
  Result<WindowTheme> drawn_theme() override;
  Result<void> set_position(PhysicalPosition position) override {
    return with_window("move", [position](GtkWindowImpl& w) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window_));
      gtk_window_move(GTK_WINDOW(w.window_), position.x / scale, position.y / scale);
      return Result<void>{};
    });
  }
  Result<PhysicalPosition> outer_position() override {
    return with_window<PhysicalPosition>("query", [](GtkWindowImpl& w) -> Result<PhysicalPosition> {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window_));
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
      return PhysicalPosition{x * scale, y * scale};
    });
  }
  Result<PhysicalSize> inner_size() override {
    return with_window<PhysicalSize>("query", [](GtkWindowImpl& w) -> Result<PhysicalSize> {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window_));
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
      return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)),
                          static_cast<uint32_t>(std::max(0, height * scale))};
    });
  }
  Result<double> scale_factor() override {
    return with_window<double>("query", [](GtkWindowImpl& w) -> Result<double> {
      return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(w.window_)));
    });
  }
  Result<void> set_physical_rect(PhysicalPosition position, PhysicalSize size) override {
    return with_window("place", [position, size](GtkWindowImpl& w) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window_));
      const int width = std::max(1, static_cast<int>(size.width) / scale);
      const int height = std::max(1, static_cast<int>(size.height) / scale);
      // A window that is not resizable takes its size from its content's request.
      if (w.view_) gtk_widget_set_size_request(GTK_WIDGET(w.view_), width, height);
      // GTK does not shrink a window that is not resizable: let it be for the resize.
      const bool resizable = gtk_window_get_resizable(GTK_WINDOW(w.window_));
      if (!resizable) gtk_window_set_resizable(GTK_WINDOW(w.window_), TRUE);
      gtk_window_set_default_size(GTK_WINDOW(w.window_), width, height);
      gtk_window_resize(GTK_WINDOW(w.window_), width, height);
      gtk_window_move(GTK_WINDOW(w.window_), position.x / scale, position.y / scale);
      if (!resizable) gtk_window_set_resizable(GTK_WINDOW(w.window_), FALSE);
      if (GdkWindow* native = gtk_widget_get_window(w.window_))
        gdk_window_move_resize(native, position.x / scale, position.y / scale, width, height);
      return Result<void>{};
    });
  }
  void emit(const std::string& event, const Json& payload) override;

  // Main thread only from here on.
  // `related`, when given, is a live view of the same context whose web process this one shares.
  Result<void> build(const WindowOptions& options, WebKitWebContext* context, WebKitWebView* related,
                     bool automation, bool rgba_screen);
  void destroy_widget() {
    if (window_) gtk_widget_destroy(window_);
  }
  // An event for this page (bridge_event), sent with the others at its next wait.
  void deliver(std::string event) {
    require_toolkit_thread("a page's events");
    if (!view_) return;
    outbox_.push_back({std::move(event), nullptr});
    send();
  }
  WebKitWebView* view() const { return view_; }

 private:
  template <class T = void, class F>
  Result<T> with_window(const char* what, F fn) {
    std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
    std::string name = what;
    return main_->call<T>([weak, fn, name, label = label_]() -> Result<T> {
      auto w = weak.lock();
      if (!w || !w->window_) return fail("cannot " + name + " window `" + label + "`: it was closed");
      return fn(*w);
    });
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static void on_composited_changed(GdkScreen*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self);

  // A transparent window drawn where nothing composites shows black wherever its page is
  // clear, so it is cut to what the page draws. The cut is taken from each frame as it is
  // drawn and set before the frame reaches the screen, so no frame shows black. It is set on
  // the X window behind GDK's back: GDK paints only inside a shape it knows of, and the page
  // must be free to draw where it drew nothing before. Under a compositor the cut keeps every
  // pixel that is not wholly clear: it changes nothing there, yet a compositor that has taken
  // the screen but does not paint the window yet (or paints it opaque) shows no black.
  bool composited() const;
  void reset_shape();
  void cut_to_page();

  void request_close();
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  // The page hears events and answers in the order they were sent: events go out at its
  // next wait, and an answer sent after them goes right after that.
  struct Outgoing {
    std::string text;
    std::shared_ptr<ScriptReply> reply;  // none for an event
  };
  void answer(std::string text, std::shared_ptr<ScriptReply> reply) {
    outbox_.push_back({std::move(text), std::move(reply)});
    send();
  }
  void send();
  // A new page, or none: what was owed to the old one goes.
  void forget_page() {
    events_wait_.reset();
    outbox_.clear();
  }

  GtkShellImpl* shell_;  // valid while the widget exists: the shell destroys every window first
  std::shared_ptr<MainThread> main_;
  const std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned by the view
  uint64_t page_generation_ = 0;  // bumped per page load so late replies never reach a new page
  const std::string bridge_key_ = new_bridge_key();  // what only the page's own top frame posts
  std::unique_ptr<ScriptReply> events_wait_;  // the page's open wait for events
  std::deque<Outgoing> outbox_;               // what it has not been sent yet
  bool transparent_ = false;
  cairo_region_t* shape_ = nullptr;  // the cut in device pixels; none while uncut
  int last_x_ = 0, last_y_ = 0, last_width_ = 0, last_height_ = 0;
};

class GtkShellImpl final : public Shell {
 public:
  explicit GtkShellImpl(GtkShellOptions options)
      : options_(std::move(options)), main_(std::make_shared<MainThread>()) {
    const char* automation = std::getenv("MURVELLE_AUTOMATION");
    automation_ = automation && std::string(automation) == "1";
    // Pages reach only the plugin commands their window is granted.
    router_.enforce_grants(true);
    router_.add_plugin(std::make_shared<EventPlugin>(*this, pages_));
    // Process-wide names, settable once: the first shell of the process names it.
    static std::once_flag named;
    std::call_once(named, [this] {
      if (!options_.identifier.empty()) g_set_prgname(options_.identifier.c_str());
      if (!options_.product_name.empty()) g_set_application_name(options_.product_name.c_str());
    });
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (options_.headless) {
      display_error_ = "windows are not available in a run without a display";
      return;
    }
    // The pages are a settings UI: their scripts run fast enough without JavaScriptCore's
    // optimising compiler, whose compilations leave tens of MiB in each web process, and a
    // small assumed memory size makes the collector and the engine's caches give memory back
    // sooner. Every collection is a full one: with young collections the engine's timer for
    // full ones stopped for good once one of them ended with a larger heap than it began with
    // (in about half the runs, at the page's start), and what the young ones had kept then
    // piled up until the heap reached its limit (+0.3 MiB a dictation with History open,
    // against +0.07 collecting fully every time, for about 0.1 s more of the web process's
    // CPU a dictation). Full collections start from an 8 MiB heap instead of 32, the pages'
    // live heap being about 10 MiB. The web processes read these from the environment they
    // inherit; a value the user set stays.
    g_setenv("JSC_useDFGJIT", "0", FALSE);
    g_setenv("JSC_forceRAMSize", "268435456", FALSE);
    g_setenv("JSC_useGenerationalGC", "0", FALSE);
    g_setenv("JSC_largeHeapSize", "8388608", FALSE);
    // The windows draw without OpenGL (the web views composite in software), yet GDK would
    // load and probe the GL driver while it opens the display: a noticeable share of the time
    // to the first window. Only GDK's set-up reads the switch, so children never see it.
    const bool gl_chosen = std::getenv("GDK_GL") != nullptr;
    if (!gl_chosen) g_setenv("GDK_GL", "disable", TRUE);
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (!gl_chosen) g_unsetenv("GDK_GL");
    if (!opened) {
      const char* display = std::getenv("DISPLAY");
      display_error_ = std::string("cannot open display: ") + (display ? display : "");
      return;
    }
    gtk_ready_ = true;
    bind_toolkit_thread();
    // A paste on this thread reads the web views' copies directly: asking over X would wait
    // for this same thread to answer.
    manage(make_gtk_toolkit_clipboard(std::this_thread::get_id()));
    set_default_window_icons(options_.window_icons);
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) {
      gboolean prefer_dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
      system_prefers_dark_ = prefer_dark;
      // The desktop portal's choice is the one the tray follows too; GTK 3 reads it nowhere.
      portal_light_ = portal_light_theme();
      if (portal_light_ && *portal_light_ == (prefer_dark != FALSE)) set_prefer_dark(!*portal_light_);
      last_dark_ = current_dark();
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                       G_CALLBACK(&GtkShellImpl::on_theme_notify), this);
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&GtkShellImpl::on_theme_notify), this);
      portal_watch_ = std::make_unique<ColorSchemeWatch>([this] { follow_portal(); });
    }
  }

  ~GtkShellImpl() override {
    event_handler_ = nullptr;  // no callbacks into owners that are being torn down
    portal_watch_.reset();
    if (setup_source_) g_source_remove(setup_source_);
    auto windows = windows_;
    for (auto& [label, window] : windows) window->destroy_widget();
    windows_.clear();
    if (gtk_ready_) {
      if (GtkSettings* settings = gtk_settings_get_default())
        g_signal_handlers_disconnect_by_data(settings, this);
    }
    for (auto& [dir, context] : contexts_) g_signal_handlers_disconnect_by_data(context.get(), this);
    contexts_.clear();
    g_main_loop_unref(loop_);
  }

  void add_plugin(std::shared_ptr<Plugin> plugin) override { router_.add_plugin(std::move(plugin)); }
  void set_setup_hook(SetupHook hook) override { setup_hook_ = std::move(hook); }
  void set_window_event_handler(WindowEventHandler handler) override { event_handler_ = std::move(handler); }
  void set_invoke_handler(InvokeHandler handler) override { router_.set_invoke_handler(std::move(handler)); }
  void set_asset_resolver(AssetResolver resolver) override { resolver_ = std::move(resolver); }

  int run() override {
    if (const int code = router_.setup_plugins(*this)) return code;
    // The hook runs from inside the loop, ahead of anything posted so far.
    setup_source_ = g_idle_add_full(G_PRIORITY_HIGH, &GtkShellImpl::run_setup_hook, this, nullptr);
    if (!exit_requested_.load()) g_main_loop_run(loop_);
    return exit_code_.load();
  }

  void post(std::function<void()> task) override { main_->post(std::move(task)); }
  bool on_main_thread() const override { return main_->current(); }

  void show_fatal_error(const std::string& message) override {
    if (!gtk_ready_ || !on_main_thread()) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", kFatalErrorTitle);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kFatalErrorTitle);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  void exit(int code) override {
    bool expected = false;
    if (exit_requested_.compare_exchange_strong(expected, true)) exit_code_.store(code);
    quit_main_loop(loop_);
  }

  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override {
    return main_->call<std::shared_ptr<Window>>([this, options] { return create_on_main(options); });
  }

  std::shared_ptr<Window> get_window(const std::string& label) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::vector<std::string> window_labels() override {
    std::lock_guard lock(windows_mutex_);
    return window_order_;
  }

  void emit(const std::string& event, const Json& payload) override {
    send_to_pages(event, payload);
    notify_listeners(event, payload);
  }

  // Pages listen for any target, so every page that listens to the event hears it, also one
  // sent to one window; the others are sent nothing. One task keeps the order across pages.
  void send_to_pages(const std::string& event, const Json& payload) {
    std::vector<std::weak_ptr<GtkWindowImpl>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, window] : windows_)
        if (pages_->listens(label, event)) targets.push_back(window);
    }
    if (targets.empty()) return;
    main_->run_or_post([targets = std::move(targets), message = bridge_event(event, payload)] {
      for (const auto& weak : targets)
        if (auto w = weak.lock()) w->deliver(message);
    });
  }

  Result<std::filesystem::path> app_data_dir() override { return user_data_dir(options_.identifier); }
  Result<std::filesystem::path> app_log_dir() override { return user_log_dir(options_.identifier); }

  // Main thread, called by windows.
  void dispatch(const InvokeRequest& request, InvokeReply reply) { router_.dispatch(request, std::move(reply)); }
  void window_event(GtkWindowImpl& window, const WindowEvent& event) {
    if (!event_handler_) return;
    try {
      event_handler_(window, event);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "window event handler failed: %s\n", e.what());
    }
  }
  PageListeners& page_listeners() { return *pages_; }
  void forget_window(const std::string& label) {
    pages_->forget(label);
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
    window_order_.erase(std::remove(window_order_.begin(), window_order_.end(), label), window_order_.end());
  }
  bool drawn_dark() const { return last_dark_.load(); }
  Result<void> apply_theme(std::optional<WindowTheme> theme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return fail("no GTK settings to change the theme");
    forced_theme_ = theme;
    const bool dark = theme ? (*theme == WindowTheme::Dark) : system_dark();
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    // Every set reloads the whole theme (tens of milliseconds at start), even to the value
    // it has; following the system needs no set when the property already says so.
    const bool differs = (now != FALSE) != dark;
    if (theme || differs) set_prefer_dark(dark);
    last_dark_ = current_dark();
    return {};
  }

 private:
  Result<std::shared_ptr<Window>> create_on_main(const WindowOptions& options) {
    if (!gtk_ready_) return fail(display_error_);
    if (options.label.empty()) return fail("a window needs a label");
    {
      std::lock_guard lock(windows_mutex_);
      if (windows_.count(options.label))
        return fail("a window with the label `" + options.label + "` already exists");
    }
    auto context = context_for(options.data_directory);
    if (!context) return fail(context.error());
    auto window = std::make_shared<GtkWindowImpl>(this, main_, options.label);
    GdkScreen* screen = gdk_screen_get_default();
    // Whether a compositor runs now or not: one may come or go while the program runs, and
    // a window keeps the visual it was made with.
    const bool rgba = screen && gdk_screen_get_rgba_visual(screen);
    // The windows share one web process: a second process would hold its own copy of the
    // engine and the shared module for a page that shows a few elements.
    WebKitWebView* related = nullptr;
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& label : window_order_) {
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second->view()) continue;
        if (webkit_web_view_get_context(it->second->view()) != *context) continue;
        related = it->second->view();
        break;
      }
    }
    if (auto built = window->build(options, *context, related, automation_, rgba); !built)
      return fail(built.error());
    std::lock_guard lock(windows_mutex_);
    windows_[options.label] = window;
    window_order_.push_back(options.label);
    if (!automation_view_owner_) automation_view_owner_ = options.label;
    return std::shared_ptr<Window>(window);
  }

  // One web context per data folder; the asset scheme is registered once on each.
  Result<WebKitWebContext*> context_for(const std::optional<std::filesystem::path>& data_directory) {
    const std::string key = data_directory ? data_directory->string() : std::string();
    if (auto it = contexts_.find(key); it != contexts_.end()) return it->second.get();
    GObjectPtr<WebKitWebContext> context;
    if (data_directory) {
      std::error_code ec;
      std::filesystem::create_directories(*data_directory, ec);
      if (ec) return fail("cannot create the web-view data folder " + key + ": " + ec.message());
      const std::string cache = (*data_directory / "cache").string();
      GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
          "base-data-directory", key.c_str(), "base-cache-directory", cache.c_str(), nullptr));
      context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    } else {
      context.reset(webkit_web_context_new());
    }
    webkit_web_context_register_uri_scheme(context.get(), kAssetScheme, &GtkShellImpl::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    // Only one context of a process may be driven by automation: the first one.
    if (automation_ && !automation_context_) {
      webkit_web_context_set_automation_allowed(context.get(), TRUE);
      g_signal_connect(context.get(), "automation-started", G_CALLBACK(&GtkShellImpl::on_automation_started),
                       this);
      automation_context_ = true;
    }
    WebKitWebContext* raw = context.get();
    contexts_.emplace(key, std::move(context));
    return raw;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShellImpl*>(self)->answer_asset(request);
  }

  void answer_asset(WebKitURISchemeRequest* request) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw_path ? raw_path : "/";
    Result<Asset> asset = fail("no asset resolver is set");
    if (resolver_) {
      try {
        asset = resolver_(path);
      } catch (const std::exception& e) {
        asset = fail(e.what());
      }
    }
    std::vector<uint8_t> body;
    std::string mime = "text/plain";
    guint status = 200;
    if (asset) {
      body = std::move(asset->bytes);
      mime = asset->mime_type.empty() ? "application/octet-stream" : asset->mime_type;
    } else {
      status = 404;
      body.assign(asset.error().begin(), asset.error().end());
    }
    std::unique_ptr<GBytes, GBytesUnref> bytes(g_bytes_new(body.data(), body.size()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    // Explicit headers so fetch() sees the type too. The pages take scripts, frames, connections
    // and objects from their own scheme only: whatever markup reaches a page (a note, a model's
    // description) cannot bring in code or a frame of another origin.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kPageContentPolicy);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<GtkShellImpl*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->options_.product_name.empty()
                                               ? shell->options_.identifier.c_str()
                                               : shell->options_.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShellImpl::on_automation_create_view), self);
  }

  // The session drives the program's own main window; it never opens new ones.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    auto* shell = static_cast<GtkShellImpl*>(self);
    std::shared_ptr<GtkWindowImpl> target;
    {
      std::lock_guard lock(shell->windows_mutex_);
      auto it = shell->windows_.find("main");
      if (it == shell->windows_.end() && shell->automation_view_owner_)
        it = shell->windows_.find(*shell->automation_view_owner_);
      if (it != shell->windows_.end()) target = it->second;
    }
    return target ? target->view() : nullptr;
  }

  static gboolean run_setup_hook(gpointer self) {
    auto* shell = static_cast<GtkShellImpl*>(self);
    shell->setup_source_ = 0;
    if (!shell->setup_hook_) return G_SOURCE_REMOVE;
    if (!run_guarded_setup_hook(shell->setup_hook_, *shell)) {
      shell->exit_requested_.store(true);
      shell->exit_code_.store(101);
      g_main_loop_quit(shell->loop_);
    }
    return G_SOURCE_REMOVE;
  }

  bool system_dark() const { return portal_light_ ? !*portal_light_ : system_prefers_dark_; }

  void set_prefer_dark(bool dark) {
    applying_theme_ = true;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    applying_theme_ = false;
  }

  // The portal announced a new color-scheme: the windows follow it unless the program chose.
  void follow_portal() {
    portal_light_ = portal_light_theme();
    if (!forced_theme_ && (current_dark() != system_dark())) set_prefer_dark(system_dark());
    report_theme();
  }

  bool current_dark() const {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    const bool dark = prefer_dark || theme_name_is_dark(name);
    g_free(name);
    return dark;
  }

  static void on_theme_notify(GObject*, GParamSpec* spec, gpointer self) {
    auto* shell = static_cast<GtkShellImpl*>(self);
    if (shell->applying_theme_) return;
    if (!shell->forced_theme_ && g_strcmp0(spec->name, "gtk-application-prefer-dark-theme") == 0) {
      gboolean prefer_dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
      shell->system_prefers_dark_ = prefer_dark;
    }
    shell->report_theme();
  }

  // Tells every window when the drawn theme changed.
  void report_theme() {
    const bool dark = current_dark();
    if (dark == last_dark_.load()) return;
    last_dark_.store(dark);
    WindowEvent event;
    event.kind = WindowEventKind::ThemeChanged;
    event.theme = dark ? WindowTheme::Dark : WindowTheme::Light;
    std::vector<std::shared_ptr<GtkWindowImpl>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, window] : windows_) targets.push_back(window);
    }
    for (auto& window : targets) window_event(*window, event);
  }

  GtkShellOptions options_;
  std::shared_ptr<MainThread> main_;
  GMainLoop* loop_ = nullptr;
  guint setup_source_ = 0;  // pending setup-hook call, main thread
  bool gtk_ready_ = false;
  std::string display_error_;
  bool automation_ = false;
  bool automation_context_ = false;
  std::optional<std::string> automation_view_owner_;

  CommandRouter router_;
  SetupHook setup_hook_;
  WindowEventHandler event_handler_;
  AssetResolver resolver_;

  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};

  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  std::shared_ptr<PageListeners> pages_ = std::make_shared<PageListeners>();
  std::vector<std::string> window_order_;
  std::map<std::string, GObjectPtr<WebKitWebContext>> contexts_;  // main thread

  // Theme, main thread only.
  bool system_prefers_dark_ = false;  // GTK's own setting
  std::optional<bool> portal_light_;   // the desktop portal's, when it states one
  std::unique_ptr<ColorSchemeWatch> portal_watch_;
  std::atomic<bool> last_dark_{false};  // read by any thread through Window::drawn_theme
  bool applying_theme_ = false;
  std::optional<WindowTheme> forced_theme_;
};

// ---------------------------------------------------------------------------

void GtkWindowImpl::send() {
  require_toolkit_thread("a page's answers");
  while (!outbox_.empty()) {
    if (outbox_.front().reply) {
      outbox_.front().reply->answer(outbox_.front().text);
      outbox_.pop_front();
      continue;
    }
    if (!events_wait_) return;
    std::vector<std::string> events;
    for (; !outbox_.empty() && !outbox_.front().reply; outbox_.pop_front())
      events.push_back(std::move(outbox_.front().text));
    events_wait_->answer(bridge_event_batch(events));
    events_wait_.reset();
  }
}

void GtkWindowImpl::emit(const std::string& event, const Json& payload) {
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  main_->run_or_post([weak, event, payload] {
    // A window still shown belongs to a live shell.
    if (auto w = weak.lock(); w && w->window_) w->shell_->send_to_pages(event, payload);
  });
}

Result<WindowTheme> GtkWindowImpl::drawn_theme() {
  return shell_->drawn_dark() ? WindowTheme::Dark : WindowTheme::Light;
}

Result<void> GtkWindowImpl::set_theme(std::optional<WindowTheme> theme) {
  return with_window("set the theme of", [theme](GtkWindowImpl& w) { return w.shell_->apply_theme(theme); });
}

Result<void> GtkWindowImpl::build(const WindowOptions& o, WebKitWebContext* context, WebKitWebView* related,
                                  bool automation, bool rgba_screen) {
  content_ = webkit_user_content_manager_new();
  const std::string init = bridge_init_script(label_, bridge_key_);
  WebKitUserScript* script =
      webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(&GtkWindowImpl::on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandlerName,
                                                                              nullptr)) {
    g_object_unref(content_);
    content_ = nullptr;
    return fail("cannot register the command bridge of window `" + label_ + "`");
  }

  // A related view takes its context from the view it relates to.
  GtkWidget* view =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                        content_, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content_, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content_);  // the view holds it from now on
  view_ = WEBKIT_WEB_VIEW(view);
  // The pages are small forms that need no GPU compositing; without it the web process
  // of a window stays about 60 MiB smaller for the whole run.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Dialogs find the window they are modal for by this tag.
  g_object_set_data_full(G_OBJECT(window_), kWindowLabelKey, g_strdup(label_.c_str()), g_free);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(o.width), static_cast<int>(o.height));
  if (o.min_width || o.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(o.min_width.value_or(0));
    hints.min_height = static_cast<int>(o.min_height.value_or(0));
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, o.resizable);
  gtk_window_set_decorated(win, o.decorations);
  gtk_window_set_deletable(win, o.closable);
  gtk_window_set_keep_above(win, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, o.skip_taskbar);
  gtk_window_set_accept_focus(win, o.focusable);
  gtk_window_set_focus_on_map(win, o.focusable && o.focused);
  if (o.position) gtk_window_move(win, static_cast<int>(o.position->first), static_cast<int>(o.position->second));
  transparent_ = o.transparent;
  if (o.transparent) {
    if (rgba_screen) gtk_widget_set_visual(window_, gdk_screen_get_rgba_visual(gdk_screen_get_default()));
    g_signal_connect(gtk_widget_get_screen(window_), "composited-changed",
                     G_CALLBACK(&GtkWindowImpl::on_composited_changed), this);
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkWindowImpl::on_draw), this);
    g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(&GtkWindowImpl::on_visibility), this);
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }

  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowImpl::on_focus), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
  g_signal_connect(view_, "close", G_CALLBACK(&GtkWindowImpl::on_view_close), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);

  std::string path = o.url_path.empty() ? "/" : o.url_path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  const std::string uri = std::string(kAssetScheme) + "://localhost" + path;
  webkit_web_view_load_uri(view_, uri.c_str());
  if (o.visible) gtk_widget_show(window_);
  return {};
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  auto keep = w->shared_from_this();
  bool prevented = false;
  WindowEvent event;
  event.kind = WindowEventKind::CloseRequested;
  event.prevent_close = &prevented;
  w->shell_->window_event(*w, event);
  return prevented ? TRUE : FALSE;  // FALSE lets GTK destroy the window
}

void GtkWindowImpl::request_close() {
  if (!window_) return;
  bool prevented = false;
  WindowEvent event;
  event.kind = WindowEventKind::CloseRequested;
  event.prevent_close = &prevented;
  shell_->window_event(*this, event);
  if (!prevented) gtk_widget_destroy(window_);
}

void GtkWindowImpl::on_view_close(WebKitWebView*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  auto keep = w->shared_from_this();
  w->request_close();
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  auto keep = w->shared_from_this();
  if (w->shape_) cairo_region_destroy(w->shape_);
  w->shape_ = nullptr;
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w->window_), w);
  if (w->content_) g_signal_handlers_disconnect_by_data(w->content_, w);
  if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
  w->forget_page();
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->content_ = nullptr;
  GtkShellImpl* shell = w->shell_;
  shell->forget_window(w->label_);
  WindowEvent event;
  event.kind = WindowEventKind::Destroyed;
  shell->window_event(*w, event);
}

gboolean GtkWindowImpl::on_focus(GtkWidget*, GdkEventFocus* focus, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  WindowEvent event;
  event.kind = WindowEventKind::Focused;
  event.focused = focus->in != 0;
  w->shell_->window_event(*w, event);
  return FALSE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (configure->width != w->last_width_ || configure->height != w->last_height_) {
    w->last_width_ = configure->width;
    w->last_height_ = configure->height;
    WindowEvent event;
    event.kind = WindowEventKind::Resized;
    w->shell_->window_event(*w, event);
  }
  if (configure->x != w->last_x_ || configure->y != w->last_y_) {
    w->last_x_ = configure->x;
    w->last_y_ = configure->y;
    WindowEvent event;
    event.kind = WindowEventKind::Moved;
    w->shell_->window_event(*w, event);
  }
  return FALSE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<GtkWindowImpl*>(self);
  ++w->page_generation_;
  w->forget_page();
  w->shell_->page_listeners().forget(w->label_);  // the new page's bridge starts empty
}

// The windows show the application's own pages only: no frame of theirs goes anywhere else,
// and no page of theirs is replaced by another origin's (the asset scheme's policy keeps the
// pages from asking for one, this keeps anything from answering one).
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  auto allowed = [](const char* uri) { return uri && (is_app_page_uri(uri) || g_str_has_prefix(uri, "about:")); };
  const char* current = webkit_web_view_get_uri(view);
  if (!current || !is_app_page_uri(current)) return FALSE;
  WebKitURIRequest* request = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    request = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    request = webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  if (!request || allowed(webkit_uri_request_get_uri(request))) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool GtkWindowImpl::composited() const {
  GdkScreen* screen = gtk_widget_get_screen(window_);
  return gdk_screen_is_composited(screen) && gtk_widget_get_visual(window_) == gdk_screen_get_rgba_visual(screen);
}

void GtkWindowImpl::reset_shape() {
  if (!transparent_ || !window_ || !gtk_widget_get_realized(window_)) return;
  if (shape_) cairo_region_destroy(shape_);
  shape_ = nullptr;
  // Nothing shows until a frame says what the page draws.
  shape_ = cairo_region_create();
  set_x11_bounding_shape(gtk_widget_get_window(window_), shape_);
}

gboolean GtkWindowImpl::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Where the page draws nothing the window must be clear, not whatever the paint began with.
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  if (w->transparent_) w->cut_to_page();
  return FALSE;
}

// The cut becomes the pixels the page's frame about to be drawn covers more than half, or at
// all under a compositor.
void GtkWindowImpl::cut_to_page() {
  if (!view_ || !gtk_widget_get_realized(window_)) return;
  const uint32_t inside = composited() ? 1 : 128;
  const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  GtkAllocation at;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &at);
  if (at.width <= 0 || at.height <= 0) return;
  cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, at.width * scale, at.height * scale);
  cairo_surface_set_device_scale(pixels, scale, scale);
  cairo_t* copy = cairo_create(pixels);
  gtk_widget_draw(GTK_WIDGET(view_), copy);
  cairo_destroy(copy);
  cairo_surface_flush(pixels);
  const unsigned char* data = cairo_image_surface_get_data(pixels);
  const int stride = cairo_image_surface_get_stride(pixels);
  const int width = cairo_image_surface_get_width(pixels), height = cairo_image_surface_get_height(pixels);
  cairo_region_t* shape = cairo_region_create();
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < width;) {
      if ((row[x] >> 24) < inside) {
        ++x;
        continue;
      }
      const int from = x;
      while (x < width && (row[x] >> 24) >= inside) ++x;
      const cairo_rectangle_int_t run{at.x * scale + from, at.y * scale + y, x - from, 1};
      cairo_region_union_rectangle(shape, &run);
    }
  }
  cairo_surface_destroy(pixels);
  if (shape_ && cairo_region_equal(shape, shape_)) {
    cairo_region_destroy(shape);
    return;
  }
  if (shape_) cairo_region_destroy(shape_);
  shape_ = shape;
  set_x11_bounding_shape(gtk_widget_get_window(window_), shape_);
}

// While the page draws nothing the cut hides the whole window, and the server calls it covered:
// the web view would take that for hidden and stop drawing the page that ends it. Connected
// before the view's own handler, this one tells it the window shows.
gboolean GtkWindowImpl::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (event->state == GDK_VISIBILITY_FULLY_OBSCURED && w->shape_ && cairo_region_is_empty(w->shape_))
    event->state = GDK_VISIBILITY_UNOBSCURED;
  return FALSE;
}

void GtkWindowImpl::on_composited_changed(GdkScreen*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // A compositor came or went: the next frame is cut for the new state.
  if (w->window_ && gtk_widget_get_visible(w->window_)) gtk_widget_queue_draw(w->window_);
}

gboolean GtkWindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->handle_message(value, reply);
  return TRUE;  // every message is answered, by its ScriptReply
}

void GtkWindowImpl::handle_message(JSCValue* value, WebKitScriptMessageReply* script_reply) {
  auto owed = std::make_unique<ScriptReply>(script_reply);
  if (!view_ || !jsc_value_is_string(value)) return;
  gchar* raw = jsc_value_to_string(value);
  std::string_view text = raw ? raw : "";
  // The engine lets every frame post to the handler; only the top frame's bridge holds the key.
  const bool keyed = text.substr(0, bridge_key_.size()) == bridge_key_;
  auto message = parse_bridge_message(keyed ? text.substr(bridge_key_.size()) : text);
  g_free(raw);
  if (!message) return;  // no id: not a message of the bridge

  const char* uri = webkit_web_view_get_uri(view_);
  const bool app_page = uri && is_app_page_uri(uri);
  if (keyed && app_page && !message->refusal && message->command == kBridgeEventsCommand) {
    events_wait_ = std::move(owed);  // a page has one wait open: a second one ends the first
    send();
    return;
  }

  const uint64_t generation = page_generation_;
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  auto main = main_;
  // The answer may come from any thread, and the last copy of the function may go on any
  // thread: the reply itself is touched on the main thread only (one left when the loop has
  // already stopped is never freed).
  std::shared_ptr<ScriptReply> shared(owed.release(), [main](ScriptReply* r) { main->run_or_post([r] { delete r; }); });
  InvokeReply reply = [weak, main, generation, shared](Result<Json> answer) {
    main->run_or_post([weak, generation, shared, text = bridge_reply(answer)]() mutable {
      auto w = weak.lock();
      if (w && w->page_generation_ == generation) w->answer(std::move(text), std::move(shared));
    });
  };

  if (!app_page) {
    reply(fail("command rejected: the page is not one of the application's own pages"));
    return;
  }
  if (!keyed) {
    reply(fail("command rejected: the message did not come from the page's own bridge"));
    return;
  }
  if (message->refusal) {
    reply(fail(*message->refusal));
    return;
  }
  InvokeRequest request{label_, std::move(message->command), std::move(message->args)};
  shell_->dispatch(request, std::move(reply));
}

}  // namespace

std::shared_ptr<Shell> make_gtk_shell(GtkShellOptions options) {
  return std::make_shared<GtkShellImpl>(std::move(options));
}

}  // namespace murvelle::platform
