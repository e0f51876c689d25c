#include "tray/tray.hpp"

#include "platform/tray.hpp"

namespace murvelle::tray {

void refresh_tray(platform::Shell& app) {
  // The icon states and menu come with the tray itself; without an icon there is nothing to sync.
  if (!app.try_state<platform::TrayIcon>()) return;
}

}  // namespace murvelle::tray
