# The single-instance lock and socket.
murvelle_library(murvelle_platform_instance
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  DEPS murvelle_platform Threads::Threads)
