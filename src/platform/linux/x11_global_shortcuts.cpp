#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "keys/event_clock.hpp"
#include "keys/hotkey.hpp"
#include "keys/listener_core.hpp"
#include "platform/linux/x11_service.hpp"
#include "platform/linux/x11_shortcuts.hpp"

namespace murvelle::platform {
namespace {

using keys::Key;

struct Grab {
  ShortcutValue value;
  ShortcutHandler handler;
  xcb_keycode_t keycode = 0;
  uint16_t mods = 0;
  bool grabbed = false;
  bool pressed = false;
};

class X11GlobalShortcuts : public GlobalShortcuts, x11::ServiceThread {
 public:
  X11GlobalShortcuts(xcb_connection_t* conn, xcb_window_t root, uint8_t xkb_event,
                     std::chrono::milliseconds limit, std::shared_ptr<const OwnInput> own)
      : ServiceThread(conn, limit), root_(root), xkb_event_(xkb_event), own_(std::move(own)) {
    keymap_.load(conn_);
    delivery_ = std::thread([this] { deliver(); });
    start();
  }

  ~X11GlobalShortcuts() override {
    stop();
    {
      std::lock_guard lock(delivery_mutex_);
      delivery_stop_ = true;
    }
    delivery_cv_.notify_all();
    delivery_.join();
  }

  Result<void> register_shortcut(const ShortcutValue& value, ShortcutHandler handler) override {
    return call([this, value, handler = std::move(handler)]() mutable { return grab(value, std::move(handler)); });
  }

  Result<void> unregister_shortcut(const ShortcutValue& value) override {
    return call([this, value]() -> Result<void> {
      auto it = grabs_.find(value.id);
      if (it == grabs_.end()) return fail("shortcut is not registered");
      if (it->second.grabbed) ungrab(it->second);
      grabs_.erase(it);
      xcb_flush(conn_);
      return {};
    });
  }

 private:
  uint16_t mods_of(uint32_t m) const {
    uint16_t out = 0;
    if (m & kShortcutShift) out |= XCB_MOD_MASK_SHIFT;
    if (m & kShortcutControl) out |= XCB_MOD_MASK_CONTROL;
    if (m & kShortcutAlt) out |= keymap_.alt();
    if (m & kShortcutSuper) out |= keymap_.super();
    if (m & kShortcutAltGr) out |= altgr();
    return out;
  }

  // What the right Alt key sets: Mod5 where the layout makes it AltGr (German), Alt's mask
  // where it is a second Alt.
  uint16_t altgr() const {
    for (unsigned code = 8; code < 256; ++code) {
      auto bit = keys::modifier_for_code(code - 8);
      if (!bit || !(*bit & keys::mods::OPT_RIGHT)) continue;
      if (uint16_t mask = keymap_.mask_at(static_cast<xcb_keycode_t>(code))) return mask;
    }
    return keymap_.alt();
  }

  Result<void> grab(const ShortcutValue& value, ShortcutHandler handler) {
    if (grabs_.count(value.id)) return fail("shortcut is already registered");
    Grab g{value, std::move(handler)};
    if (auto r = grab_keys(g); !r) return r;
    grabs_.emplace(value.id, std::move(g));
    return {};
  }

