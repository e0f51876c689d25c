# Global shortcuts and the key hook: fakes for tests, X11 implementations on own XCB
# connections.
murvelle_library(murvelle_platform_keys_fake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake/fake_key_hook.cpp
  DEPS murvelle_keys murvelle_utils Threads::Threads)
