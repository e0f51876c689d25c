murvelle_test(migration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/migration_test.cpp
  DEPS murvelle_migration murvelle_logging PkgConfig::MURVELLE_SQLITE3)
