# Scripted SenseVoice and GigaAM model folders for the manager's tests.
set(MANAGER_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/manager_fixtures)
set(MANAGER_FIXTURE_SCRIPT ${CMAKE_SOURCE_DIR}/tests/fixtures/engines/make_family_fixtures.py)
add_custom_command(OUTPUT ${MANAGER_FIXTURES}/stamp
  COMMAND /usr/bin/python3 ${MANAGER_FIXTURE_SCRIPT} ${MANAGER_FIXTURES}
  COMMAND ${CMAKE_COMMAND} -E touch ${MANAGER_FIXTURES}/stamp
  DEPENDS ${MANAGER_FIXTURE_SCRIPT}
  COMMENT "Writing transcription manager test fixtures")
add_custom_target(transcription_manager_fixtures DEPENDS ${MANAGER_FIXTURES}/stamp)

murvelle_test(managers_transcription_manager_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/manager_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manager_lifecycle_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manager_library_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manager_sanitizers.cpp
  DEPS murvelle_transcription_manager murvelle_platform_fake murvelle_settings murvelle_logging)
target_compile_definitions(managers_transcription_manager_test PRIVATE
  MURVELLE_MANAGER_FIXTURES="${MANAGER_FIXTURES}"
  MURVELLE_FAKE_LIBRARY="$<TARGET_FILE:transcribe_fake>")
add_dependencies(managers_transcription_manager_test transcription_manager_fixtures transcribe_fake)

murvelle_test(managers_transcription_model_paths_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_model_paths_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/manager_sanitizers.cpp
  DEPS murvelle_transcription_model_directory murvelle_platform_fake)

murvelle_test(managers_transcription_cloud_attempt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_attempt_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/manager_sanitizers.cpp
  DEPS murvelle_transcription_manager murvelle_platform_fake murvelle_settings murvelle_logging)

# The live preview: through the scripted fake library, and with a streaming Moonshine engine.
set(LIVE_MOON_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/live_moonshine_fixtures)
set(LIVE_MOON_SCRIPT ${CMAKE_SOURCE_DIR}/tests/fixtures/engines/make_moonshine_fixtures.py)
add_custom_command(OUTPUT ${LIVE_MOON_FIXTURES}/stamp
  COMMAND /usr/bin/python3 ${LIVE_MOON_SCRIPT} ${LIVE_MOON_FIXTURES}
  COMMAND ${CMAKE_COMMAND} -E touch ${LIVE_MOON_FIXTURES}/stamp
  DEPENDS ${LIVE_MOON_SCRIPT}
  COMMENT "Writing live preview Moonshine fixtures")
add_custom_target(live_preview_moonshine_fixtures DEPENDS ${LIVE_MOON_FIXTURES}/stamp)

murvelle_test(managers_transcription_live_preview_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/live_preview_stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/live_preview_moonshine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manager_sanitizers.cpp
  DEPS murvelle_transcription_manager murvelle_platform_fake murvelle_settings murvelle_logging)
target_compile_definitions(managers_transcription_live_preview_test PRIVATE
  MURVELLE_MANAGER_FIXTURES="${MANAGER_FIXTURES}"
  MURVELLE_MOONSHINE_FIXTURES="${LIVE_MOON_FIXTURES}"
  MURVELLE_FAKE_LIBRARY="$<TARGET_FILE:transcribe_fake>")
add_dependencies(managers_transcription_live_preview_test transcription_manager_fixtures
  live_preview_moonshine_fixtures transcribe_fake)
