murvelle_library(murvelle_compute_backends
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compute_backends.cpp
  DEPS murvelle_transcribe_lib murvelle_backend_probe murvelle_platform nlohmann_json::nlohmann_json
  PRIVATE_DEPS murvelle_logging murvelle_paths fmt::fmt Threads::Threads)
