murvelle_test(platform_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_kv_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/store_secret_service_test.cpp
  DEPS murvelle_platform_store murvelle_platform_secrets)
