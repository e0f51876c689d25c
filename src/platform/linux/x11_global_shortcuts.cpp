#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "keys/hotkey.hpp"
#include "platform/linux/x11_shortcuts.hpp"

namespace murvelle::platform {
namespace {

using keys::Key;

// The keysym each key is looked up by; 0 where X11 has none.
uint32_t keysym_of(Key key) {
  auto k = static_cast<uint32_t>(key);
  if (key <= Key::Z) return 0x61 + k;
  if (key >= Key::Num0 && key <= Key::Num9) return 0x30 + (k - static_cast<uint32_t>(Key::Num0));
  if (key >= Key::F1 && key <= Key::F24) return 0xffbe + (k - static_cast<uint32_t>(Key::F1));
  if (key >= Key::Keypad0 && key <= Key::Keypad9) return 0xffb0 + (k - static_cast<uint32_t>(Key::Keypad0));
  switch (key) {
    case Key::PlayPause: return 0x1008ff14;
    case Key::Stop: return 0x1008ff15;
    case Key::PrevTrack: return 0x1008ff16;
    case Key::NextTrack: return 0x1008ff17;
    case Key::Space: return 0x20;
    case Key::Return: return 0xff0d;
    case Key::Tab: return 0xff09;
    case Key::Escape: return 0xff1b;
    case Key::Delete: return 0xff08;
    case Key::ForwardDelete: return 0xffff;
    case Key::Insert: return 0xff63;
    case Key::Pause: return 0xff13;
    case Key::Home: return 0xff50;
    case Key::End: return 0xff57;
    case Key::PageUp: return 0xff55;
    case Key::PageDown: return 0xff56;
    case Key::LeftArrow: return 0xff51;
    case Key::UpArrow: return 0xff52;
    case Key::RightArrow: return 0xff53;
    case Key::DownArrow: return 0xff54;
    case Key::Minus: return 0x2d;
    case Key::Equal: return 0x3d;
    case Key::LeftBracket: return 0x5b;
    case Key::RightBracket: return 0x5d;
    case Key::Backslash: return 0x5c;
    case Key::Semicolon: return 0x3b;
    case Key::Quote: return 0x27;
    case Key::Comma: return 0x2c;
    case Key::Period: return 0x2e;
    case Key::Slash: return 0x2f;
    case Key::Grave: return 0x60;
    case Key::Section: return 0xa7;
    case Key::JisYen: return 0xa5;
    case Key::JisUnderscore: return 0x5f;
    case Key::JisEisu: return 0xff30;
    case Key::JisKana: return 0xff27;
    case Key::KeypadDecimal: return 0xffae;
    case Key::KeypadMultiply: return 0xffaa;
    case Key::KeypadPlus: return 0xffab;
    case Key::KeypadClear: return 0xff0b;
    case Key::KeypadDivide: return 0xffaf;
    case Key::KeypadEnter: return 0xff8d;
    case Key::KeypadMinus: return 0xffad;
    case Key::KeypadEquals: return 0xffbd;
    case Key::KeypadComma: return 0xffac;
    case Key::CapsLock: return 0xffe5;
    case Key::ScrollLock: return 0xff14;
    case Key::NumLock: return 0xff7f;
    case Key::PrintScreen: return 0xff61;
    case Key::ContextMenu: return 0xff67;
    default: return 0;
  }
}

std::string x_error_text(uint8_t code) {
  static const char* const names[][2] = {
      {"", ""},
      {"BadRequest", "bad request code"},
      {"BadValue", "integer parameter out of range for operation"},
      {"BadWindow", "invalid Window parameter"},
      {"BadPixmap", "invalid Pixmap parameter"},
      {"BadAtom", "invalid Atom parameter"},
      {"BadCursor", "invalid Cursor parameter"},
      {"BadFont", "invalid Font parameter"},
      {"BadMatch", "invalid parameter attributes"},
      {"BadDrawable", "invalid Pixmap or Window parameter"},
      {"BadAccess", "attempt to access private resource denied"},
      {"BadAlloc", "insufficient resources for operation"},
  };
  if (code >= 1 && code <= 11) return fmt::format("X error {} ({})", names[code][0], names[code][1]);
  return fmt::format("X error code {}", code);
}

struct Grab {
  ShortcutValue value;
  ShortcutHandler handler;
  xcb_keycode_t keycode = 0;
  uint16_t mods = 0;
  bool grabbed = false;
  bool pressed = false;
};

class X11GlobalShortcuts : public GlobalShortcuts {
 public:
  X11GlobalShortcuts(xcb_connection_t* conn, xcb_window_t root, uint8_t xkb_event,
                     std::chrono::milliseconds limit)
      : conn_(conn), root_(root), xkb_event_(xkb_event), limit_(limit), wake_(eventfd(0, EFD_CLOEXEC)) {
    load_keymap();
    thread_ = std::thread([this] { run(); });
  }

