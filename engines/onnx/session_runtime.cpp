#include "engines/onnx/session_runtime.hpp"

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <onnxruntime_c_api.h>

namespace murvelle::engines::onnx {
namespace {

namespace fs = std::filesystem;

// The runtime starts its vendor's usage-event uploader with the first environment: a store
// under ~/.cache/Microsoft, a log file in /tmp and, some seconds later, lookups of the
// collector's host. DisableTelemetryEvents on an environment leaves the uploader running; the
// variable below, read when the first environment is created, keeps it from starting. Set
// before main, while no other thread can be reading the environment.
struct NoUsageEvents {
  NoUsageEvents() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 1); }
} const no_usage_events;

struct Runtime {
  void* handle = nullptr;
  const OrtApiBase* base = nullptr;
  fs::path path;
  std::string error;
};

std::string last_dl_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

// The file a symbol came from, as the loader reports it (also for a copy that was already
// mapped, which was opened by name).
// The folders the loader searches for the program's own libraries (its run path included).
// A bare-name dlopen would search them only when called from the program itself, which a
// sanitizer's dlopen interceptor is not, so they are tried by full path as well.
std::vector<fs::path> program_search_folders() {
  std::vector<fs::path> folders;
  void* self = ::dlopen(nullptr, RTLD_NOW);
  if (!self) return folders;
  Dl_serinfo size{};
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
      for (unsigned i = 0; i < info->dls_cnt; ++i)
        if (info->dls_serpath[i].dls_name && info->dls_serpath[i].dls_name[0] == '/')
          folders.emplace_back(info->dls_serpath[i].dls_name);
  }
  ::dlclose(self);
  return folders;
}

fs::path path_of(void* symbol) {
  Dl_info info{};
  if (::dladdr(symbol, &info) && info.dli_fname) return info.dli_fname;
  return kRuntimeLibrary;
}

Runtime open_runtime() {
  Runtime r;
  std::vector<std::pair<fs::path, bool>> tries;  // path, whether it is a bare name
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    tries.emplace_back(exe.parent_path() / "lib" / kRuntimeLibrary, false);
    tries.emplace_back(exe.parent_path() / kRuntimeLibrary, false);
  }
  for (const auto& folder : program_search_folders()) tries.emplace_back(folder / kRuntimeLibrary, false);
  tries.emplace_back(kRuntimeLibrary, true);

  std::string reasons;
  r.handle = ::dlopen(kRuntimeLibrary, RTLD_NOW | RTLD_NOLOAD);
  for (size_t i = 0; !r.handle && i < tries.size(); ++i) {
    const auto& [path, bare] = tries[i];
    if (!bare && !fs::exists(path, ec)) continue;
    r.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!r.handle) reasons += (reasons.empty() ? "" : "; ") + last_dl_error();
  }
  if (!r.handle) {
    r.error = "ONNX Runtime could not be loaded: " + reasons;
    return r;
  }
  void* get_base = ::dlsym(r.handle, "OrtGetApiBase");
  if (!get_base) {
    r.error = "ONNX Runtime could not be loaded: " + last_dl_error();
    return r;
  }
  r.path = path_of(get_base);
  r.base = reinterpret_cast<const OrtApiBase* (*)()>(get_base)();
  if (!r.base || !r.base->GetApi(ORT_API_VERSION)) {
    r.error = "ONNX Runtime at " + r.path.string() + " (version " +
              (r.base ? r.base->GetVersionString() : "unknown") +
              ") does not serve API version " + std::to_string(ORT_API_VERSION);
    r.base = nullptr;
  }
  return r;
}

const Runtime& runtime() {
  static const Runtime r = open_runtime();
  return r;
}

}  // namespace

tl::expected<std::filesystem::path, std::string> load_onnx_runtime() {
  const Runtime& r = runtime();
  if (!r.base) return tl::unexpected(r.error);
  return r.path;
}

void* onnx_runtime_symbol(const char* name) {
  const Runtime& r = runtime();
  return r.base ? ::dlsym(r.handle, name) : nullptr;
}

}  // namespace murvelle::engines::onnx

// The runtime's entry point, resolved here so that nothing links the library: the C++ API asks
// for it on its first call. Callers check load_onnx_runtime() first and report its error; a
// caller that did not has no way back, so it stops with the reason rather than run on a null
// table.
extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  const auto& r = murvelle::engines::onnx::runtime();
  if (!r.base) {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    std::abort();
  }
  return r.base;
}
