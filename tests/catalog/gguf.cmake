murvelle_test(catalog_gguf_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gguf_test.cpp
  DEPS murvelle_gguf)
