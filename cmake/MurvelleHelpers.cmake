# Precompiled headers, one per kind of target (libraries are position-independent code, the
# test programs are not), each reused by every target of its kind: the standard library, JSON,
# fmt and tl::expected are a large share of each file's compile time (about half at -O0 in the
# sanitizer trees, 15 % at -O2).
if(MURVELLE_SANITIZE)
  set(murvelle_sanitizer_tree ON)
else()
  set(murvelle_sanitizer_tree OFF)
endif()
option(MURVELLE_PCH "Reuse shared precompiled headers in the libraries and tests" ON)
if(MURVELLE_PCH AND NOT murvelle_sanitizer_tree AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # With the standard headers precompiled, GCC 12 inlines std::string differently at -O2 and
  # then reports out-of-bounds copies that cannot happen (known false reports of GCC 12);
  # the sanitizer trees check the real accesses at run time.
  add_compile_options(-Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
endif()
set(MURVELLE_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)
if(MURVELLE_PCH)
  # A file whose flags differ from the owner's (say, without fmt's definitions) compiles without the
  # header, as it would without this; no warning for that.
  set(CMAKE_PCH_WARN_INVALID OFF)
  add_library(murvelle_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/owner.cpp)
  target_link_libraries(murvelle_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json tl::expected)
  target_precompile_headers(murvelle_pch PRIVATE ${MURVELLE_PCH_HEADERS})
  if(MURVELLE_BUILD_TESTS)
    add_executable(murvelle_test_pch ${CMAKE_SOURCE_DIR}/cmake/pch/test_owner.cpp)
    target_link_libraries(murvelle_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json tl::expected
                          GTest::gtest GTest::gmock)
    target_precompile_headers(murvelle_test_pch PRIVATE ${MURVELLE_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()

# The sanitizer trees build the project's libraries as shared libraries: each is linked once
# instead of into every test program, which keeps the programs small and their links short.
# The program's own tree keeps them static (the application library embeds them).
option(MURVELLE_SHARED_LIBS "Build the project's libraries as shared libraries" ${murvelle_sanitizer_tree})
if(MURVELLE_SHARED_LIBS)
  set(MURVELLE_LIBRARY_KIND SHARED)
else()
  set(MURVELLE_LIBRARY_KIND STATIC)
endif()
# Unit test programs run in the sanitizer trees; the program's tree can leave them out and
# build its integration and window tests alone.
option(MURVELLE_UNIT_TESTS "Build and list the unit test programs" ON)

# murvelle_library(<name> SOURCES ... [DEPS ...])
# One library per source folder; the folder's parent is the include root,
# so headers are included as "<folder>/<header>.hpp".
function(murvelle_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${MURVELLE_LIBRARY_KIND} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(MURVELLE_PCH)
    target_precompile_headers(${name} REUSE_FROM murvelle_pch)
  endif()
endfunction()

# murvelle_test(<name> SOURCES ... DEPS ... [LABELS ...])
function(murvelle_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(MURVELLE_PCH)
    target_precompile_headers(${name} REUSE_FROM murvelle_test_pch)
  endif()
  set(is_unit TRUE)
  if(ARG_LABELS MATCHES "(^|;)(gui|e2e)(;|$)")
    set(is_unit FALSE)
  endif()
  if(is_unit AND NOT MURVELLE_UNIT_TESTS)
    # Declared (so that the folder's further settings apply) but neither built nor listed.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # Labels are set after discovery: a list passed through PROPERTIES loses all but its first item.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"unit;${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  # The sanitizer trees build only what `ctest -L unit -LE "gui|e2e"` runs (murvelle_unit_tests).
  if(is_unit)
    set_property(GLOBAL APPEND PROPERTY MURVELLE_UNIT_TEST_TARGETS ${name})
  endif()
endfunction()

# murvelle_unit_tests_target(): one target that builds every unit test program that
# murvelle_test() declared, with what each depends on; call once after all tests are declared.
function(murvelle_unit_tests_target)
  get_property(tests GLOBAL PROPERTY MURVELLE_UNIT_TEST_TARGETS)
  add_custom_target(murvelle_unit_tests)
  if(tests)
    add_dependencies(murvelle_unit_tests ${tests})
  endif()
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
