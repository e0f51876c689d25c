#pragma once
// What the X11 input services share: an XCB connection and the thread that owns it, jobs
// from other threads answered on it, the core keyboard map with our own keysym lookup,
// and X error texts. Xlib's error handler is process-wide (and GDK's), so each service
// keeps a connection of its own and checks its requests one by one.
#include <poll.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keys/hotkey.hpp"
#include "utils/result.hpp"

namespace murvelle::platform::x11 {

// The keysym a key is grabbed and looked up by; 0 where X11 has none.
uint32_t keysym_of(keys::Key key);
std::string x_error_text(uint8_t code);

// The core keyboard map and where the desktop put NumLock, Alt and Super.
class Keymap {
 public:
  void load(xcb_connection_t* conn);
  xcb_keycode_t keycode_for(uint32_t keysym) const;
  std::vector<xcb_keycode_t> keycodes_of(uint32_t keysym) const;
  // The unshifted keysym of a key code; 0 when it has none.
  uint32_t keysym_at(xcb_keycode_t code) const;
  // The masks a lock state can add to a grab: none, CapsLock, NumLock, both.
  std::vector<uint16_t> lock_variants() const;
  uint16_t alt() const { return alt_; }
  uint16_t super() const { return super_; }
  // The modifier mask the key code sets (AltGr's is Mod5 on many layouts); 0 for none. XKB
  // leaves a second key of a modifier symbol out of the core map (AltGr beside a Level 3
  // key): it sets what the symbol's mapped key sets.
  uint16_t mask_at(xcb_keycode_t code) const;

 private:
  std::vector<uint32_t> syms_;
  size_t per_code_ = 0;
  xcb_keycode_t min_code_ = 8;
  uint16_t numlock_ = 0, alt_ = XCB_MOD_MASK_1, super_ = XCB_MOD_MASK_4;
  std::array<uint16_t, 256> code_masks_{};
};

// One passive grab on the root window: a key code, or kButtonCode + a button number, with
// its whole modifier mask (lock variants included).
inline constexpr uint16_t kButtonCode = 0x100;
struct Combo {
  uint16_t code = 0;
  uint16_t mods = 0;
  auto operator<=>(const Combo&) const = default;
};
using Combos = std::set<Combo>;
// Releasing a combination another client holds leaves theirs alone.
void ungrab(xcb_connection_t* conn, xcb_window_t root, const Combo& combo);
// A changed keyboard moves keys and modifiers: everything is grabbed again at its new place.
// A grab of a combination this client holds replaces the old one, so the new grabs go first
// (`place`, under the reloaded map) and only what the new map no longer uses (listed by
// `held` before, not after) is released: a hotkey pressed meanwhile (the server announces a
// new keyboard when input switches devices, between two keys of one chord) never slips past
// to the focus.
void regrab(xcb_connection_t* conn, xcb_window_t root, Keymap& keymap, const std::function<Combos()>& held,
            const std::function<void()>& place);

// Opens the display with XKB and detectable auto-repeat, and selects keyboard-change
// notifications. `xkb_event` receives the extension's first event number.
Result<xcb_connection_t*> connect(xcb_window_t* root, uint8_t* xkb_event);
// A MappingNotify, or XKB's news of a new keyboard or map: keys may have moved.
bool is_keymap_change(xcb_generic_event_t* event, uint8_t xkb_event);

// The connection's thread. Derived classes handle events and call start() once their
// members exist, and stop() before they go.
class ServiceThread {
 public:
  ServiceThread(xcb_connection_t* conn, std::chrono::milliseconds answer_limit);
  virtual ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

 protected:
  using Job = std::function<Result<void>()>;
  void start();
  void stop();
  // Runs `job` on the service thread and waits at most the answer limit for it; inline when
  // called from that thread (a handler that registers).
  Result<void> call(Job job);
  virtual void dispatch(xcb_generic_event_t* event) = 0;
  // On the service thread once its loop has ended: stopped, or the server went away.
  virtual void ended() {}

  xcb_connection_t* const conn_;

 private:
  struct Pending {
    Job job;
    std::shared_ptr<std::promise<Result<void>>> done;
  };
  void signal();
  void run_jobs();
  void run();

  std::chrono::milliseconds limit_;
  int wake_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::deque<Pending> queue_;
  bool gone_ = false;
  std::thread thread_;
};

}  // namespace murvelle::platform::x11
