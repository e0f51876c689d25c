# Clipboard, synthetic input and child processes: X11 and posix_spawn for the program, fakes
# for tests.
if(NOT TARGET PkgConfig::MURVELLE_X11_INPUT)
  pkg_check_modules(MURVELLE_X11_INPUT REQUIRED IMPORTED_TARGET GLOBAL x11 xtst xfixes gdk-pixbuf-2.0)
endif()

murvelle_library(murvelle_platform_process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/spawn_launcher.cpp
  DEPS murvelle_platform)

murvelle_library(murvelle_platform_input_fake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake/fake_input.cpp
  DEPS murvelle_platform Threads::Threads)

murvelle_library(murvelle_platform_input_x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/x11_clipboard.cpp
          ${CMAKE_CURRENT_LIST_DIR}/linux/x11_clients.cpp
          ${CMAKE_CURRENT_LIST_DIR}/linux/x11_input_simulator.cpp
  DEPS murvelle_platform Threads::Threads
  PRIVATE_DEPS PkgConfig::MURVELLE_X11_INPUT)
