#pragma once
// The desktop's own light or dark preference, read from the XDG desktop portal's
// "org.freedesktop.appearance" "color-scheme" setting, and a watch that reports its changes.
// The windows' "system" theme and the tray's icon set both follow it.
#include <cstdint>
#include <functional>
#include <optional>

namespace murvelle::platform {

// The portal's color-scheme value: 1 prefers dark, 2 prefers light, anything else says nothing.
std::optional<bool> light_from_color_scheme(uint32_t value);

// Asks the portal on the session bus (without starting it); nullopt when no portal answers
// or it states no preference. Blocks for at most a second.
std::optional<bool> portal_light_theme();

// Calls `changed` on the main loop whenever the portal reports a new color-scheme.
class ColorSchemeWatch {
 public:
  explicit ColorSchemeWatch(std::function<void()> changed);
  ~ColorSchemeWatch();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

  // The portal said the color-scheme changed.
  void changed() const;

 private:
  std::function<void()> changed_;
  void* bus_ = nullptr;
  unsigned subscription_ = 0;
};

}  // namespace murvelle::platform
