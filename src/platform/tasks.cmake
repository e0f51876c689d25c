# The worker pool that owners join, and the default-handler opener.
murvelle_library(murvelle_task_pool
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_pool.cpp
  DEPS Threads::Threads)
if(NOT TARGET PkgConfig::GIO2)
  pkg_check_modules(GIO2 REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
endif()
murvelle_library(murvelle_opener
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/gio_opener.cpp
  DEPS murvelle_utils tl::expected
  PRIVATE_DEPS PkgConfig::GIO2)
