if(NOT TARGET PkgConfig::PCRE2)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
endif()
murvelle_library(murvelle_logging
  SOURCES logging.cpp
  DEPS murvelle_utils fmt::fmt tl::expected nlohmann_json::nlohmann_json
  PRIVATE_DEPS spdlog::spdlog PkgConfig::PCRE2)
