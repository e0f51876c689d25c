# The X11 global shortcuts under a private X server, typed at by xdotool.
add_executable(platform_x11_global_shortcuts_test x11_global_shortcuts_test.cpp)
target_link_libraries(platform_x11_global_shortcuts_test PRIVATE murvelle_platform_shortcuts_x11
  murvelle_platform_input_x11 PkgConfig::MURVELLE_XCB_KEYS GTest::gtest GTest::gtest_main)
target_include_directories(platform_x11_global_shortcuts_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_test(NAME platform_x11_global_shortcuts_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/with_xvfb.sh $<TARGET_FILE:platform_x11_global_shortcuts_test>)
set_tests_properties(platform_x11_global_shortcuts_test PROPERTIES LABELS "integration" TIMEOUT 120)

# The X11 key hook under a private X server, typed at by xdotool.
add_executable(platform_x11_key_hook_test x11_key_hook_test.cpp)
target_link_libraries(platform_x11_key_hook_test PRIVATE murvelle_platform_shortcuts_x11
  murvelle_platform_input_x11 PkgConfig::MURVELLE_XCB_KEYS GTest::gtest GTest::gtest_main)
target_include_directories(platform_x11_key_hook_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_test(NAME platform_x11_key_hook_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/with_xvfb.sh $<TARGET_FILE:platform_x11_key_hook_test>)
set_tests_properties(platform_x11_key_hook_test PROPERTIES LABELS "integration" TIMEOUT 120)
