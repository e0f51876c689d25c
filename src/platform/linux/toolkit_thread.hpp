#pragma once
// GTK, WebKit and JavaScriptCore objects belong to the thread that started the toolkit: one
// touched or released elsewhere corrupts their heaps long after the fact, far from the cause.
// The shell names that thread; code holding such objects checks it and stops at once, where
// the fault is, rather than leave a heap to fail later.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace murvelle::platform {

namespace toolkit_detail {
inline std::atomic<std::thread::id>& owner() {
  static std::atomic<std::thread::id> id{};
  return id;
}
}  // namespace toolkit_detail

// Called by the shell on the thread that initialised GTK.
inline void bind_toolkit_thread() { toolkit_detail::owner().store(std::this_thread::get_id()); }

// True on the toolkit's thread, and anywhere before a shell named one.
inline bool on_toolkit_thread() {
  const std::thread::id owner = toolkit_detail::owner().load();
  return owner == std::thread::id{} || owner == std::this_thread::get_id();
}

inline void require_toolkit_thread(const char* what) {
  if (on_toolkit_thread()) return;
  std::fprintf(stderr, "fatal: %s used off the toolkit's main thread\n", what);
  std::abort();
}

}  // namespace murvelle::platform
