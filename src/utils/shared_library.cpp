/*
 * Loads libraries with dlopen and looks up their functions by name: open collects the handles in
 * the order given, find asks them in that order, and missing words the error for resolve.
 */
#include "utils/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace murvelle::utils {

Result<SharedLibrary> SharedLibrary::open(const std::vector<std::string>& sonames, std::string label) {
  SharedLibrary library;
  library.label_ = std::move(label);
  for (const std::string& soname : sonames) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept for the process
    if (!handle) {
      const char* why = ::dlerror();
      // Libraries opened before the failing one stay open, since no handle is closed.
      return fail(fmt::format("cannot load {}: {}", soname, why ? why : "unknown error"));
    }
    library.handles_.push_back(handle);
  }
  return library;
}

void* SharedLibrary::find(const char* name) const {
  for (void* handle : handles_)
    if (void* symbol = ::dlsym(handle, name)) return symbol;
  return nullptr;
}

std::string SharedLibrary::missing(const char* name) const {
  return fmt::format("cannot load {}: {} is missing", label_, name);
}

}  // namespace murvelle::utils
