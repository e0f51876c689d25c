murvelle_test(startup_test SOURCES startup_test.cpp webview_log_test.cpp page_plugins_test.cpp updater_test.cpp
    logging_plugin_test.cpp
  DEPS murvelle_lib murvelle_platform_fake murvelle_test_http_server murvelle_test_ca)
