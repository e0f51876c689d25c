# The test CA kit: a CA, leaves for 127.0.0.1 and a wrong name, PEM files in a temp folder.
# Include from any test folder that runs a TLS server; defined once.
if(NOT TARGET murvelle_test_ca)
  add_library(murvelle_test_ca ${MURVELLE_LIBRARY_KIND} ${CMAKE_SOURCE_DIR}/tests/support/test_ca.cpp)
  target_include_directories(murvelle_test_ca PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(murvelle_test_ca PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endif()
