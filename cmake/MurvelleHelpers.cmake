# murvelle_library(<name> SOURCES ... [DEPS ...])
# One static library per source folder; the folder's parent is the include root,
# so headers are included as "<folder>/<header>.hpp".
function(murvelle_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# murvelle_test(<name> SOURCES ... DEPS ... [LABELS ...])
function(murvelle_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${ARG_LABELS}")
endfunction()

# murvelle_fixtures(<target> SCRIPT <generator.py> OUTPUT <dir> COMMENT <text>)
# Runs a committed fixture generator into the build tree once, again when it changes.
function(murvelle_fixtures target)
  cmake_parse_arguments(ARG "" "SCRIPT;OUTPUT;COMMENT" "" ${ARGN})
  add_custom_command(OUTPUT ${ARG_OUTPUT}/stamp
    COMMAND /usr/bin/python3 ${ARG_SCRIPT} ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E touch ${ARG_OUTPUT}/stamp
    DEPENDS ${ARG_SCRIPT}
    COMMENT "${ARG_COMMENT}")
  add_custom_target(${target} DEPENDS ${ARG_OUTPUT}/stamp)
endfunction()
