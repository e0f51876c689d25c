# The embedded model catalogue, the built-in model list and the listing order.
set(_catalog_json ${CMAKE_CURRENT_SOURCE_DIR}/catalog.json)
set(_catalog_cpp ${CMAKE_CURRENT_BINARY_DIR}/catalog_json.cpp)
add_custom_command(
  OUTPUT ${_catalog_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_catalog_json} -DOUTPUT=${_catalog_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_catalog.cmake
  DEPENDS ${_catalog_json} ${CMAKE_CURRENT_SOURCE_DIR}/embed_catalog.cmake
  COMMENT "Embedding catalog.json"
  VERBATIM)

set(_catalog_deps murvelle_model_info murvelle_utils tl::expected)
# The GGUF reader is built in parallel; CatalogEntry needs only its header.
if(TARGET murvelle_gguf)
  list(APPEND _catalog_deps murvelle_gguf)
endif()

murvelle_library(murvelle_catalog
  SOURCES catalog.cpp catalog_reader.cpp builtin_models.cpp ${_catalog_cpp}
  DEPS ${_catalog_deps}
  PRIVATE_DEPS nlohmann_json::nlohmann_json)
