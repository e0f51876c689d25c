# Scripted Cohere model folders, written into the build tree.
set(COHERE_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/cohere_fixtures)
murvelle_fixtures(engine_cohere_fixtures SCRIPT ${CMAKE_SOURCE_DIR}/tests/fixtures/engines/make_cohere_fixtures.py
  OUTPUT ${COHERE_FIXTURES} COMMENT "Writing Cohere engine test fixtures")

murvelle_test(engine_cohere_test SOURCES cohere_test.cpp lsan_suppressions.cpp
  DEPS murvelle_engine_cohere murvelle_logging)
target_compile_definitions(engine_cohere_test PRIVATE MURVELLE_ENGINE_FIXTURES="${COHERE_FIXTURES}")
add_dependencies(engine_cohere_test engine_cohere_fixtures)
