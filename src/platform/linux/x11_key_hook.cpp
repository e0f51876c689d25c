// The key hook on X11. XInput2 raw events on the root report every key and button of the
// session whatever window has the focus or grab; they feed the listener's rules. Swallowing
// needs a grab: each blocking hotkey's key (or button) is grabbed passively in synchronous
// mode, so the server holds the keyboard at that press until the rules decide to keep it
// (async) or hand it on to the focus as if never grabbed (replay).
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "keys/event_clock.hpp"
#include "keys/listener_core.hpp"
#include "platform/key_hook.hpp"
#include "platform/linux/x11_service.hpp"

namespace murvelle::platform {
namespace {

using keys::Hotkey;
using keys::Key;

namespace m = keys::mods;

// X reports buttons by number; the hotkey names them.
uint8_t button_of(Key key) {
  switch (key) {
    case Key::MouseLeft: return 1;
    case Key::MouseMiddle: return 2;
    case Key::MouseRight: return 3;
    case Key::MouseX1: return 8;
    case Key::MouseX2: return 9;
    default: return 0;
  }
}

class X11KeyHook : public KeyHook, x11::ServiceThread {
 public:
  X11KeyHook(xcb_connection_t* conn, xcb_window_t root, uint8_t xkb_event, uint8_t xi_opcode,
             std::shared_ptr<keys::HookCore> core, std::shared_ptr<const OwnInput> own)
      : ServiceThread(conn, std::chrono::milliseconds(2000)),
        root_(root), xkb_event_(xkb_event), xi_opcode_(xi_opcode), core_(std::move(core)), own_(std::move(own)) {
    keymap_.load(conn_);
    start();
  }
  ~X11KeyHook() override {
    stop();
    core_->closed();
  }

  Result<void> grab(const Hotkey& hotkey) override {
    return call([this, hotkey]() -> Result<void> {
      if (grabs_.count(hotkey)) return {};
      Grabbed g;
      if (auto r = place(hotkey, g); !r) return r;
      grabs_.emplace(hotkey, std::move(g));
      return {};
    });
  }

  void ungrab(const Hotkey& hotkey) override {
    (void)call([this, hotkey]() -> Result<void> {
      auto it = grabs_.find(hotkey);
      if (it == grabs_.end()) return {};
      Grabbed g = std::move(it->second);
      grabs_.erase(it);
      release(g);
      xcb_flush(conn_);
      return {};
    });
  }

 private:
  struct HotkeyLess {
    bool operator()(const Hotkey& a, const Hotkey& b) const {
      auto ka = a.key ? static_cast<int>(*a.key) : -1, kb = b.key ? static_cast<int>(*b.key) : -1;
      return a.modifiers != b.modifiers ? a.modifiers < b.modifiers : ka < kb;
    }
  };
  // One passive grab per key code (or button), modifier mask and lock variant.
  struct Grabbed {
    std::vector<xcb_keycode_t> keycodes;
    uint8_t button = 0;
    std::vector<uint16_t> masks;
  };

  // The masks the hotkey's modifiers arrive with: each side's key sets what the keyboard
  // map gives it (a German AltGr sets Mod5, not Alt's Mod1), and a modifier of either side
  // may come from both.
  std::vector<uint16_t> masks_of(keys::Modifiers mods) const {
    std::set<uint16_t> out{0};
    auto add_group = [&](keys::Modifiers group, uint16_t fallback) {
      if (!(mods & group)) return;
      std::set<uint16_t> sides;
      for (unsigned code = 8; code < 256; ++code) {
        const auto k = static_cast<xcb_keycode_t>(code);
        auto bit = keys::modifier_for_key(code - 8, keymap_.keysym_at(k));
        if (!bit || !(*bit & group & mods)) continue;
        uint16_t mask = keymap_.mask_at(k);
        sides.insert(mask ? mask : fallback);
      }
      if (sides.empty()) sides.insert(fallback);
      std::set<uint16_t> next;
      for (uint16_t a : out)
        for (uint16_t b : sides) next.insert(static_cast<uint16_t>(a | b));
      out = std::move(next);
    };
    add_group(m::SHIFT, XCB_MOD_MASK_SHIFT);
    add_group(m::CTRL, XCB_MOD_MASK_CONTROL);
    add_group(m::OPT, keymap_.alt());
    add_group(m::CMD, keymap_.super());
    return {out.begin(), out.end()};
  }

  // The key codes the rules read as this key, so a grab and the rules agree on any layout.
  std::vector<xcb_keycode_t> keycodes_for(Key key) const {
    std::vector<xcb_keycode_t> out;
    for (unsigned code = 8; code < 256; ++code) {
      auto k = static_cast<xcb_keycode_t>(code);
      if (keys::key_for_code(code - 8, keymap_.keysym_at(k)) == key) out.push_back(k);
    }
    return out;
  }

