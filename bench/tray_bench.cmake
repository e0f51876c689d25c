set(MURVELLE_BENCH_DEPS_tray_bench murvelle_tray murvelle_platform_tray_fake murvelle_platform_fake murvelle_settings
    murvelle_logging)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/tray_bench.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  MURVELLE_BENCH_RESOURCE_DIR="${CMAKE_BINARY_DIR}")
