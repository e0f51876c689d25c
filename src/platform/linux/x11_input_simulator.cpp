// Synthetic keys through XTest. Characters the keyboard map lacks are bound to unused key
// codes for the whole text at once and left bound afterwards: rebinding one code per
// character races the receiving client, which looks a key code up only when it handles
// the event.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <map>
#include <thread>
#include <vector>

#include "platform/linux/x11_input.hpp"

namespace murvelle::platform {
namespace {

using namespace std::chrono_literals;

KeySym keysym_of(SimKey key) {
  switch (key) {
    case SimKey::Control: return XK_Control_L;
    case SimKey::Shift: return XK_Shift_L;
    case SimKey::Return: return XK_Return;
    case SimKey::Tab: return XK_Tab;
    case SimKey::Meta: return XK_Super_L;
    case SimKey::V: return XK_v;
    case SimKey::Insert: return XK_Insert;
  }
  return NoSymbol;
}

// Code points of UTF-8 text; invalid sequences become U+FFFD.
std::vector<uint32_t> code_points(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// "\r\n" and a lone '\r' are one line break each, typed as one Return.
std::vector<uint32_t> line_breaks_as_one(std::vector<uint32_t> points) {
  std::vector<uint32_t> out;
  out.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i] != '\r') {
      out.push_back(points[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < points.size() && points[i + 1] == '\n') ++i;
  }
  return out;
}

KeySym keysym_for(uint32_t cp) {
  if (cp == '\n') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

struct Place {
  KeyCode code = 0;
  bool shifted = false;
};

class X11InputSimulator final : public InputSimulator {
 public:
  X11InputSimulator(Display* d, std::shared_ptr<OwnInput> own) : d_(d), own_(std::move(own)) {
    if (!own_) return;
    // Only for the server's time: a property change on it comes back stamped.
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    stamp_window_ = XCreateWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                  CWEventMask, &attributes);
    stamp_property_ = XInternAtom(d_, "MURVELLE_INPUT_TIMESTAMP", False);
  }
  ~X11InputSimulator() override {
    if (stamp_window_) XDestroyWindow(d_, stamp_window_);
    // Gives the spare codes back as they were.
    for (KeyCode code : bound_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d_, code, 2, none, 1);
    }
    XSync(d_, False);
    XCloseDisplay(d_);
  }

  Result<void> key(SimKey key, KeyDirection direction) override {
    auto place = locate(keysym_of(key));
    if (!place) return fail(place.error());
    Ours ours(*this);
    if (direction != KeyDirection::Release) XTestFakeKeyEvent(d_, place->code, True, CurrentTime);
    if (direction != KeyDirection::Press) XTestFakeKeyEvent(d_, place->code, False, CurrentTime);
    XSync(d_, False);
    return {};
  }

  Result<void> text(const std::string& text) override {
    if (text.find('\0') != std::string::npos) return fail("the text contains a NUL character");
    const auto points = line_breaks_as_one(code_points(text));
    Ours ours(*this);
    load_map();
    KeyCode shift = XKeysymToKeycode(d_, XK_Shift_L);
    size_t start = 0;
    while (start < points.size()) {
      // Bind what this stretch lacks; stop the stretch when the spare codes run out.
      std::map<KeySym, Place> fresh;
      size_t end = start;
      size_t spare = 0;
      for (; end < points.size(); ++end) {
        KeySym ks = keysym_for(points[end]);
        if (places_.count(ks) || fresh.count(ks)) continue;
        if (spare >= spare_.size()) break;
        fresh[ks] = Place{spare_[spare++], false};
      }
      if (end == start) {
        if (bound_.empty()) return fail("no free key code to type with");
        reclaim();
        continue;
      }
      for (auto& [ks, place] : fresh) {
        KeySym syms[2] = {ks, ks};
        XChangeKeyboardMapping(d_, place.code, 2, syms, 1);
        bound_.push_back(place.code);
      }
      if (!fresh.empty()) XSync(d_, False);
      for (size_t i = start; i < end; ++i) {
        KeySym ks = keysym_for(points[i]);
        Place p = places_.count(ks) ? places_[ks] : fresh[ks];
        if (p.shifted && shift) XTestFakeKeyEvent(d_, shift, True, CurrentTime);
        XTestFakeKeyEvent(d_, p.code, True, CurrentTime);
        XTestFakeKeyEvent(d_, p.code, False, CurrentTime);
        if (p.shifted && shift) XTestFakeKeyEvent(d_, shift, False, CurrentTime);
      }
      XSync(d_, False);
      start = end;
      if (start < points.size()) {
        // The receiver must have read the stretch before its codes are bound anew.
        std::this_thread::sleep_for(100ms);
        load_map();
        reclaim();
      } else {
        // Keep the codes just bound as known places for the next text.
        for (auto& [ks, place] : fresh) places_[ks] = place;
      }
    }
    return {};
  }

