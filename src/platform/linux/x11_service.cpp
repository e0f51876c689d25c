/*
 * Supplies what X11 listeners share over XCB: keysym and error-text lookup, a snapshot of the
 * keyboard and modifier maps, release and renewal of passive grabs, connection setup, and a thread
 * that serves one connection. connect() returns a connection that reports keyboard map changes,
 * and a ServiceThread takes it over and closes it at the end. Its run() loop alternates between X
 * events, given to dispatch(), and jobs queued by call(), so state used only from those two needs
 * no lock. The mutex covers just the queue and the flag that says the loop has ended.
 */
#include "platform/linux/x11_service.hpp"

#include <sys/eventfd.h>
#include <unistd.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace murvelle::platform::x11 {

using keys::Key;

// Letters, digits, function keys and keypad digits are computed by offset, so each run must stay
// contiguous in the enum, with the letters first from zero. F5 gives 0xffbe + 4 = 0xffc2. Letters
// yield the lower-case symbol, and a key without an entry yields 0.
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
  // The table is indexed by the code itself, hence its blank row 0. Codes past 11, such as those
  // of extensions, are reported by number alone.
  if (code >= 1 && code <= 11) return fmt::format("X error {} ({})", names[code][0], names[code][1]);
  return fmt::format("X error code {}", code);
}

// Waits for two replies from the server. If the first fails, per_code_ stays 0 and the lookups
// find no symbol.
void Keymap::load(xcb_connection_t* conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  min_code_ = setup->min_keycode;
  uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  syms_.clear();
  per_code_ = 0;
  if (auto* r = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, min_code_, count), nullptr)) {
    per_code_ = r->keysyms_per_keycode;
    auto* s = xcb_get_keyboard_mapping_keysyms(r);
    syms_.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
  }
  // These defaults stand when the modifier map can't be read or doesn't list the key: no NumLock
  // mask, Alt on Mod1, Super on Mod4.
  numlock_ = 0;
  alt_ = XCB_MOD_MASK_1;
  super_ = XCB_MOD_MASK_4;
  code_masks_.fill(0);
  // Desktops place NumLock, Alt and Super on different modifiers: the modifier map says where.
  if (auto* r = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr)) {
    xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r);
    auto mask_of = [&](uint32_t keysym) -> uint16_t {
      auto wanted = keycodes_of(keysym);
      // Rows 0 to 2 are Shift, Lock and Control, so the search covers Mod1 to Mod5 only. A match
      // in row 4 returns 1 << 4 = 0x10, which is Mod2.
      for (int mod = 3; mod < 8; ++mod)
        for (int j = 0; j < r->keycodes_per_modifier; ++j) {
          xcb_keycode_t c = codes[mod * r->keycodes_per_modifier + j];
          for (auto w : wanted)
            if (c && c == w) return static_cast<uint16_t>(1u << mod);
        }
      return 0;
    };
    // A key listed under several modifiers collects all their bits. A zero code marks an unused
    // slot.
    for (int mod = 0; mod < 8; ++mod)
      for (int j = 0; j < r->keycodes_per_modifier; ++j)
        if (xcb_keycode_t c = codes[mod * r->keycodes_per_modifier + j])
          code_masks_[c] |= static_cast<uint16_t>(1u << mod);
    numlock_ = mask_of(0xff7f);
    if (uint16_t a = mask_of(0xffe9)) alt_ = a;    // Alt_L
    if (uint16_t s = mask_of(0xffeb)) super_ = s;  // Super_L
    std::free(r);
  }
}

// A key that the modifier map doesn't list borrows the mask of another key with the same symbol.
// Zero means neither has one, and the caller chooses a fallback.
uint16_t Keymap::mask_at(xcb_keycode_t code) const {
  if (code_masks_[code]) return code_masks_[code];
  if (uint32_t sym = keysym_at(code))
    for (xcb_keycode_t other : keycodes_of(sym))
      if (code_masks_[other]) return code_masks_[other];
  return 0;
}

xcb_keycode_t Keymap::keycode_for(uint32_t keysym) const {
  if (!keysym || !per_code_) return 0;
  // Columns are the outer loop, so an unshifted match on any key beats a shifted match on a lower
  // key code.
  for (size_t col = 0; col < per_code_; ++col)
    for (size_t i = 0; i + min_code_ < 256 && (i + 1) * per_code_ <= syms_.size(); ++i)
      if (syms_[i * per_code_ + col] == keysym) return static_cast<xcb_keycode_t>(min_code_ + i);
  return 0;
}

std::vector<xcb_keycode_t> Keymap::keycodes_of(uint32_t keysym) const {
  std::vector<xcb_keycode_t> out;
  for (size_t i = 0; per_code_ && (i + 1) * per_code_ <= syms_.size(); ++i)
    for (size_t col = 0; col < per_code_; ++col)
      if (syms_[i * per_code_ + col] == keysym) out.push_back(static_cast<xcb_keycode_t>(min_code_ + i));
  return out;
}

// Reads the first column only. With a lowest code of 8 and 4 symbols per code, code 10 starts at
// index 8.
uint32_t Keymap::keysym_at(xcb_keycode_t code) const {
  if (code < min_code_ || !per_code_) return 0;
  size_t i = (code - min_code_) * per_code_;
  return i < syms_.size() ? syms_[i] : 0;
}

// A passive grab matches the exact modifier state, so a hotkey needs one grab for each state of
// the locks. With NumLock on 0x10 the variants are 0, 0x02, 0x10 and 0x12.
std::vector<uint16_t> Keymap::lock_variants() const {
  std::vector<uint16_t> out{0, XCB_MOD_MASK_LOCK};
  if (numlock_ && numlock_ != XCB_MOD_MASK_LOCK) {
    out.push_back(numlock_);
    out.push_back(static_cast<uint16_t>(numlock_ | XCB_MOD_MASK_LOCK));
  }
  return out;
}

