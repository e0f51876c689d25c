#include "lib/gtk_shell_entry.hpp"

#include <cstdio>
#include <exception>

extern "C" __attribute__((visibility("default"))) bool murvelle_make_gtk_shell(
    const murvelle::platform::GtkShellOptions* options,
    std::shared_ptr<murvelle::platform::Shell>* out) {
  // Nothing may unwind into the caller, which was built apart from this library.
  try {
    *out = murvelle::platform::make_gtk_shell(*options);
    return *out != nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot build the desktop shell: %s\n", e.what());
  } catch (...) {
    std::fputs("cannot build the desktop shell\n", stderr);
  }
  return false;
}