  Result<std::pair<int32_t, int32_t>> cursor_position() override {
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask))
      return fail("the pointer is on another screen");
    return std::pair<int32_t, int32_t>{root_x, root_y};
  }

  bool wait_modifiers_released(std::chrono::milliseconds limit) override {
    return wait_released(limit, /*modifiers=*/true);
  }

  bool wait_keys_released(std::chrono::milliseconds limit) override {
    return wait_released(limit, /*modifiers=*/false);
  }

 private:
  // Marks the keys sent during its life as ours, from the server's time before the first to
  // its time once the last has been handled.
  class Ours {
   public:
    explicit Ours(X11InputSimulator& sim) : sim_(sim) {
      if (sim_.own_) sim_.own_->begin(sim_.server_time());
    }
    ~Ours() {
      if (!sim_.own_) return;
      XSync(sim_.d_, False);
      sim_.own_->end(sim_.server_time());
    }
    Ours(const Ours&) = delete;
    Ours& operator=(const Ours&) = delete;

   private:
    X11InputSimulator& sim_;
  };

  // The server's time now: an empty append to our own window's property, whose notice carries
  // it. Nothing else reads events on this connection.
  uint32_t server_time() {
    XChangeProperty(d_, stamp_window_, stamp_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(d_, stamp_window_, PropertyChangeMask, &event);
    return static_cast<uint32_t>(event.xproperty.time);
  }

  // Polls the keyboard until no key of the chosen kind is down, or `limit` passes.
  bool wait_released(std::chrono::milliseconds limit, bool modifiers) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    XModifierKeymap* mods = XGetModifierMapping(d_);
    char is_modifier[32] = {};
    for (int i = 0; mods && i < 8 * mods->max_keypermod; ++i)
      if (KeyCode code = mods->modifiermap[i]) is_modifier[code / 8] |= static_cast<char>(1 << (code % 8));
    if (mods) XFreeModifiermap(mods);
    for (;;) {
      char keys[32];
      XQueryKeymap(d_, keys);
      bool held = false;
      for (int i = 0; i < 32; ++i)
        if (keys[i] & (modifiers ? is_modifier[i] : ~is_modifier[i])) held = true;
      if (!held) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Where each keysym of the first group sits, and which codes carry nothing.
  void load_map() {
    places_.clear();
    spare_.clear();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d_, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!syms) return;
    for (int code = min; code <= max; ++code) {
      KeySym* row = syms + (code - min) * per;
      bool empty = true;
      for (int k = 0; k < per; ++k)
        if (row[k] != NoSymbol) empty = false;
      if (empty) {
        spare_.push_back(static_cast<KeyCode>(code));
        continue;
      }
      for (int level = 0; level < std::min(per, 2); ++level) {
        KeySym ks = row[level];
        // A one-level entry means the same symbol with and without Shift.
        if (level == 1 && ks == NoSymbol) continue;
        if (ks != NoSymbol && !places_.count(ks)) places_[ks] = Place{static_cast<KeyCode>(code), level == 1};
      }
    }
    XFree(syms);
  }

  // Our earlier bindings become free again.
  void reclaim() {
    for (KeyCode code : bound_) {
      std::erase_if(places_, [code](const auto& entry) { return entry.second.code == code; });
      spare_.push_back(code);
    }
    bound_.clear();
  }

  Result<Place> locate(KeySym ks) {
    if (places_.empty()) load_map();
    if (auto it = places_.find(ks); it != places_.end()) return it->second;
    if (spare_.empty()) return fail("the key has no key code and none is free");
    KeyCode code = spare_.back();
    spare_.pop_back();
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(d_, code, 2, syms, 1);
    XSync(d_, False);
    bound_.push_back(code);
    places_[ks] = Place{code, false};
    return places_[ks];
  }

  Display* d_;
  std::shared_ptr<OwnInput> own_;
  ::Window stamp_window_ = 0;
  Atom stamp_property_ = None;
  std::map<KeySym, Place> places_;
  std::vector<KeyCode> spare_;
  std::vector<KeyCode> bound_;
};

}  // namespace

Result<std::unique_ptr<InputSimulator>> open_x11_input_simulator(std::shared_ptr<OwnInput> own) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("no X display is available (DISPLAY is unset or unreachable); typing needs X11");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return fail("the X server has no XTEST extension");
  }
  return std::unique_ptr<InputSimulator>(new X11InputSimulator(d, std::move(own)));
}

}  // namespace murvelle::platform
