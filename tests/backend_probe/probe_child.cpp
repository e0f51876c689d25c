// Stands in for the program started with --probe-backends. TRANSCRIBE_FAKE_PROBE_INIT
// scripts the child's back-end load without touching the parent's; TRANSCRIBE_FAKE_PROBE_EXIT
// makes it exit with a given code instead.
#include <cstdlib>
#include <cstring>

#include "backend_probe/probe.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--probe-backends") != 0) return 64;
  if (const char* code = std::getenv("TRANSCRIBE_FAKE_PROBE_EXIT")) return std::atoi(code);
  if (const char* init = std::getenv("TRANSCRIBE_FAKE_PROBE_INIT")) setenv("TRANSCRIBE_FAKE_INIT", init, 1);
  return murvelle::backend_probe::run_backend_probe();
}
