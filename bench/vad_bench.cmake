# The model path reaches the benchmark through a small interface target.
add_library(murvelle_vad_bench_model INTERFACE)
target_compile_definitions(murvelle_vad_bench_model INTERFACE
  MURVELLE_SILERO_MODEL="${MURVELLE_RESOURCES_DIR}/models/silero_vad_v4.onnx")
set(MURVELLE_BENCH_DEPS_vad_bench murvelle_audio_toolkit murvelle_vad_bench_model)
