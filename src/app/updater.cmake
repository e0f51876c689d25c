# The update check behind the pages' updater plugin.
murvelle_library(murvelle_updater
  SOURCES updater.cpp
  DEPS murvelle_platform murvelle_app_context
  PRIVATE_DEPS murvelle_page_plugins murvelle_settings murvelle_http murvelle_task_runtime murvelle_logging fmt::fmt)
