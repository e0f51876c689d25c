# The loopback HTTP server kit, shared by every test of an HTTP client.
include(${CMAKE_SOURCE_DIR}/tests/support/test_ca.cmake)
add_library(murvelle_test_http_server ${MURVELLE_LIBRARY_KIND} ${CMAKE_SOURCE_DIR}/tests/support/http_test_server.cpp)
target_include_directories(murvelle_test_http_server PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(murvelle_test_http_server PUBLIC Threads::Threads OpenSSL::SSL)

murvelle_test(platform_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  DEPS murvelle_http murvelle_test_http_server murvelle_test_ca)
