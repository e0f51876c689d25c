# GGUF metadata reader; also linked into the stand-in speech library, hence PIC.
murvelle_library(murvelle_gguf
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gguf.cpp
  DEPS murvelle_utils tl::expected)
set_target_properties(murvelle_gguf PROPERTIES POSITION_INDEPENDENT_CODE ON)
