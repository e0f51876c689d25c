murvelle_test(settings_vault_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vault_test.cpp
  DEPS murvelle_settings_secrets murvelle_logging)

# The real Secret Service, in a private D-Bus session with a keyring the wrapper unlocks.
add_executable(settings_vault_keyring_test ${CMAKE_CURRENT_LIST_DIR}/vault_keyring_test.cpp)
target_link_libraries(settings_vault_keyring_test PRIVATE murvelle_settings_secrets
  GTest::gtest GTest::gtest_main)
add_test(NAME settings_vault_keyring_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_keyring.sh $<TARGET_FILE:settings_vault_keyring_test>
          --gtest_filter=SecretServiceStore.*)
add_test(NAME settings_vault_no_keyring_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_keyring.sh --no-keyring $<TARGET_FILE:settings_vault_keyring_test>
          --gtest_filter=SecretServiceWithoutKeyring.*)
set_tests_properties(settings_vault_keyring_test settings_vault_no_keyring_test PROPERTIES
  LABELS "integration" TIMEOUT 120)
