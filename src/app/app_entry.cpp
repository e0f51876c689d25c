/*
 * Exports the application library's entry, which passes start-up to run_library_entry.
 */
#include "app/app_entry.hpp"

#include "app/startup.hpp"

extern "C" __attribute__((visibility("default"))) void murvelle_app_run(
    murvelle::cli::CliArgs* args) {
  murvelle::run_library_entry(murvelle::startup::run, args);
}