  // Each grab is a checked request, so a refusal (another client holds the combination)
  // comes back for this hotkey alone; what was placed is released again.
  Result<void> place(const Hotkey& hotkey, Grabbed& g) {
    // A hotkey of modifiers alone completes on a modifier: it is observed, never held back.
    if (!hotkey.key) return {};
    g.masks = masks_of(hotkey.modifiers);
    std::vector<xcb_void_cookie_t> cookies;
    if (keys::is_mouse_button(*hotkey.key)) {
      g.button = button_of(*hotkey.key);
      for (uint16_t mods : g.masks)
        for (uint16_t lock : keymap_.lock_variants())
          cookies.push_back(xcb_grab_button_checked(
              conn_, 0, root_, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_SYNC,
              XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, g.button, static_cast<uint16_t>(mods | lock)));
    } else {
      g.keycodes = keycodes_for(*hotkey.key);
      if (g.keycodes.empty()) return fail("the key has no key code in the keyboard map");
      for (xcb_keycode_t code : g.keycodes)
        for (uint16_t mods : g.masks)
          for (uint16_t lock : keymap_.lock_variants())
            cookies.push_back(xcb_grab_key_checked(conn_, 0, root_, static_cast<uint16_t>(mods | lock), code,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
    }
    std::string refused;
    for (auto cookie : cookies)
      if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
        if (refused.empty()) refused = x11::x_error_text(e->error_code);
        std::free(e);
      }
    if (!refused.empty()) {
      release(g);
      xcb_flush(conn_);
      return fail(refused);
    }
    return {};
  }

  // Releasing a variant another client holds leaves theirs alone. Hotkeys that differ only
  // by a modifier's side share their X grabs: what another hotkey still uses stays grabbed.
  void release(const Grabbed& g) {
    x11::Combos mine, kept;
    add_combos(g, mine);
    for (const auto& [hotkey, other] : grabs_)
      if (&other != &g) add_combos(other, kept);
    for (const x11::Combo& c : mine)
      if (!kept.count(c)) x11::ungrab(conn_, root_, c);
  }

  void add_combos(const Grabbed& g, x11::Combos& out) const {
    for (uint16_t m : g.masks)
      for (uint16_t lock : keymap_.lock_variants()) {
        auto mods = static_cast<uint16_t>(m | lock);
        if (g.button) out.insert({static_cast<uint16_t>(x11::kButtonCode + g.button), mods});
        for (xcb_keycode_t code : g.keycodes) out.insert({code, mods});
      }
  }

  void regrab_all() {
    x11::regrab(
        conn_, root_, keymap_,
        [this] {
          x11::Combos held;
          for (const auto& [hotkey, g] : grabs_) add_combos(g, held);
          return held;
        },
        [this] {
          for (auto& [hotkey, g] : grabs_) {
            g = Grabbed{};
            if (!place(hotkey, g)) g = Grabbed{};  // refused under the new map: holds nothing
          }
        });
  }

  // What the keyboard holds now, for the rules' resync.
  keys::Modifiers physical() {
    uint8_t held[32] = {};
    if (auto* r = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr)) {
      std::memcpy(held, r->keys, sizeof held);
      std::free(r);
    }
    return keys::modifiers_held(
        [&](uint32_t code) {
          uint32_t x = code + 8;
          return x < 256 && (held[x / 8] >> (x % 8)) & 1;
        },
        [this](uint32_t code) { return keymap_.keysym_at(static_cast<xcb_keycode_t>(code + 8)); });
  }

  // The rules see each press and release once. Raw events report them, and so does a grab
  // of ours: while one is active the server sends the keyboard's events to us alone (raw
  // ones included or not, depending on the server), a grabbed press may come before its raw
  // event, and some devices report a release twice. Only a change of a key's state counts;
  // a press of a key held since an input of another time means its release was missed.
  // Each input carries the server's time of it: this thread may get to it late.
  // A press of our own is neither seen nor swallowed (a grab hands it on to the focus); its
  // release then finds the key up and is dropped too.
  keys::Verdict feed_once(bool button, uint32_t detail, bool down, xcb_timestamp_t time) {
    if (down && own_ && own_->covers(time)) return keys::Verdict::Pass;
    const auto at = clock_.map(time, std::chrono::steady_clock::now());
    State& st = (button ? buttons_ : keys_)[detail & 0xff];
    if (down && st.down && time - st.since <= 1) return st.verdict;
    if (!down && !st.down) return keys::Verdict::Pass;
    st.down = down;
    st.since = time;
    st.verdict = button ? core_->button(detail, down, [this] { return physical(); }, at)
                        : core_->key(detail - 8u, keymap_.keysym_at(static_cast<xcb_keycode_t>(detail)), down,
                                     [this] { return physical(); }, at);
    return st.verdict;
  }

