murvelle_library(murvelle_paths
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/portable.cpp ${CMAKE_CURRENT_LIST_DIR}/app_dirs.cpp
  DEPS murvelle_utils nlohmann_json::nlohmann_json tl::expected)
