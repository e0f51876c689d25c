murvelle_test(logging_tests
  SOURCES logging_filter_test.cpp logging_sink_test.cpp
  DEPS murvelle_logging)
