// Helper program for the crash tests: `crash DSN` starts the crash-dump monitor (and, run
// again as the monitor, serves it), then faults; `panic DSN` dies of an uncaught exception.
// `start crash|panic` does what the program's start does (telemetry_init, and the monitor
// only when reporting is enabled), then faults or dies of an uncaught exception.
// `foreign SIGNAL passes|ends|owns FOLDER` installs the crash handler, then a library's own
// handler for SIGNAL after it as the program's libraries do, puts ours in front again as the
// program does once they have started, and raises SIGNAL. The library's handler passes a
// signal it does not own to the handler it replaced (passes), ends the process by the
// default action without passing it on (ends), or takes it as its own (owns: the child
// prints "survived" and exits 0).
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "telemetry/telemetry.hpp"

using namespace murvelle::telemetry;

namespace {

std::shared_ptr<Client> client_for(const char* dsn) {
  ClientOptions options;
  options.dsn = *parse_dsn(dsn);
  options.release = release_name();
  return start_client(std::move(options));
}

[[noreturn]] void fault() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // A real fault on an inaccessible page (a null store would trip the sanitizers first).
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  std::abort();
}

struct sigaction g_replaced;
volatile sig_atomic_t g_owned = 0;

void library_passes(int sig, siginfo_t* info, void* context) {
  if (g_owned) {
    g_owned = 0;
    return;
  }
  if (g_replaced.sa_flags & SA_SIGINFO) {
    g_replaced.sa_sigaction(sig, info, context);
    return;
  }
  signal(sig, SIG_DFL);
}

void library_ends(int sig, siginfo_t*, void*) {
  signal(sig, SIG_DFL);
  raise(sig);
}

int run_foreign(int sig, const std::string& how, const char* folder) {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  if (!install_crash_handler({folder, "murvelle@test"})) return 90;
  struct sigaction library {};
  library.sa_sigaction = how == "ends" ? library_ends : library_passes;
  library.sa_flags = SA_SIGINFO;
  sigemptyset(&library.sa_mask);
  if (sigaction(sig, &library, &g_replaced) != 0) return 91;
  keep_crash_handler_first();
  g_owned = how == "owns";
  raise(sig);
  std::printf("survived\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "foreign" && argc == 5) return run_foreign(std::atoi(argv[2]), argv[3], argv[4]);
  if (mode == "panic") {
    install_panic_handler();
    auto client = client_for(argv[2]);
    throw std::runtime_error("boom 42");
  }
  if (mode == "start") {
    auto client = telemetry_init(true);
    std::optional<MonitorHandle> monitor;
    if (client->is_enabled()) {
      auto started = start_crash_monitor(default_monitor_config(), client);
      if (started) monitor.emplace(std::move(*started));
    }
    std::printf("%s\n", client->is_enabled() ? "enabled" : "disabled");
    std::fflush(stdout);
    if (std::string(argv[2]) == "panic") throw std::runtime_error("boom 43");
    fault();
  }
  if (mode == "crash") {
    auto client = client_for(argv[2]);
    auto monitor = start_crash_monitor(default_monitor_config(), client);
    if (!monitor) {
      std::fprintf(stderr, "native crash reporting unavailable: %s\n", monitor.error().c_str());
      return 3;
    }
    std::printf("%d\n", monitor->pid());
    std::fflush(stdout);
    fault();
  }
  return 2;
}
