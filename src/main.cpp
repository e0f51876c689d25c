// Murvelle's entry: parse the command line, then either probe the compute back ends
// in this throw-away process, hand the command line to the running instance, or start the
// application. The entry is kept small: the application (desktop shell, managers, engines)
// is a library opened from lib/ beside the executable only for a start that runs it, and the
// device and model listings have a small library of their own.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app_context/identity.hpp"
#include "backend_probe/probe.hpp"
#include "cli/cli.hpp"
#include "app/app_entry.hpp"
#include "lib/portable.hpp"
#include "platform/single_instance.hpp"
#include "telemetry/crash_monitor.hpp"

namespace {

// A start with a standard stream closed would hand its number to the next descriptor the
// program opens (an eventfd, a log or settings file), and output meant for the stream would
// land there; a stream nobody reads gets /dev/null instead.
void reopen_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Without /dev/null no descriptor could be trusted with what the program writes.
    if (opened < 0) ::_exit(127);
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// A start that takes part in the single-instance service and finds an instance running hands
// over here, without the application library. One that finds the lock free lets go of it and
// runs the application, whose single-instance plugin claims it again (and hands over, should
// another start have come in between). Trouble with the lock itself is the application's to
// report, so it goes on as well.
void hand_over_if_running(const std::vector<std::string>& arguments) {
  namespace platform = murvelle::platform;
  // The same folder the application picks, the private fallback included.
  const auto folder = platform::choose_instance_folder(murvelle::app_context::kIdentifier).path;
  auto held = platform::SingleInstance::claim(folder);
  if (!held || (*held)->primary()) return;
  held->reset();
  // The data folder's rules run before the hand-over, as in the application.
  murvelle::portable::init_portable_mode();
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  auto outcome = platform::claim_or_hand_over(folder, arguments, cwd, platform::kHandOverTimeout);
  if (!outcome || outcome->instance) return;
  if (!outcome->answered) {
    std::fprintf(stderr, "error: %s\n", outcome->error.c_str());
    std::fflush(stderr);
  }
  std::exit(outcome->answered ? 0 : 1);
}

// Runs the start in the library `name` from lib/ beside the executable.
[[noreturn]] void run_library(const char* name, const char* entry_name, murvelle::cli::CliArgs args) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path library = (ec ? std::filesystem::path() : exe.parent_path()) /
                                        "lib" / name;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = handle ? ::dlsym(handle, entry_name) : nullptr;
  if (!entry) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "error: cannot load %s: %s\n", library.c_str(), why ? why : "no entry");
    std::exit(1);
  }
  reinterpret_cast<MurvelleAppRun>(entry)(&args);
  std::_Exit(101);  // the entry never returns
}

// The program runs for days, and its worker threads (recorder, engines, paste) each
// got an allocator arena of their own that kept what they freed: the process grew about
// 0.2 MiB a dictation while its live heap stayed under 23 MiB. Two arenas keep it flat. A
// choice of the user's own in the environment stands.
void bound_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES")) return;
  mallopt(M_ARENA_MAX, 2);
}

constexpr const char* kTunablesKey = "GLIBC_TUNABLES";
constexpr const char* kRestartedTunedKey = "MURVELLE_ALLOCATOR_TUNED";

// An engine's tensors for a long recording are tens of MiB each, and each run gets them as fresh
// pages: in 4 KiB pages, faulting them in took as long as the arithmetic (a scripted ten-minute
// recording: 5.8-7.1 s, against 3.6-4.1 s in huge pages), so a dictation cost more than the same
// audio run again from a file. glibc asks for transparent huge pages only when its tunable says
// so, and reads tunables only as a process starts: the launcher starts itself once more with it
// set, then takes it out of the environment so that no program it starts inherits it. A choice
// of the user's own in the environment stands.
void start_with_huge_pages(char** argv) {
  if (std::getenv(kRestartedTunedKey)) {
    ::unsetenv(kRestartedTunedKey);
    ::unsetenv(kTunablesKey);
    return;
  }
  if (std::getenv(kTunablesKey)) return;
  ::setenv(kTunablesKey, "glibc.malloc.hugetlb=1", 1);
  ::setenv(kRestartedTunedKey, "1", 1);
  ::execv("/proc/self/exe", argv);
  // Not started again: this process goes on as it is.
  ::unsetenv(kTunablesKey);
  ::unsetenv(kRestartedTunedKey);
}

}  // namespace

int main(int argc, char** argv) {
  reopen_missing_standard_streams();
  std::vector<std::string> arguments(argv, argv + argc);
  murvelle::cli::CliParse parsed = murvelle::cli::parse_cli(arguments);
  if (!parsed.args) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_code;
  }
  if (parsed.args->probe_backends) return murvelle::backend_probe::run_backend_probe();
  const bool headless = parsed.args->transcribe_file.has_value() || parsed.args->list_devices ||
                        parsed.args->list_models;
  const bool monitor = std::getenv(murvelle::telemetry::kMonitorEnvKey) != nullptr;
  // The crash monitor runs this executable with the program's own command line; it is the
  // running instance's helper and never hands over to it.
  if (!headless && !monitor) hand_over_if_running(arguments);
  // Only a start that may run an engine, once a hand-over is ruled out; the monitor runs none.
  if ((!headless || parsed.args->transcribe_file) && !monitor) start_with_huge_pages(argv);
  // A listing alone needs the model registry and none of the application's other libraries.
  if (headless && !parsed.args->transcribe_file)
    run_library(kListJobsLibrary, kListJobsEntry, std::move(*parsed.args));
  if (!headless) bound_malloc_arenas();
  run_library(kAppLibrary, kAppEntry, std::move(*parsed.args));
}
