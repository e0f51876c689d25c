# The desktop's monitors from GDK for the program; tests set theirs (fake/fake_monitors.hpp).
murvelle_library(murvelle_platform_monitors_gdk
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/gdk_monitors.cpp
  DEPS murvelle_platform
  PRIVATE_DEPS PkgConfig::GTK3)
