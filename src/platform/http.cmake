# The HTTP client shared by the LLM client, downloads and cloud transcription.
murvelle_library(murvelle_http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  DEPS murvelle_utils tl::expected
  PRIVATE_DEPS CURL::libcurl)
