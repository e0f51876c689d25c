# Scripted Moonshine and streaming Moonshine model folders, written into the build tree.
set(MOON_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/moonshine_fixtures)
murvelle_fixtures(engine_moonshine_fixtures SCRIPT ${CMAKE_SOURCE_DIR}/tests/fixtures/engines/make_moonshine_fixtures.py
  OUTPUT ${MOON_FIXTURES} COMMENT "Writing Moonshine test fixtures")

foreach(family moonshine moonshine_streaming)
  murvelle_test(engine_${family}_test SOURCES ${family}_test.cpp lsan_suppressions.cpp
    DEPS murvelle_engine_${family} murvelle_logging)
  target_compile_definitions(engine_${family}_test PRIVATE
    MURVELLE_ENGINE_FIXTURES="${MOON_FIXTURES}")
  add_dependencies(engine_${family}_test engine_moonshine_fixtures)
endforeach()
