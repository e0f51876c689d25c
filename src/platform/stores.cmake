# The settings file store and the credential store.
if(NOT TARGET PkgConfig::LIBSECRET)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()
pkg_check_modules(MURVELLE_SECRETS_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

murvelle_library(murvelle_platform_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kv_store.cpp
  DEPS murvelle_platform Threads::Threads
  PRIVATE_DEPS fmt::fmt)

murvelle_library(murvelle_platform_secrets
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/secret_service_store.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fake/memory_secret_store.cpp
  DEPS murvelle_platform Threads::Threads
  PRIVATE_DEPS PkgConfig::MURVELLE_SECRETS_GLIB)
# libsecret's headers only: the store opens the library at the first connection.
target_include_directories(murvelle_platform_secrets SYSTEM PRIVATE
  $<TARGET_PROPERTY:PkgConfig::LIBSECRET,INTERFACE_INCLUDE_DIRECTORIES>)