  // Every variant is a checked request, so a refusal comes back for this grab alone;
  // a partial grab is released again.
  Result<void> grab_keys(Grab& g) {
    g.keycode = keymap_.keycode_for(x11::keysym_of(static_cast<Key>(g.value.key)));
    if (!g.keycode) return fail("the key has no key code in the keyboard map");
    g.mods = mods_of(g.value.modifiers);
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t lock : keymap_.lock_variants())
      cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, static_cast<uint16_t>(g.mods | lock), g.keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::string refused;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
        if (refused.empty()) refused = x11::x_error_text(e->error_code);
        std::free(e);
      }
    }
    if (!refused.empty()) {
      ungrab(g);
      xcb_flush(conn_);
      return fail(refused);
    }
    g.grabbed = true;
    return {};
  }

  // Ungrabbing a variant another client holds leaves theirs alone.
  void ungrab(Grab& g) {
    for (uint16_t lock : keymap_.lock_variants())
      xcb_ungrab_key(conn_, g.keycode, root_, static_cast<uint16_t>(g.mods | lock));
    g.grabbed = false;
    g.pressed = false;
  }

  void regrab_all() {
    x11::regrab(
        conn_, root_, keymap_,
        [this] {
          x11::Combos held;
          for (const auto& [id, g] : grabs_)
            if (g.grabbed)
              for (uint16_t lock : keymap_.lock_variants()) held.insert({g.keycode, static_cast<uint16_t>(g.mods | lock)});
          return held;
        },
        [this] {
          for (auto& [id, g] : grabs_) {
            g.pressed = false;
            (void)grab_keys(g);
          }
        });
  }

  void dispatch(xcb_generic_event_t* ev) override {
    uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      // Ours: no press, so its release finds nothing pressed either.
      if (own_ && own_->covers(k->time)) return;
      const auto at = clock_.map(k->time, std::chrono::steady_clock::now());
      uint16_t mods =
          k->state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | keymap_.alt() | keymap_.super() | altgr());
      for (auto& [id, g] : grabs_)
        if (g.grabbed && g.keycode == k->detail && g.mods == mods) {
          // Detectable auto-repeat sends presses alone while a key is held: only the first counts.
          if (g.pressed) return;
          g.pressed = true;
          fire(g, ShortcutState::Pressed, at);
          return;
        }
    } else if (type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
      const auto at = clock_.map(k->time, std::chrono::steady_clock::now());
      // The modifiers may be let go first, so the key alone decides.
      for (auto& [id, g] : grabs_)
        if (g.pressed && g.keycode == k->detail) {
          g.pressed = false;
          fire(g, ShortcutState::Released, at);
          return;
        }
    } else if (x11::is_keymap_change(ev, xkb_event_)) {
      regrab_all();
    }
  }

  // Handlers run on a thread of their own, in order: one that waits for a registration (a
  // cancel that gives its key back) must not wait for the thread that runs it. Each carries
  // the server's time of its key, since it may wait there behind a slow handler.
  void fire(const Grab& g, ShortcutState state, std::chrono::steady_clock::time_point at) {
    // A copy: the handler may unregister its own grab.
    {
      std::lock_guard lock(delivery_mutex_);
      deliveries_.push_back({g.handler, g.value, state, at});
    }
    delivery_cv_.notify_one();
  }

  void deliver() {
    std::unique_lock lock(delivery_mutex_);
    for (;;) {
      delivery_cv_.wait(lock, [this] { return delivery_stop_ || !deliveries_.empty(); });
      if (delivery_stop_) return;
      Delivery d = std::move(deliveries_.front());
      deliveries_.pop_front();
      lock.unlock();
      try {
        d.handler(d.value, d.state, d.at);
      } catch (...) {
        // A handler's failure is its own; later presses are still delivered.
      }
      lock.lock();
    }
  }

  struct Delivery {
    ShortcutHandler handler;
    ShortcutValue value;
    ShortcutState state;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex delivery_mutex_;
  std::condition_variable delivery_cv_;
  std::deque<Delivery> deliveries_;
  bool delivery_stop_ = false;
  std::thread delivery_;

  xcb_window_t root_;
  uint8_t xkb_event_;
  const std::shared_ptr<const OwnInput> own_;
  // Service thread only (and the constructor, before it starts).
  std::map<uint32_t, Grab> grabs_;
  x11::Keymap keymap_;
  keys::EventClock clock_;
};

}  // namespace

Result<std::unique_ptr<GlobalShortcuts>> open_x11_global_shortcuts(std::chrono::milliseconds answer_limit,
                                                                   std::shared_ptr<const OwnInput> own) {
  xcb_window_t root = 0;
  uint8_t xkb_event = 0;
  auto conn = x11::connect(&root, &xkb_event);
  if (!conn) return tl::make_unexpected(conn.error());
  return std::unique_ptr<GlobalShortcuts>(
      std::make_unique<X11GlobalShortcuts>(*conn, root, xkb_event, answer_limit, std::move(own)));
}

}  // namespace murvelle::platform
