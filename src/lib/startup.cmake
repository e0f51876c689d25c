murvelle_library(murvelle_lib
  SOURCES startup.cpp setup.cpp headless_setup.cpp window.cpp webview_log.cpp
  DEPS murvelle_cli murvelle_paths murvelle_logging murvelle_telemetry murvelle_app_context
       murvelle_platform murvelle_platform_linux murvelle_tray murvelle_backend_probe murvelle_settings)
# The sound devices and the microphone manager that the set-up hook registers.
target_link_libraries(murvelle_lib PUBLIC murvelle_audio_manager murvelle_platform_audio_pulse)
# The headless jobs and the managers they build.
target_link_libraries(murvelle_lib PUBLIC murvelle_headless murvelle_model_manager
  murvelle_transcription_model_directory murvelle_compute_backends)
