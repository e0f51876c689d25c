# Scripted Parakeet and Canary model folders and the tone recordings they transcribe.
set(PC_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/pc_fixtures)
murvelle_fixtures(engine_pc_fixtures SCRIPT ${CMAKE_SOURCE_DIR}/tests/fixtures/engines/make_pc_fixtures.py
  OUTPUT ${PC_FIXTURES} COMMENT "Writing Parakeet and Canary test fixtures")

foreach(family parakeet canary)
  murvelle_test(engine_${family}_test SOURCES ${family}_test.cpp lsan_suppressions.cpp
    DEPS murvelle_engine_${family} murvelle_logging)
  target_compile_definitions(engine_${family}_test PRIVATE MURVELLE_ENGINE_FIXTURES="${PC_FIXTURES}")
  add_dependencies(engine_${family}_test engine_pc_fixtures)
endforeach()
