# Transducer (Parakeet) and prompted encoder-decoder (Canary) families.
murvelle_library(murvelle_engine_parakeet
  SOURCES onnx/parakeet/parakeet.cpp
  DEPS murvelle_engine_core
  PRIVATE_DEPS murvelle_logging fmt::fmt)
murvelle_library(murvelle_engine_canary
  SOURCES onnx/canary/canary.cpp onnx/canary/vocab.cpp onnx/canary/decoder.cpp
  DEPS murvelle_engine_core
  PRIVATE_DEPS murvelle_logging murvelle_utils fmt::fmt)
