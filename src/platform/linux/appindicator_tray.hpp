#pragma once
// The tray icon as a StatusNotifier item (libayatana-appindicator3), menu over dbusmenu.
// AppIndicator reports no clicks on the icon itself, so TrayOptions::on_icon is never called.
// Accelerator texts are not shown. Main thread only.
#include <memory>

#include "platform/tray.hpp"

namespace murvelle::platform {

// Fails without a session bus. Without a StatusNotifier host the item waits on the bus and
// appears once a host registers (host_available() tells which).
Result<std::shared_ptr<TrayIcon>> make_appindicator_tray(TrayOptions options);

}  // namespace murvelle::platform
