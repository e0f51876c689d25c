# Message boxes and file choosers on GTK for the program; tests answer theirs (fake/fake_dialogs.hpp).
murvelle_library(murvelle_platform_dialogs_gtk
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/gtk_dialogs.cpp
  DEPS murvelle_platform
  PRIVATE_DEPS PkgConfig::GTK3)
