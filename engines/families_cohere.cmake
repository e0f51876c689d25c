# The Cohere encoder-decoder family.
murvelle_library(murvelle_engine_cohere
  SOURCES onnx/cohere/cohere.cpp
  DEPS murvelle_engine_core
  PRIVATE_DEPS murvelle_logging fmt::fmt)
