# Shared by the engine benchmarks: every family, run on fixtures written by the committed
# generators.
if(NOT TARGET murvelle_engine_bench_support)
  add_library(murvelle_engine_bench_support INTERFACE)
  target_compile_definitions(murvelle_engine_bench_support INTERFACE
    MURVELLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_include_directories(murvelle_engine_bench_support INTERFACE ${CMAKE_SOURCE_DIR})
  target_link_libraries(murvelle_engine_bench_support INTERFACE murvelle_engine_sense_voice
    murvelle_engine_gigaam murvelle_engine_cohere murvelle_engine_parakeet murvelle_engine_canary
    murvelle_engine_moonshine murvelle_engine_moonshine_streaming)
endif()
