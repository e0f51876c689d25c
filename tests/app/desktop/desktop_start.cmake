murvelle_test(desktop_start_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/migration_test.cpp ${CMAKE_CURRENT_LIST_DIR}/second_instance_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/desktop_setup_test.cpp
  DEPS murvelle_lib murvelle_platform_fake PkgConfig::MURVELLE_SQLITE3)
# The desktop set-up loads the tray icons from beside its executable, as the program does.
file(CREATE_LINK ${MURVELLE_RESOURCES_DIR} ${CMAKE_CURRENT_BINARY_DIR}/resources SYMBOLIC)
