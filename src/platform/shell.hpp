#pragma once
// The desktop shell: main loop, windows with web views, the command/event bridge,
// managed state and the embedded-asset scheme. One implementation runs on GTK and
// WebKitGTK (platform/linux), another records everything for tests (platform/fake).
#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.hpp"

namespace murvelle::platform {

// Ordered: command replies and event payloads keep the key order their builders give.
using Json = nlohmann::ordered_json;

enum class WindowTheme { Light, Dark };

// Everything a window is created with. Sizes are logical pixels.
struct WindowOptions {
  std::string label;
  std::string url_path = "/";  // path inside the asset store
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  std::optional<std::pair<double, double>> position;  // logical, top-left
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  std::optional<std::filesystem::path> data_directory;  // web-view user data
};

struct PhysicalPosition { int32_t x = 0, y = 0; };
struct PhysicalSize { uint32_t width = 0, height = 0; };

// A window found by label. Operations may be called from any thread; they take
// effect on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  // nullopt: follow the system theme.
  virtual Result<void> set_theme(std::optional<WindowTheme> theme) = 0;
  // The theme the window is drawn in now (forced or the system's).
  virtual Result<WindowTheme> drawn_theme() { return fail("the window's theme is not known"); }
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<double> scale_factor() = 0;
  // Moves and sizes the outer window in physical pixels without activating or restacking it.
  virtual Result<void> set_physical_rect(PhysicalPosition position, PhysicalSize size) {
    (void)position; (void)size;
    return fail("this window cannot be placed");
  }
  // Sends an event to this window. Pages listen for any target, so every page's listeners of
  // the event hear it; back-end listeners hear only Shell::emit.
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

enum class WindowEventKind { CloseRequested, ThemeChanged, Focused, Resized, Moved, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  WindowTheme theme = WindowTheme::Light;  // ThemeChanged
  bool focused = false;                    // Focused
  // CloseRequested: set by the handler to keep the window open.
  bool* prevent_close = nullptr;
  void prevent_default() const {
    if (prevent_close) *prevent_close = true;
  }
};

// One command call from a page. `reply` must be called exactly once.
struct InvokeRequest {
  std::string window_label;
  std::string command;
  Json args;
  // A raw byte body sent instead of JSON arguments.
  std::optional<std::vector<uint8_t>> raw = std::nullopt;
};
using InvokeReply = std::function<void(Result<Json>)>;

// Bytes and content type of an answer on the asset scheme.
struct Asset {
  std::vector<uint8_t> bytes;
  std::string mime_type;
};

class Shell;

// Something the shell sets up when the application is built, in registration order.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Result<void> setup(Shell& shell) { (void)shell; return {}; }
  // Commands addressed "plugin:<name>|<command>". Return false when unknown.
  virtual bool handle_command(const std::string& command, const InvokeRequest& request,
                              const InvokeReply& reply) {
    (void)command; (void)request; (void)reply;
    return false;
  }
};

using SetupHook = std::function<Result<void>(Shell&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using InvokeHandler = std::function<void(const InvokeRequest&, InvokeReply)>;
using AssetResolver = std::function<Result<Asset>(const std::string& path)>;

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  virtual ~Shell() = default;

  // Builder side: called before run().
  virtual void add_plugin(std::shared_ptr<Plugin> plugin) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_asset_resolver(AssetResolver resolver) = 0;
  // Sets plugins up in order, then runs the loop; the setup hook runs from inside the
  // loop. Returns the exit code.
  virtual int run() = 0;

  // Main loop.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  virtual void exit(int code) = 0;
  // A start that cannot go on tells the user, who may have started it from a menu and never
  // sees stderr: a message box when a display is open, waiting until it is dismissed.
  virtual void show_fatal_error(const std::string& message) { (void)message; }

  // Windows.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  // Events to every window, then to the back-end listeners of the event.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // A back-end listener runs on the emitting thread and stays for the life of the shell.
  using EventListener = std::function<void(const Json& payload)>;
  void listen(const std::string& event, EventListener listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.emplace_back(event, std::move(listener));
  }

  // Per-user folders named after the application identifier.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> app_log_dir() = 0;

  // Managed state, one value per type. A second registration keeps the first.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    bool added = false;
    {
      std::lock_guard lock(state_mutex_);
      added = state_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    if (added) state_added(typeid(T));
    return added;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }
  // The managed T, made at its first use. Racing first uses may each make one; all of them
  // get the one registered first.
  template <class T, class Make>
  std::shared_ptr<T> state_or(Make&& make) {
    if (auto known = try_state<T>()) return known;
    manage<T>(std::forward<Make>(make)());
    return try_state<T>();
  }
  template <class T>
  std::shared_ptr<T> state_or_default() {
    return state_or<T>([] { return std::make_shared<T>(); });
  }

 protected:
  // Told of each type's first registration, outside the state lock; the test shell records the order.
  virtual void state_added(const std::type_info& type) { (void)type; }

  // Called by every emit after the windows; a failing listener does not stop the others.
  void notify_listeners(const std::string& event, const Json& payload) {
    std::vector<EventListener> matching;
    {
      std::lock_guard lock(listeners_mutex_);
      for (const auto& [name, listener] : listeners_)
        if (name == event) matching.push_back(listener);
    }
    for (const auto& listener : matching) {
      try {
        listener(payload);
      } catch (...) {
      }
    }
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> state_;
  std::mutex listeners_mutex_;
  std::vector<std::pair<std::string, EventListener>> listeners_;
};

using AppHandle = std::shared_ptr<Shell>;

// Scheme of the embedded pages: murvelle://localhost/<path>.
inline constexpr const char* kAssetScheme = "murvelle";

}  // namespace murvelle::platform
