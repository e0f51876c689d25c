/*
 * Turns requests for a tray update into one stored snapshot and at most one pending apply. A
 * request takes a number and the icon state under the state's mutex, builds its snapshot, loads
 * the icon picture if it is not cached, and stores the result unless a newer request got there
 * first; apply_tray_state then runs as posted work. Requests from the main thread do the slow part
 * on the worker of TraySyncState, other threads do it in place. Neither mutex is held while a
 * snapshot is built or a file is read.
 */
#include <algorithm>
#include <exception>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "lib/logging.hpp"
#include "settings/settings_store.hpp"
#include "tray/tray.hpp"

namespace murvelle::tray {

TraySyncState::TraySyncState(TraySources sources) : sources_(std::move(sources)) {}

TraySyncState::~TraySyncState() {
  {
    std::lock_guard lock(worker_mutex_);
    // Set under the lock so the worker can't miss it between testing its condition and going to
    // sleep.
    stop_ = true;
  }
  worker_cv_.notify_all();
  if (!worker_.joinable()) return;
  // The last owner may let go on the worker itself, which then simply ends.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

// Runs work in queue order, one item at a time, on a worker that the first call starts. Once stop_
// is set, new work is dropped.
void TraySyncState::run_off_main(std::function<void()> work) {
  std::lock_guard lock(worker_mutex_);
  if (stop_) return;
  work_.push_back(std::move(work));
  if (!worker_.joinable()) {
    // The new thread blocks on worker_mutex_ until this call returns, and by then the item is
    // queued.
    worker_ = std::thread([this] {
      std::unique_lock lock(worker_mutex_);
      for (;;) {
        worker_cv_.wait(lock, [this] { return stop_ || !work_.empty(); });
        // Tests the queue and not stop_, so items already queued still run after a stop.
        if (work_.empty()) return;
        auto next = std::move(work_.front());
        work_.pop_front();
        // Set in the same locked section that empties the queue; otherwise drain() could see no
        // work while this item is about to run.
        busy_ = true;
        lock.unlock();
        try {
          next();
        } catch (const std::exception& e) {
          logging::error(kLogTarget, "Tray update failed: {}", e.what());
        } catch (...) {
          logging::error(kLogTarget, "Tray update failed: unknown panic");
        }
        lock.lock();
        busy_ = false;
        // drain() and the worker wait on the same variable, so all are woken: a single wake-up
        // could reach the wrong one.
        worker_cv_.notify_all();
      }
    });
  }
  worker_cv_.notify_all();
}

// Must not be called from queued work: busy_ is true while that runs, so the wait would not end.
void TraySyncState::drain() {
  std::unique_lock lock(worker_mutex_);
  worker_cv_.wait(lock, [this] { return work_.empty() && !busy_; });
}

// A light theme takes the "_dark" picture: Recording gives "resources/tray_recording_dark.png"
// when light and "resources/tray_recording.png" when dark. The path is relative to the resource
// directory and is also the key in icon_cache.
std::string icon_path_for(TrayIconState state, bool light_theme) {
  const char* base = state == TrayIconState::Recording      ? "resources/tray_recording"
                     : state == TrayIconState::Transcribing ? "resources/tray_transcribing"
                                                            : "resources/tray_idle";
  return std::string(base) + (light_theme ? "_dark.png" : ".png");
}

namespace {

// The desktop's answer comes before the window's. A source that is unset or has no answer passes
// the question on, and with no answer at all the theme counts as dark.
bool light_theme(const TraySources& sources) {
  if (sources.os_light_theme)
    if (auto light = sources.os_light_theme()) return *light;
  if (sources.window_light_theme)
    if (auto light = sources.window_light_theme()) return *light;
  return false;
}

void dispatch_tray_apply(platform::Shell& app) {
  try {
    // Weak: the closure may wait in the shell's own queue, and a loop that has ended never runs it.
    app.post([weak = app.weak_from_this()] {
      if (auto handle = weak.lock()) apply_tray_state(*handle);
    });
  } catch (const std::exception& e) {
    logging::error(kLogTarget, "Failed to dispatch tray update to the main thread: {}", e.what());
    if (auto sync = app.try_state<TraySyncState>()) {
      std::lock_guard lock(sync->mutex);
      // Without this reset later requests would believe an apply is on its way and none would be
      // posted again.
      sync->apply_pending = false;
    }
  }
}

// Steps after the request took its number: build, load the icon, store, post.
void finish_request(platform::Shell& app, TraySyncState& sync, uint64_t n, TrayIconState s) {
  auto snapshot = build_tray_snapshot(app, sync, s);
  bool cached = false;
  {
    std::lock_guard lock(sync.mutex);
    cached = sync.icon_cache.count(snapshot.icon_path) != 0;
  }
  std::optional<platform::TrayImage> decoded;
  if (!cached) {
    // A failed load does not stop the request: the menu still gets its update, and as nothing is
    // cached the next request tries the file again.
    auto image = load_png_rgba(sync.sources().resource_dir / snapshot.icon_path);
    if (image)
      decoded = std::move(*image);
    else
      logging::error(kLogTarget, "Failed to load tray icon '{}': {}", snapshot.icon_path, image.error());
  }
  bool was_pending = false;
  {
    std::lock_guard lock(sync.mutex);
    // Stored even if this request turns out to be superseded, as the picture serves later ones.
    if (decoded) sync.icon_cache[snapshot.icon_path] = std::move(*decoded);
    // Requests on different threads can finish out of order. If request 4 has stored its snapshot,
    // request 3 arrives with 3 < 4 and is dropped, so older data does not replace newer.
    if (n < sync.wanted_request) {
      logging::trace(kLogTarget, "tray sync: request {} superseded by {}", n, sync.wanted_request);
      return;
    }
    sync.wanted = std::move(snapshot);
    sync.wanted_request = n;
    // The request that turns the flag from false to true posts the apply; later ones rely on it,
    // since it reads the wanted snapshot when it runs.
    was_pending = sync.apply_pending;
    sync.apply_pending = true;
  }
  if (!was_pending)
    dispatch_tray_apply(app);
  else
    logging::trace(kLogTarget, "tray sync: apply already pending");
}

void request(platform::Shell& app, std::optional<TrayIconState> new_state) {
  auto sync = app.try_state<TraySyncState>();
  if (!sync) return;
  uint64_t n = 0;
  TrayIconState s{};
  {
    std::lock_guard lock(sync->mutex);
    // Kept even when there is no icon yet, so the first refresh after its creation shows the
    // current state.
    if (new_state) sync->icon_state = *new_state;
    // Number and state are taken in one locked section, so a higher number never carries an older
    // state.
    n = ++sync->request_seq;
    s = sync->icon_state;
  }
  if (!app.try_state<platform::TrayIcon>()) return;
  if (app.on_main_thread()) {
    std::weak_ptr<platform::Shell> weak = app.shared_from_this();
    // The raw pointer is used only while the locked shell handle is alive. A shared one would let
    // the state own a queued closure that owns the state.
    sync->run_off_main([weak, raw = sync.get(), n, s] {
      if (auto handle = weak.lock()) finish_request(*handle, *raw, n, s);
    });
    return;
  }
  finish_request(app, *sync, n, s);
}

}  // namespace

void refresh_tray(platform::Shell& app) { request(app, std::nullopt); }

void change_tray_icon(platform::Shell& app, TrayIconState state) { request(app, state); }

bool detect_system_theme(platform::Shell& app) {
  auto sync = app.try_state<TraySyncState>();
  return sync && light_theme(sync->sources());
}

// Takes the state recorded with the request, not the current one, which may have moved on.
TraySnapshot build_tray_snapshot(platform::Shell& app, const TraySyncState& sync, TrayIconState state) {
  const auto settings = settings::load_settings(app);
  const auto& sources = sync.sources();
  const bool light = light_theme(sources);
  const bool loaded = sources.model_loaded ? sources.model_loaded() : false;
  std::vector<TrayModel> models;
  if (sources.models)
    for (auto& [model, downloaded] : sources.models())
      if (downloaded) models.push_back(std::move(model));
  // Runnable models come first, then names in byte order: runnable "Beta" and "Alpha" with
  // unrunnable "Aaa" give Alpha, Beta, Aaa. A steady order also lets an unchanged list compare
  // equal, which spares a menu rebuild.
  std::stable_sort(models.begin(), models.end(), [](const TrayModel& a, const TrayModel& b) {
    if (a.runnable != b.runnable) return a.runnable;
    return a.name < b.name;
  });

  TraySnapshot snapshot;
  snapshot.menu.selected_model = settings.selected_model;
  snapshot.menu.models = std::move(models);
  snapshot.menu.app_language = settings.app_language;
  snapshot.menu.busy = state != TrayIconState::Idle;
  snapshot.menu.model_loaded = loaded;
  snapshot.menu.update_checks_enabled = settings.update_checks_enabled;
  snapshot.icon_path = icon_path_for(state, light);
  return snapshot;
}

Result<platform::TrayImage> load_png_rgba(const std::filesystem::path& file) {
  GError* error = nullptr;
  GdkPixbuf* raw = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (!raw) {
    std::string message = error ? error->message : "cannot be decoded";
    if (error) g_error_free(error);
    return fail(std::move(message));
  }
  // Yields four bytes per pixel whether or not the file had alpha. The result is a new pixbuf, so
  // the first can be released at once.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(raw, FALSE, 0, 0, 0);
  g_object_unref(raw);
  if (!rgba) return fail("cannot be converted to RGBA");
  platform::TrayImage image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(size_t{image.width} * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    // Rows may be padded, so they are copied one by one: at width 3, 12 bytes are taken and the
    // rest of the stride is skipped.
    const guchar* row = pixels + static_cast<size_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + size_t{image.width} * 4);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace murvelle::tray
