# The recorder: capture stream set-up and the worker that turns it into 16 kHz recordings.
find_package(Threads REQUIRED)
murvelle_library(murvelle_audio_recorder
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder/capture_stream.cpp
          ${CMAKE_CURRENT_LIST_DIR}/recorder/audio_recorder.cpp
  DEPS murvelle_audio_toolkit murvelle_platform murvelle_utils tl::expected Threads::Threads
  PRIVATE_DEPS murvelle_logging fmt::fmt)
