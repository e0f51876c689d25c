# Global shortcuts and the key hook: the interfaces' shared parts and fakes for tests.
murvelle_library(murvelle_platform_shortcuts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/global_shortcuts.cpp
  DEPS murvelle_keys murvelle_utils fmt::fmt)
murvelle_library(murvelle_platform_keys_fake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake/fake_key_hook.cpp ${CMAKE_CURRENT_LIST_DIR}/fake/fake_global_shortcuts.cpp
  DEPS murvelle_platform_shortcuts murvelle_keys murvelle_utils Threads::Threads)
# The global shortcuts and the key hook of the program: passive grabs and XInput2 raw
# events over XCB.
if(NOT TARGET PkgConfig::MURVELLE_XCB_KEYS)
  pkg_check_modules(MURVELLE_XCB_KEYS REQUIRED IMPORTED_TARGET GLOBAL xcb xcb-xkb xcb-xinput)
endif()
murvelle_library(murvelle_platform_shortcuts_x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/x11_service.cpp ${CMAKE_CURRENT_LIST_DIR}/linux/x11_global_shortcuts.cpp
          ${CMAKE_CURRENT_LIST_DIR}/linux/x11_key_hook.cpp
  DEPS murvelle_platform_shortcuts murvelle_keys murvelle_utils Threads::Threads
  PRIVATE_DEPS PkgConfig::MURVELLE_XCB_KEYS fmt::fmt)
