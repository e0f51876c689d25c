# The tray icon: a StatusNotifier item through libayatana-appindicator3 for the program, a
# recording fake for tests.
murvelle_library(murvelle_platform_tray_fake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake/fake_tray.cpp
  DEPS murvelle_platform)

if(NOT TARGET PkgConfig::MURVELLE_APPINDICATOR)
  pkg_check_modules(MURVELLE_APPINDICATOR REQUIRED IMPORTED_TARGET GLOBAL ayatana-appindicator3-0.1)
endif()
murvelle_library(murvelle_platform_tray_linux
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/appindicator_tray.cpp
  DEPS murvelle_platform
  PRIVATE_DEPS PkgConfig::MURVELLE_APPINDICATOR PkgConfig::GTK3)
