# The headless command-line jobs; start-up wires them to the managers.
# Its tests write their WAV fixtures with sndfile.
if(NOT TARGET PkgConfig::MURVELLE_SNDFILE)
  pkg_check_modules(MURVELLE_SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
endif()
murvelle_library(murvelle_headless
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless.cpp ${CMAKE_CURRENT_LIST_DIR}/listing.cpp
  DEPS murvelle_audio_toolkit murvelle_model_info murvelle_cli murvelle_utils
  PRIVATE_DEPS fmt::fmt nlohmann_json::nlohmann_json)
