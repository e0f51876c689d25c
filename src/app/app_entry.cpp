#include "app/app_entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/startup.hpp"

extern "C" __attribute__((visibility("default"))) void murvelle_app_run(
    murvelle::cli::CliArgs* args) {
  // Nothing may unwind into the executable, which was built apart from this library.
  try {
    murvelle::startup::run(std::move(*args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal error during start-up: %s\n", e.what());
  } catch (...) {
    std::fputs("fatal error during start-up\n", stderr);
  }
  std::fflush(stderr);
  std::_Exit(101);
}
