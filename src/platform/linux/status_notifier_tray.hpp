#pragma once
// The tray icon as a StatusNotifier item with its menu over dbusmenu, both served on the
// session bus through GDBus. A host's left click arrives as Activate and is reported as a
// left click's release; SecondaryActivate (a middle click) and ContextMenu (a right click)
// are reported as such. Main thread only.
#include <memory>

#include "platform/tray.hpp"

namespace murvelle::platform {

// Fails without a session bus. Without a StatusNotifier host the item waits on the bus and
// registers once a host's watcher appears (host_available() tells which).
Result<std::shared_ptr<TrayIcon>> make_status_notifier_tray(TrayOptions options);

}  // namespace murvelle::platform
