#pragma once
// The monitors of the desktop in physical pixels of the virtual screen.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murvelle::platform {

struct MonitorInfo {
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1.0;  // physical pixels per logical pixel
  bool operator==(const MonitorInfo&) const = default;
};

// Read afresh on every call, so a layout change is seen at the next placement. Main thread.
class Monitors {
 public:
  virtual ~Monitors() = default;
  // In the system's order.
  virtual std::vector<MonitorInfo> all() = 0;
  // The primary monitor, else the one holding (0, 0); nullopt without monitors.
  virtual std::optional<MonitorInfo> primary() = 0;
  // Called on the main thread after monitors were added, removed or changed.
  virtual void set_changed_handler(std::function<void()> handler) = 0;
};

// Registered by a desktop shell that has a display.
struct MonitorsProvider {
  std::function<std::shared_ptr<Monitors>()> make;
};

}  // namespace murvelle::platform
