# The sound-device layer: PulseAudio for the program, a scripted fake for tests.
if(NOT TARGET PkgConfig::MURVELLE_PULSE)
  pkg_check_modules(MURVELLE_PULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse)
endif()

murvelle_library(murvelle_platform_audio_fake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake/fake_audio_devices.cpp
  DEPS murvelle_platform Threads::Threads)

murvelle_library(murvelle_platform_audio_pulse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/pulse_audio_devices.cpp
  DEPS murvelle_platform
  PRIVATE_DEPS murvelle_logging PkgConfig::MURVELLE_PULSE Threads::Threads)
