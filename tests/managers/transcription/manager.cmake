# The engine tests' scripted SenseVoice and GigaAM folders, written once for both.
set(MANAGER_FIXTURES ${CMAKE_BINARY_DIR}/tests/engines/family_fixtures)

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
add_dependencies(managers_transcription_manager_test engine_family_fixtures transcribe_fake)

murvelle_test(managers_transcription_model_paths_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_model_paths_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/manager_sanitizers.cpp
  DEPS murvelle_transcription_model_directory murvelle_platform_fake)

murvelle_test(managers_transcription_cloud_attempt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_attempt_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/manager_sanitizers.cpp
  DEPS murvelle_transcription_manager murvelle_platform_fake murvelle_settings murvelle_logging)

# The live preview: through the scripted fake library, and with a streaming Moonshine engine.
set(LIVE_MOON_FIXTURES ${CMAKE_BINARY_DIR}/tests/engines/moonshine_fixtures)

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
add_dependencies(managers_transcription_live_preview_test engine_family_fixtures
  engine_moonshine_fixtures transcribe_fake)

# The runnable flag of the registry's records, from the scripted library's answers.
murvelle_test(managers_transcription_runnable_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runnable_models_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/manager_sanitizers.cpp
  DEPS murvelle_transcription_model_directory murvelle_platform_fake)
target_compile_definitions(managers_transcription_runnable_test PRIVATE
  MURVELLE_FAKE_LIBRARY="$<TARGET_FILE:transcribe_fake>")
add_dependencies(managers_transcription_runnable_test transcribe_fake)
