# Scripted Parakeet and Canary model folders and the tone recordings they transcribe.
set(PC_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/pc_fixtures)
set(PC_FIXTURE_SCRIPT ${CMAKE_SOURCE_DIR}/tests/fixtures/engines/make_pc_fixtures.py)
add_custom_command(OUTPUT ${PC_FIXTURES}/stamp
  COMMAND /usr/bin/python3 ${PC_FIXTURE_SCRIPT} ${PC_FIXTURES}
  COMMAND ${CMAKE_COMMAND} -E touch ${PC_FIXTURES}/stamp
  DEPENDS ${PC_FIXTURE_SCRIPT}
  COMMENT "Writing Parakeet and Canary test fixtures")
add_custom_target(engine_pc_fixtures DEPENDS ${PC_FIXTURES}/stamp)

foreach(family parakeet canary)
  murvelle_test(engine_${family}_test SOURCES ${family}_test.cpp lsan_suppressions.cpp
    DEPS murvelle_engine_${family} murvelle_logging)
  target_compile_definitions(engine_${family}_test PRIVATE MURVELLE_ENGINE_FIXTURES="${PC_FIXTURES}")
  add_dependencies(engine_${family}_test engine_pc_fixtures)
endforeach()