// Keys and buttons share one number range: a button is stored as kButtonCode plus its number.
void ungrab(xcb_connection_t* conn, xcb_window_t root, const Combo& combo) {
  if (combo.code >= kButtonCode) xcb_ungrab_button(conn, static_cast<uint8_t>(combo.code - kButtonCode), root, combo.mods);
  else xcb_ungrab_key(conn, static_cast<xcb_keycode_t>(combo.code), root, combo.mods);
}

void regrab(xcb_connection_t* conn, xcb_window_t root, Keymap& keymap, const std::function<Combos()>& held,
            const std::function<void()>& place) {
  // Must be taken before the load, because held() may derive its masks from the keymap. Old
  // combinations are released only after the new ones are placed, so one present in both sets is
  // not dropped here.
  Combos before = held();
  keymap.load(conn);
  place();
  Combos after = held();
  for (const Combo& c : before)
    if (!after.count(c)) ungrab(conn, root, c);
  xcb_flush(conn);
}

// On success the caller owns the connection; each failure path closes it first.
Result<xcb_connection_t*> connect(xcb_window_t* root, uint8_t* xkb_event) {
  int screen_no = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_no);
  auto close_with = [conn](std::string why) -> Result<xcb_connection_t*> {
    xcb_disconnect(conn);
    return fail(std::move(why));
  };
  // xcb_connect returns an object even when it fails, so the error is asked for separately and the
  // object still has to be disconnected.
  if (xcb_connection_has_error(conn)) return close_with("cannot open the X display");
  auto* use = xcb_xkb_use_extension_reply(conn, xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
                                          nullptr);
  bool supported = use && use->supported;
  std::free(use);
  if (!supported) return close_with("the X server has no XKB extension");
  *xkb_event = xcb_get_extension_data(conn, &xcb_xkb_id)->first_event;
  // A held key sends repeated presses without releases in between.
  uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  std::free(xcb_xkb_per_client_flags_reply(
      conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
  uint16_t which = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  // Map notices are limited to the two parts that Keymap::load reads.
  uint16_t parts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
  xcb_xkb_select_events(conn, XCB_XKB_ID_USE_CORE_KBD, which, 0, which, parts, parts, nullptr);

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return close_with("the X display has no such screen");
  *root = it.data->root;
  xcb_flush(conn);
  return conn;
}

bool is_keymap_change(xcb_generic_event_t* event, uint8_t xkb_event) {
  uint8_t type = event->response_type & 0x7f;
  if (type == XCB_MAPPING_NOTIFY) return true;
  if (type != xkb_event) return false;
  // XKB events share a single event code; the second byte tells them apart.
  uint8_t xkb_type = reinterpret_cast<uint8_t*>(event)[1];
  return xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY;
}

// Doesn't start the thread: run() calls virtual methods, so the derived class calls start() once
// its members are ready, and stop() in its destructor before they go.
ServiceThread::ServiceThread(xcb_connection_t* conn, std::chrono::milliseconds answer_limit)
    : conn_(conn), limit_(answer_limit), wake_(eventfd(0, EFD_CLOEXEC)) {}

ServiceThread::~ServiceThread() {
  // Does nothing if the derived class has already stopped. The thread must be joined before the
  // connection and descriptor it polls are closed.
  stop();
  xcb_disconnect(conn_);
  close(wake_);
}

void ServiceThread::start() {
  thread_ = std::thread([this] { run(); });
}

void ServiceThread::stop() {
  if (!thread_.joinable()) return;
  // Set before the signal, so the woken loop finds it.
  stopping_.store(true);
  signal();
  thread_.join();
}

Result<void> ServiceThread::call(Job job) {
  // A job that calls back in from the service thread runs directly; queued, it would wait for
  // itself.
  if (std::this_thread::get_id() == thread_.get_id()) return job();
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto answer = done->get_future();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the push, so a job is either refused here or answered by the
    // final run_jobs().
    if (gone_) return fail("the X server connection is closed");
    queue_.push_back({std::move(job), done});
  }
  signal();
  // Giving up doesn't cancel the job, which may still run later. It must therefore own what it
  // captures, and the shared promise outlives this call.
  if (answer.wait_for(limit_) != std::future_status::ready)
    return fail("the X11 input service did not answer in time");
  return answer.get();
}

void ServiceThread::signal() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
}

void ServiceThread::run_jobs() {
  std::deque<Pending> jobs;
  {
    std::lock_guard lock(mutex_);
    // Taken out in one swap so that jobs run without the mutex and other threads can go on
    // queueing.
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

void ServiceThread::run() {
  pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
  auto handle = [this](xcb_generic_event_t* ev) {
    try {
      dispatch(ev);
    } catch (...) {
      // Nothing may leave the service thread.
    }
    std::free(ev);
  };
  while (!stopping_.load()) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) handle(ev);
    if (xcb_connection_has_error(conn_)) break;
    run_jobs();
    // Requests made by events and jobs must leave the buffer before the poll, which has no time
    // limit.
    xcb_flush(conn_);
    // Events read while a job waited for a reply sit in XCB's queue already.
    if (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn_)) {
      handle(ev);
      continue;
    }
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      // Resets the counter, or poll would return at once each time. Several signals merge into one
      // wake-up, which is enough because run_jobs() takes the whole queue.
      [[maybe_unused]] auto got = read(wake_, &n, sizeof n);
    }
  }
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  // Comes after gone_ is set, so no caller is left waiting on a queued job: it runs if the
  // connection still works and fails otherwise.
  run_jobs();
  ended();
}

}  // namespace murvelle::platform::x11
