#pragma once
// Libraries opened at first use (not linked), so that starts that never need them do not map
// them. Nothing closes them: their functions sit in function-local statics and may be called
// until exit.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::utils {

class SharedLibrary {
 public:
  // Opens every one of `sonames`, in order, RTLD_NOW | RTLD_LOCAL (one API may be spread over
  // several, as FFmpeg's is). The first that does not open is the error, "cannot load SONAME:
  // WHY". `label` names them together in the error for a missing function.
  static Result<SharedLibrary> open(const std::vector<std::string>& sonames, std::string label);

  // The address of `name` in the first of the libraries that has it (each searched with its
  // own dependencies), or null.
  void* find(const char* name) const;

  // Points `slot` at `name`; where it is missing, `slot` is null and the error is
  // "cannot load LABEL: NAME is missing".
  template <class F>
  Result<void> resolve(F*& slot, const char* name) const {
    static_assert(std::is_function_v<F>, "only functions are resolved");
    slot = reinterpret_cast<F*>(find(name));
    if (!slot) return fail(missing(name));
    return {};
  }

  // One per soname; opening a library that is open already gives the handle it has.
  const std::vector<void*>& handles() const { return handles_; }

 private:
  std::string missing(const char* name) const;

  std::vector<void*> handles_;
  std::string label_;
};

// A table of functions (declared with MURVELLE_LIBRARY_TABLE) as loaded: all of them, or none
// and `error` saying which library or function is missing. MURVELLE_LIBRARY_LOAD below makes one.
template <class Table>
struct LoadedFunctions : Table {
  std::string error;
  bool loaded() const { return error.empty(); }
};

template <class Table>
LoadedFunctions<Table> load_functions(const std::vector<std::string>& sonames, std::string label) {
  LoadedFunctions<Table> table;
  Result<void> resolved = SharedLibrary::open(sonames, std::move(label)).and_then(
      [&](const SharedLibrary& library) { return table.resolve_from(library); });
  if (!resolved) {
    table = {};
    table.error = std::move(resolved.error());
  }
  return table;
}

}  // namespace murvelle::utils

// The functions listed as an X-macro of their names, LIST(X), loaded from the libraries that
// the further arguments give SharedLibrary::open(): a LoadedFunctions with a member per
// function, of its own type.
//   const auto& curl() {
//     static const auto loaded = MURVELLE_LIBRARY_LOAD(CURL_FUNCTIONS, {"libcurl.so.4"}, "libcurl");
//     return loaded;
//   }
#define MURVELLE_LIBRARY_LOAD(LIST, ...)                                  \
  [&] {                                                                   \
    struct Functions {                                                    \
      MURVELLE_LIBRARY_TABLE(LIST)                                        \
    };                                                                    \
    return ::murvelle::utils::load_functions<Functions>(__VA_ARGS__);     \
  }()

// The members of a table of functions listed as LIST(X), and what load_functions() fills
// them with.
#define MURVELLE_LIBRARY_TABLE(LIST)                                                       \
  LIST(MURVELLE_LIBRARY_FUNCTION_)                                                         \
  ::murvelle::Result<void> resolve_from(const ::murvelle::utils::SharedLibrary& library) { \
    ::murvelle::Result<void> resolved;                                                     \
    LIST(MURVELLE_LIBRARY_RESOLVE_)                                                        \
    return resolved;                                                                       \
  }

#define MURVELLE_LIBRARY_FUNCTION_(name) decltype(&::name) name = nullptr;
#define MURVELLE_LIBRARY_RESOLVE_(name) \
  if (resolved) resolved = library.resolve(this->name, #name);
