# The API-key vault: credential store first, the protected file form otherwise.
murvelle_library(murvelle_settings_secrets
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_vault.cpp
  DEPS murvelle_platform_secrets nlohmann_json::nlohmann_json tl::expected
  PRIVATE_DEPS murvelle_logging fmt::fmt)
# OpenSSL's headers only: the vault opens the crypto library at its first use.
target_include_directories(murvelle_settings_secrets SYSTEM PRIVATE
  $<TARGET_PROPERTY:OpenSSL::Crypto,INTERFACE_INCLUDE_DIRECTORIES>)
