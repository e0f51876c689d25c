#pragma once
// Helpers of the tests that type at a private X server: xdotool, key codes, and a focused
// probe window that records what reaches the application the user types into.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace murvelle::platform::x11_test {

inline void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

inline xcb_keycode_t keycode_of(xcb_connection_t* c, uint32_t keysym) {
  const xcb_setup_t* s = xcb_get_setup(c);
  xcb_generic_error_t* err = nullptr;
  auto* r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, s->min_keycode, s->max_keycode - s->min_keycode + 1), &err);
  if (!r) {
    free(err);
    return 0;
  }
  xcb_keycode_t found = 0;
  xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  for (int i = 0; !found && i < xcb_get_keyboard_mapping_keysyms_length(r); ++i)
    if (syms[i] == keysym) found = static_cast<xcb_keycode_t>(s->min_keycode + i / r->keysyms_per_keycode);
  free(r);
  return found;
}

inline void round_trip(xcb_connection_t* c) { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// A focused window, as the application the user types into.
struct Probe {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t w = xcb_generate_id(c);
  Probe() {
    uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c, w);
    round_trip(c);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    round_trip(c);
  }
  ~Probe() { xcb_disconnect(c); }
  // Key codes pressed in the window since the last call.
  std::vector<xcb_keycode_t> pressed() {
    round_trip(c);
    std::vector<xcb_keycode_t> out;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS)
        out.push_back(reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
      free(e);
    }
    return out;
  }
};

// The server resets whenever its last client leaves; one idle client keeps it between tests.
struct KeepServer : ::testing::Environment {
  xcb_connection_t* c = nullptr;
  void SetUp() override { c = xcb_connect(nullptr, nullptr); }
  void TearDown() override { xcb_disconnect(c); }
};
inline const auto* const keep_server = ::testing::AddGlobalTestEnvironment(new KeepServer);


}  // namespace murvelle::platform::x11_test
