# Moonshine and streaming Moonshine, built on the engine core.
murvelle_library(murvelle_engine_moonshine
  SOURCES onnx/moonshine/moonshine.cpp onnx/moonshine/moonshine_tokenizer.cpp
    onnx/moonshine/side_file.cpp
  DEPS murvelle_engine_core
  PRIVATE_DEPS murvelle_logging murvelle_utils fmt::fmt nlohmann_json::nlohmann_json)
murvelle_library(murvelle_engine_moonshine_streaming
  SOURCES onnx/moonshine_streaming/streaming_moonshine.cpp
  DEPS murvelle_engine_core
  PRIVATE_DEPS murvelle_engine_moonshine murvelle_logging murvelle_utils fmt::fmt
    nlohmann_json::nlohmann_json)
