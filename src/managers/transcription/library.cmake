# The speech library loader (libtranscribe.so by name at run time).
murvelle_library(murvelle_transcribe_lib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transcribe_library.cpp
  DEPS transcribe_headers murvelle_utils tl::expected
  PRIVATE_DEPS murvelle_logging fmt::fmt ${CMAKE_DL_LIBS})
# Compute devices, accelerators and the guarded back-end initialisation.
include(${CMAKE_CURRENT_LIST_DIR}/compute_backends.cmake OPTIONAL)