  ~X11GlobalShortcuts() override {
    stopping_.store(true);
    signal();
    thread_.join();
    xcb_disconnect(conn_);
    close(wake_);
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
  using Job = std::function<Result<void>()>;
  struct Pending {
    Job job;
    std::shared_ptr<std::promise<Result<void>>> done;
  };

  // Handlers run on the service thread; one that registers or unregisters runs inline.
  Result<void> call(Job job) {
    if (std::this_thread::get_id() == thread_.get_id()) return job();
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    {
      std::lock_guard lock(mutex_);
      if (gone_) return fail("the X server connection is closed");
      queue_.push_back({std::move(job), done});
    }
    signal();
    if (answer.wait_for(limit_) != std::future_status::ready)
      return fail("the X11 shortcut service did not answer in time");
    return answer.get();
  }

  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

  // The four variants a lock state can add: none, CapsLock, NumLock, both.
  std::vector<uint16_t> lock_variants() const {
    std::vector<uint16_t> out{0, XCB_MOD_MASK_LOCK};
    if (numlock_ && numlock_ != XCB_MOD_MASK_LOCK) {
      out.push_back(numlock_);
      out.push_back(static_cast<uint16_t>(numlock_ | XCB_MOD_MASK_LOCK));
    }
    return out;
  }

  uint16_t mods_of(uint32_t m) const {
    uint16_t out = 0;
    if (m & kShortcutShift) out |= XCB_MOD_MASK_SHIFT;
    if (m & kShortcutControl) out |= XCB_MOD_MASK_CONTROL;
    if (m & kShortcutAlt) out |= alt_;
    if (m & kShortcutSuper) out |= super_;
    return out;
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
    g.keycode = keycode_for(keysym_of(static_cast<Key>(g.value.key)));
    if (!g.keycode) return fail("the key has no key code in the keyboard map");
    g.mods = mods_of(g.value.modifiers);
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t lock : lock_variants())
      cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, static_cast<uint16_t>(g.mods | lock), g.keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::string refused;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
        if (refused.empty()) refused = x_error_text(e->error_code);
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
    for (uint16_t lock : lock_variants())
      xcb_ungrab_key(conn_, g.keycode, root_, static_cast<uint16_t>(g.mods | lock));
    g.grabbed = false;
    g.pressed = false;
  }

  xcb_keycode_t keycode_for(uint32_t keysym) const {
    if (!keysym) return 0;
    for (size_t col = 0; col < per_code_; ++col)
      for (size_t i = 0; i + min_code_ < 256 && (i + 1) * per_code_ <= syms_.size(); ++i)
        if (syms_[i * per_code_ + col] == keysym) return static_cast<xcb_keycode_t>(min_code_ + i);
    return 0;
  }

  std::vector<xcb_keycode_t> keycodes_of(uint32_t keysym) const {
    std::vector<xcb_keycode_t> out;
    for (size_t i = 0; (i + 1) * per_code_ <= syms_.size(); ++i)
      for (size_t col = 0; col < per_code_; ++col)
        if (syms_[i * per_code_ + col] == keysym) out.push_back(static_cast<xcb_keycode_t>(min_code_ + i));
    return out;
  }

