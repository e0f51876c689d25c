if(NOT TARGET PkgConfig::GLIB2)
  pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)
endif()
# The shell plugins that pages call directly.
murvelle_library(murvelle_page_plugins
  SOURCES page_plugins.cpp
  DEPS murvelle_platform
  PRIVATE_DEPS murvelle_ipc murvelle_opener murvelle_settings murvelle_tray_i18n murvelle_logging fmt::fmt)
# What every headless start shares with the list jobs' library: the telemetry start, the
# shell without windows and the job thread.
murvelle_library(murvelle_headless_start
  SOURCES telemetry_start.cpp headless/headless_shell.cpp headless/job.cpp
  DEPS murvelle_headless murvelle_telemetry murvelle_compute_backends murvelle_transcribe_lib murvelle_settings
       murvelle_model_manager murvelle_architecture_query
       murvelle_logging murvelle_platform murvelle_platform_dirs PkgConfig::GLIB2)
# The desktop shell (GTK, WebKitGTK) is not linked: start-up opens lib/libmurvelle_gtk_shell.so
# for a start with windows.
murvelle_library(murvelle_lib
  SOURCES startup.cpp desktop/setup.cpp headless/headless_setup.cpp webview_log.cpp
          logging_plugin.cpp
  DEPS murvelle_headless_start murvelle_window murvelle_cli murvelle_paths murvelle_logging murvelle_telemetry
       murvelle_app_context murvelle_platform murvelle_platform_dirs murvelle_tray murvelle_backend_probe
       murvelle_settings PkgConfig::GLIB2 ${CMAKE_DL_LIBS})
target_link_libraries(murvelle_lib PUBLIC murvelle_page_plugins)
# The update check the pages ask for.
target_link_libraries(murvelle_lib PUBLIC murvelle_updater)
# The typed events that the set-up hook mounts first.
target_link_libraries(murvelle_lib PUBLIC murvelle_typed_events)
# The sound devices and the microphone manager that the set-up hook registers.
target_link_libraries(murvelle_lib PUBLIC murvelle_audio_manager murvelle_platform_audio_pulse)
# The history manager that the desktop set-up opens.
target_link_libraries(murvelle_lib PUBLIC murvelle_history_manager murvelle_commands_history)
# Every command of the web UI, behind the dispatcher.
target_link_libraries(murvelle_lib PUBLIC murvelle_command_set murvelle_commands_settings)
# The headless jobs and the managers they build.
target_link_libraries(murvelle_lib PUBLIC murvelle_headless murvelle_model_manager
  murvelle_transcription_model_directory murvelle_compute_backends)
# The input-simulation commands.
target_link_libraries(murvelle_lib PUBLIC murvelle_commands_paste)
# The keyboard services that the desktop set-up registers.
target_link_libraries(murvelle_lib PUBLIC murvelle_shortcut murvelle_platform_shortcuts_x11)
# The LLM client behind the model-list command.
target_link_libraries(murvelle_lib PUBLIC murvelle_llm_client)
# The tray icon and the recording overlay that the desktop set-up creates.
target_link_libraries(murvelle_lib PUBLIC murvelle_tray_menu murvelle_overlay)
# The dictation: task runtime, coordinator, actions.
target_link_libraries(murvelle_lib PUBLIC murvelle_actions)
# The model commands and the transfers behind the downloads.
target_link_libraries(murvelle_lib PUBLIC murvelle_commands_models murvelle_model_download)
# The dictation flow's commands: cancel, file transcription and its rows.
target_link_libraries(murvelle_lib PUBLIC murvelle_commands_transcription)
