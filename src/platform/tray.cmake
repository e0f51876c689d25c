# The tray icon: a StatusNotifier item with a dbusmenu menu, served through GDBus, for the
# program; a recording fake for tests.
murvelle_library(murvelle_platform_tray_fake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake/fake_tray.cpp
  DEPS murvelle_platform)

murvelle_library(murvelle_platform_tray_linux
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/status_notifier_tray.cpp ${CMAKE_CURRENT_LIST_DIR}/linux/dbusmenu_layout.cpp
          ${CMAKE_CURRENT_LIST_DIR}/linux/session_bus.cpp
  DEPS murvelle_platform
  PRIVATE_DEPS PkgConfig::GTK3)
