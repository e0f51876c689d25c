# Global shortcuts and the key hook: the interfaces' shared parts and fakes for tests.
murvelle_library(murvelle_platform_shortcuts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/global_shortcuts.cpp
  DEPS murvelle_keys murvelle_utils fmt::fmt)
murvelle_library(murvelle_platform_keys_fake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake/fake_key_hook.cpp ${CMAKE_CURRENT_LIST_DIR}/fake/fake_global_shortcuts.cpp
  DEPS murvelle_platform_shortcuts murvelle_keys murvelle_utils Threads::Threads)