  // Own keysym lookup over the core keyboard map; NumLock, Alt and Super are found in the
  // modifier map, as desktops place them differently.
  void load_keymap() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    min_code_ = setup->min_keycode;
    uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    syms_.clear();
    per_code_ = 0;
    if (auto* r = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, min_code_, count), nullptr)) {
      per_code_ = r->keysyms_per_keycode;
      auto* s = xcb_get_keyboard_mapping_keysyms(r);
      syms_.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(r));
      std::free(r);
    }
    numlock_ = 0;
    alt_ = XCB_MOD_MASK_1;
    super_ = XCB_MOD_MASK_4;
    if (auto* r = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)) {
      xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r);
      auto mask_of = [&](uint32_t keysym) -> uint16_t {
        auto wanted = keycodes_of(keysym);
        for (int mod = 3; mod < 8; ++mod)
          for (int j = 0; j < r->keycodes_per_modifier; ++j) {
            xcb_keycode_t c = codes[mod * r->keycodes_per_modifier + j];
            for (auto w : wanted)
              if (c && c == w) return static_cast<uint16_t>(1u << mod);
          }
        return 0;
      };
      numlock_ = mask_of(0xff7f);
      if (uint16_t a = mask_of(0xffe9)) alt_ = a;     // Alt_L
      if (uint16_t s = mask_of(0xffeb)) super_ = s;   // Super_L
      std::free(r);
    }
  }

  // A changed keyboard moves keys and modifiers: grab everything again at its new place.
  void regrab_all() {
    for (auto& [id, g] : grabs_)
      if (g.grabbed) ungrab(g);
    load_keymap();
    for (auto& [id, g] : grabs_) (void)grab_keys(g);
    xcb_flush(conn_);
  }

  void dispatch(xcb_generic_event_t* ev) {
    uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      uint16_t mods = k->state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | alt_ | super_);
      for (auto& [id, g] : grabs_)
        if (g.grabbed && g.keycode == k->detail && g.mods == mods) {
          // Detectable auto-repeat sends presses alone while a key is held: only the first counts.
          if (g.pressed) return;
          g.pressed = true;
          fire(g, ShortcutState::Pressed);
          return;
        }
    } else if (type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
      // The modifiers may be let go first, so the key alone decides.
      for (auto& [id, g] : grabs_)
        if (g.pressed && g.keycode == k->detail) {
          g.pressed = false;
          fire(g, ShortcutState::Released);
          return;
        }
    } else if (type == XCB_MAPPING_NOTIFY) {
      regrab_all();
    } else if (type == xkb_event_) {
      uint8_t xkb_type = reinterpret_cast<uint8_t*>(ev)[1];
      if (xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY) regrab_all();
    }
  }

  void fire(const Grab& g, ShortcutState state) {
    // A copy: the handler may unregister its own grab.
    ShortcutHandler handler = g.handler;
    ShortcutValue value = g.value;
    try {
      handler(value, state);
    } catch (...) {
      // Nothing may leave the service thread.
    }
  }

  void run_jobs() {
    std::deque<Pending> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(queue_);
    }
    for (auto& p : jobs) {
      Result<void> r = fail("the X server connection is closed");
      if (!xcb_connection_has_error(conn_)) {
        try {
          r = p.job();
        } catch (const std::exception& e) {
          r = fail(e.what());
        }
      }
      p.done->set_value(std::move(r));
    }
  }

  void run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stopping_.load()) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        dispatch(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn_)) break;
      run_jobs();
      xcb_flush(conn_);
      // Events read while a job waited for a reply sit in XCB's queue already.
      if (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn_)) {
        dispatch(ev);
        std::free(ev);
        continue;
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto got = read(wake_, &n, sizeof n);
      }
    }
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
    }
    run_jobs();
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  uint8_t xkb_event_;
  std::chrono::milliseconds limit_;
  int wake_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::deque<Pending> queue_;
  bool gone_ = false;
  std::thread thread_;

  // Service thread only (and the constructor, before it starts).
  std::map<uint32_t, Grab> grabs_;
  std::vector<uint32_t> syms_;
  size_t per_code_ = 0;
  xcb_keycode_t min_code_ = 8;
  uint16_t numlock_ = 0, alt_ = XCB_MOD_MASK_1, super_ = XCB_MOD_MASK_4;
};

}  // namespace

Result<std::unique_ptr<GlobalShortcuts>> open_x11_global_shortcuts(std::chrono::milliseconds answer_limit) {
  int screen_no = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return fail("cannot open the X display");
  }
  auto close_with = [conn](std::string why) -> Result<std::unique_ptr<GlobalShortcuts>> {
    xcb_disconnect(conn);
    return fail(std::move(why));
  };
  auto* use = xcb_xkb_use_extension_reply(conn, xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
                                          nullptr);
  bool supported = use && use->supported;
  std::free(use);
  if (!supported) return close_with("the X server has no XKB extension");
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xkb_id);
  // A held key sends repeated presses without releases in between.
  uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  std::free(xcb_xkb_per_client_flags_reply(
      conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
  uint16_t which = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  uint16_t parts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
  xcb_xkb_select_events(conn, XCB_XKB_ID_USE_CORE_KBD, which, 0, which, parts, parts, nullptr);

  const xcb_setup_t* setup = xcb_get_setup(conn);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return close_with("the X display has no such screen");
  xcb_flush(conn);
  return std::unique_ptr<GlobalShortcuts>(
      std::make_unique<X11GlobalShortcuts>(conn, it.data->root, ext->first_event, answer_limit));
}

}  // namespace murvelle::platform
