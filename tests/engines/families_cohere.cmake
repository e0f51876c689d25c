# Scripted Cohere model folders, written into the build tree.
set(COHERE_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/cohere_fixtures)
set(COHERE_FIXTURE_SCRIPT ${CMAKE_SOURCE_DIR}/tests/fixtures/engines/make_cohere_fixtures.py)
add_custom_command(OUTPUT ${COHERE_FIXTURES}/stamp
  COMMAND /usr/bin/python3 ${COHERE_FIXTURE_SCRIPT} ${COHERE_FIXTURES}
  COMMAND ${CMAKE_COMMAND} -E touch ${COHERE_FIXTURES}/stamp
  DEPENDS ${COHERE_FIXTURE_SCRIPT}
  COMMENT "Writing Cohere engine test fixtures")
add_custom_target(engine_cohere_fixtures DEPENDS ${COHERE_FIXTURES}/stamp)

murvelle_test(engine_cohere_test SOURCES cohere_test.cpp lsan_suppressions.cpp
  DEPS murvelle_engine_cohere murvelle_logging)
target_compile_definitions(engine_cohere_test PRIVATE MURVELLE_ENGINE_FIXTURES="${COHERE_FIXTURES}")
add_dependencies(engine_cohere_test engine_cohere_fixtures)
