#include "backend_probe/probe.hpp"

#include <dlfcn.h>

#include <memory>

namespace murvelle::backend_probe {
namespace {

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

}  // namespace

int run_backend_probe() {
  // The speech library is found on the loader's search path, as the app finds it.
  std::unique_ptr<void, LibraryCloser> lib(dlopen("libtranscribe.so", RTLD_NOW | RTLD_LOCAL));
  if (!lib) return 3;
  using InitFn = int (*)();
  using StatusFn = const char* (*)(int);
  using CountFn = int (*)();
  auto init = reinterpret_cast<InitFn>(dlsym(lib.get(), "transcribe_init_backends_default"));
  auto status_string = reinterpret_cast<StatusFn>(dlsym(lib.get(), "transcribe_status_string"));
  auto device_count = reinterpret_cast<CountFn>(dlsym(lib.get(), "transcribe_device_count"));
  if (!init || !device_count) return 3;
  if (int status = init(); status != 0) {
    // The probe reports only through its exit code; the text is looked up and dropped.
    if (status_string) (void)status_string(status);
    return 3;
  }
  if (device_count() <= 0) return 2;
  return 0;
}

}  // namespace murvelle::backend_probe
