include(${CMAKE_SOURCE_DIR}/tests/support/test_ca.cmake)

# The test CA's certificates verify the way a TLS client checks them.
murvelle_test(platform_test_ca_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ca_test.cpp
  DEPS murvelle_test_ca
  LABELS live)
