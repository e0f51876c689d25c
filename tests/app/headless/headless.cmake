murvelle_test(headless_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_test.cpp
  DEPS murvelle_headless PkgConfig::MURVELLE_SNDFILE nlohmann_json::nlohmann_json)
