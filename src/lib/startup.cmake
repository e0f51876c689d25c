murvelle_library(murvelle_lib
  SOURCES startup.cpp setup.cpp window.cpp webview_log.cpp
  DEPS murvelle_cli murvelle_paths murvelle_logging murvelle_telemetry murvelle_app_context
       murvelle_platform murvelle_platform_linux murvelle_tray murvelle_backend_probe murvelle_settings)
