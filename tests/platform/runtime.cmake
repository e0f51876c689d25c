murvelle_test(platform_task_runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_runtime_test.cpp ${CMAKE_CURRENT_LIST_DIR}/task_pool_test.cpp
  DEPS murvelle_task_runtime murvelle_task_pool)
