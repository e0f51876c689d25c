# The application's task runtime: Asio io threads, task threads with stop tokens, timers.
if(NOT TARGET Boost::headers)
  find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
endif()
murvelle_library(murvelle_task_runtime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_runtime.cpp
  DEPS Boost::headers tl::expected Threads::Threads
  PRIVATE_DEPS murvelle_logging)
