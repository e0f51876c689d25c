#pragma once
// The one symbol of lib/libmurvelle_gtk_shell.so: the desktop shell on GTK and WebKitGTK, in a
// library of its own so that only a start with windows loads that stack.
#include <memory>

#include "platform/linux/gtk_shell.hpp"

inline constexpr const char* kGtkShellLibrary = "libmurvelle_gtk_shell.so";
inline constexpr const char* kGtkShellEntry = "murvelle_make_gtk_shell";

extern "C" {
// Builds the shell into `out`; false (with `out` empty) when it could not be built.
using MurvelleMakeGtkShell = bool (*)(const murvelle::platform::GtkShellOptions* options,
                                      std::shared_ptr<murvelle::platform::Shell>* out);
bool murvelle_make_gtk_shell(const murvelle::platform::GtkShellOptions* options,
                             std::shared_ptr<murvelle::platform::Shell>* out);
}