  void raw(const xcb_input_raw_key_press_event_t* r) {
    switch (r->event_type) {
      case XCB_INPUT_RAW_KEY_PRESS:
        if (r->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) return;
        [[fallthrough]];
      case XCB_INPUT_RAW_KEY_RELEASE:
        if (r->detail >= 8 && r->detail <= 255) feed_once(false, r->detail, r->event_type == XCB_INPUT_RAW_KEY_PRESS, r->time);
        return;
      case XCB_INPUT_RAW_BUTTON_PRESS:
      case XCB_INPUT_RAW_BUTTON_RELEASE:
        feed_once(true, r->detail, r->event_type == XCB_INPUT_RAW_BUTTON_PRESS, r->time);
        return;
      default:
        return;
    }
  }

  // A grabbed press froze the keyboard: keep it or replay it to the focus, at once.
  void decide_key(xcb_keycode_t code, xcb_timestamp_t time) {
    // A held key repeats into the grab it activated; the keyboard is no longer frozen then.
    if (held_.count(code)) return;
    bool keep = feed_once(false, code, true, time) == keys::Verdict::Swallow;
    if (keep) held_.insert(code);
    xcb_allow_events(conn_, keep ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD, time);
    xcb_flush(conn_);
  }

  void decide_button(uint8_t button, xcb_timestamp_t time) {
    bool keep = feed_once(true, button, true, time) == keys::Verdict::Swallow;
    xcb_allow_events(conn_, keep ? XCB_ALLOW_ASYNC_POINTER : XCB_ALLOW_REPLAY_POINTER, time);
    xcb_flush(conn_);
  }

  void dispatch(xcb_generic_event_t* ev) override {
    uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
      if (reinterpret_cast<xcb_ge_generic_event_t*>(ev)->extension == xi_opcode_)
        raw(reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev));
    } else if (type == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      if (held_.empty() || held_.count(k->detail)) decide_key(k->detail, k->time);
      else feed_once(false, k->detail, true, k->time);  // another key while ours holds the keyboard
    } else if (type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
      held_.erase(k->detail);
      feed_once(false, k->detail, false, k->time);
    } else if (type == XCB_BUTTON_PRESS) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
      decide_button(b->detail, b->time);
    } else if (type == XCB_BUTTON_RELEASE) {
      auto* b = reinterpret_cast<xcb_button_release_event_t*>(ev);
      feed_once(true, b->detail, false, b->time);
    } else if (x11::is_keymap_change(ev, xkb_event_)) {
      regrab_all();
    }
  }

  void ended() override { core_->closed(); }

  xcb_window_t root_;
  uint8_t xkb_event_;
  uint8_t xi_opcode_;
  std::shared_ptr<keys::HookCore> core_;
  const std::shared_ptr<const OwnInput> own_;
  // Service thread only (and the constructor, before it starts).
  x11::Keymap keymap_;
  keys::EventClock clock_;
  std::map<Hotkey, Grabbed, HotkeyLess> grabs_;
  struct State {
    bool down = false;
    xcb_timestamp_t since = 0;
    keys::Verdict verdict = keys::Verdict::Pass;
  };
  State keys_[256], buttons_[256];
  std::set<xcb_keycode_t> held_;
};

}  // namespace

Result<std::unique_ptr<KeyHook>> start_x11_key_hook(std::shared_ptr<keys::HookCore> core,
                                                    std::shared_ptr<const OwnInput> own) {
  xcb_window_t root = 0;
  uint8_t xkb_event = 0;
  auto conn = x11::connect(&root, &xkb_event);
  if (!conn) return tl::make_unexpected(conn.error());
  auto close_with = [c = *conn](std::string why) -> Result<std::unique_ptr<KeyHook>> {
    xcb_disconnect(c);
    return fail(std::move(why));
  };
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(*conn, &xcb_input_id);
  if (!xi || !xi->present) return close_with("the X server has no XInput extension");
  // Raw events reach every client whatever grabs others hold from version 2.1 on.
  auto* version = xcb_input_xi_query_version_reply(*conn, xcb_input_xi_query_version(*conn, 2, 2), nullptr);
  bool recent = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
  std::free(version);
  if (!recent) return close_with("the X server's XInput is older than 2.1");
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
             XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
  if (xcb_generic_error_t* e = xcb_request_check(*conn, xcb_input_xi_select_events_checked(*conn, root, 1, &mask.head))) {
    std::string why = "cannot observe input: " + x11::x_error_text(e->error_code);
    std::free(e);
    return close_with(why);
  }
  return std::unique_ptr<KeyHook>(std::make_unique<X11KeyHook>(*conn, root, xkb_event, xi->major_opcode, std::move(core),
                                                                         std::move(own)));
}

}  // namespace murvelle::platform
