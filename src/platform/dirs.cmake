murvelle_library(murvelle_platform_dirs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_dirs.cpp
  DEPS murvelle_utils tl::expected)
