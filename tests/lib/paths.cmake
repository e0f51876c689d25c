murvelle_test(murvelle_paths_portable_test SOURCES paths_portable_test.cpp DEPS murvelle_paths)

# Runs from its own folder with a portable marker beside it.
if(TARGET murvelle_platform_dirs)
  set(_paths_dirs_deps murvelle_platform_dirs)
else()
  set(_paths_dirs_sources ${CMAKE_SOURCE_DIR}/src/platform/user_dirs.cpp)
endif()
set(_paths_portable_dir ${CMAKE_CURRENT_BINARY_DIR}/portable_app)
file(WRITE ${_paths_portable_dir}/portable "Tovik Portable Mode")
murvelle_test(murvelle_paths_dirs_test
  SOURCES paths_app_dirs_test.cpp ${_paths_dirs_sources}
  DEPS murvelle_paths ${_paths_dirs_deps})
set_target_properties(murvelle_paths_dirs_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${_paths_portable_dir})
