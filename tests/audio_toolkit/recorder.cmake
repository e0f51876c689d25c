murvelle_test(audio_recorder_tests
  SOURCES recorder_capture_test.cpp recorder_test.cpp
  DEPS murvelle_audio_recorder murvelle_platform_audio_fake
  LABELS audio)
