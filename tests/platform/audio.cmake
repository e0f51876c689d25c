murvelle_test(platform_audio_fake_test
  SOURCES audio_fake_devices_test.cpp
  DEPS murvelle_platform_audio_fake murvelle_platform_audio_pulse)

# Against a real PulseAudio server that the harness starts privately; one server per run.
add_executable(platform_audio_pulse_test audio_pulse_test.cpp)
target_include_directories(platform_audio_pulse_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(platform_audio_pulse_test PRIVATE murvelle_platform_audio_pulse
  GTest::gtest GTest::gtest_main)
add_test(NAME platform_audio_pulse_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/fixtures/pulse/with_pulse.sh
          $<TARGET_FILE:platform_audio_pulse_test>)
set_tests_properties(platform_audio_pulse_test PROPERTIES LABELS "integration" TIMEOUT 120
  RESOURCE_LOCK pulseaudio)
