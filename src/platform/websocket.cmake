# The WebSocket client of the live cloud sessions: Beast over Asio, TLS through OpenSSL.
if(NOT TARGET Boost::headers)
  find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
endif()
murvelle_library(murvelle_websocket
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp
  DEPS murvelle_utils Boost::headers tl::expected Threads::Threads
  PRIVATE_DEPS OpenSSL::SSL OpenSSL::Crypto)
