murvelle_test(platform_single_instance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cpp
  DEPS murvelle_platform_instance)
