# The accelerator preferences, applied by the manager and by starts that load no model.
murvelle_library(murvelle_accelerator_preferences
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/accelerator_preferences.cpp
  DEPS murvelle_settings
  PRIVATE_DEPS murvelle_engine_core murvelle_logging fmt::fmt)

# The transcription manager: the loaded engine, loading and unloading, idle unload and
# batch transcription.
murvelle_library(murvelle_transcription_manager
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transcription_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_runs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/library_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/language.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_state_event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/live_preview_stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cloud_attempt.cpp
  DEPS murvelle_transcribe_lib murvelle_compute_backends murvelle_platform murvelle_settings murvelle_text murvelle_model_info murvelle_utils murvelle_stream_text tl::expected
       nlohmann_json::nlohmann_json
       # The engine families the manager can hold; one line each.
       murvelle_engine_parakeet murvelle_engine_moonshine murvelle_engine_moonshine_streaming
       murvelle_engine_sense_voice murvelle_engine_gigaam murvelle_engine_canary murvelle_engine_cohere
       # The live preview's hand-off point with the recorder.
       murvelle_audio_manager
  PRIVATE_DEPS murvelle_accelerator_preferences murvelle_logging murvelle_api_transcription fmt::fmt)

# What the model registry asks of the speech library.
murvelle_library(murvelle_architecture_query
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/architecture_query.cpp
  DEPS murvelle_model_manager murvelle_transcribe_lib
  PRIVATE_DEPS murvelle_gguf)

# The model manager as the manager's model directory (kept apart so the core builds without it).
murvelle_library(murvelle_transcription_model_directory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_manager_directory.cpp
  DEPS murvelle_transcription_manager murvelle_model_manager murvelle_architecture_query
  PRIVATE_DEPS fmt::fmt)

# Switching the model to dictate with: the model commands and the tray menu both call it.
murvelle_library(murvelle_model_switch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/switch_model.cpp
  DEPS murvelle_transcription_manager murvelle_platform murvelle_utils nlohmann_json::nlohmann_json
  PRIVATE_DEPS murvelle_transcription_model_directory murvelle_model_manager murvelle_settings murvelle_tray
               murvelle_logging fmt::fmt)
