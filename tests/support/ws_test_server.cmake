# The loopback WebSocket server kit (ws and wss); defined once, included where needed.
if(NOT TARGET murvelle_test_ws_server)
  if(NOT TARGET Boost::headers)
    find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
  endif()
  add_library(murvelle_test_ws_server ${MURVELLE_LIBRARY_KIND} ${CMAKE_SOURCE_DIR}/tests/support/ws_test_server.cpp)
  target_include_directories(murvelle_test_ws_server PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(murvelle_test_ws_server PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  # Its Beast/Asio coroutines for two stream types are the heaviest file of the tree: -O2 takes
  # twice the time of -Og, and a test peer needs no speed.
  if(NOT MURVELLE_SANITIZE)
    target_compile_options(murvelle_test_ws_server PRIVATE -Og)
  endif()
endif()
