# Scripted SenseVoice and GigaAM model folders, written into the build tree.
set(FAMILY_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/family_fixtures)
murvelle_fixtures(engine_family_fixtures SCRIPT ${CMAKE_SOURCE_DIR}/tests/fixtures/engines/make_family_fixtures.py
  OUTPUT ${FAMILY_FIXTURES} COMMENT "Writing engine family test fixtures")

foreach(family sense_voice gigaam)
  murvelle_test(engine_${family}_test SOURCES ${family}_test.cpp lsan_suppressions.cpp
    DEPS murvelle_engine_${family} murvelle_logging)
  target_compile_definitions(engine_${family}_test PRIVATE
    MURVELLE_ENGINE_FIXTURES="${FAMILY_FIXTURES}")
  add_dependencies(engine_${family}_test engine_family_fixtures)
endforeach()
# The GigaAM test also reads the vocabulary installed beside the program.
target_compile_definitions(engine_gigaam_test PRIVATE MURVELLE_INSTALL_ROOT="${CMAKE_BINARY_DIR}")
