# CTC engine families built on the engine core.
murvelle_library(murvelle_engine_sense_voice
  SOURCES onnx/sense_voice/sense_voice.cpp
  DEPS murvelle_engine_core
  PRIVATE_DEPS murvelle_logging fmt::fmt)
murvelle_library(murvelle_engine_gigaam
  SOURCES onnx/gigaam/gigaam.cpp
  DEPS murvelle_engine_core
  PRIVATE_DEPS murvelle_logging fmt::fmt)
