# The speech library loader and the compute back ends, against the scripted fake library.
murvelle_test(managers_transcribe_library_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transcribe_library_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/compute_backends_test.cpp
  DEPS murvelle_compute_backends murvelle_transcribe_lib murvelle_platform_fake)
target_compile_definitions(managers_transcribe_library_test PRIVATE
  MURVELLE_FAKE_LIBRARY="$<TARGET_FILE:transcribe_fake>"
  MURVELLE_PROBE_CHILD="$<TARGET_FILE:backend_probe_child>")
add_dependencies(managers_transcribe_library_test transcribe_fake backend_probe_child)
