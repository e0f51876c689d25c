# The desktop start's own steps: single instance, the copy of the predecessor's data and the
# microphone consent check.
if(NOT TARGET PkgConfig::ICU_UC)
  pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
endif()
murvelle_library(murvelle_migration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/migration.cpp ${CMAKE_CURRENT_LIST_DIR}/mic_consent.cpp
  DEPS murvelle_platform murvelle_paths murvelle_logging
  PRIVATE_DEPS murvelle_settings nlohmann_json::nlohmann_json PkgConfig::MURVELLE_SQLITE3 PkgConfig::ICU_UC)
target_sources(murvelle_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/second_instance.cpp)
target_link_libraries(murvelle_lib PUBLIC murvelle_migration murvelle_platform_instance murvelle_autostart)
