// Murvelle's entry: parse the command line, then either probe the compute back ends
// in this throw-away process or start the application. The entry is kept small: the
// application (desktop shell, managers, engines) is a library opened from lib/ beside the
// executable only for a start that runs it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "backend_probe/probe.hpp"
#include "cli/cli.hpp"
#include "lib/app_entry.hpp"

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

[[noreturn]] void run_application(murvelle::cli::CliArgs args) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path library = (ec ? std::filesystem::path() : exe.parent_path()) /
                                        "lib" / kAppLibrary;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = handle ? ::dlsym(handle, kAppEntry) : nullptr;
  if (!entry) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "error: cannot load %s: %s\n", library.c_str(), why ? why : "no entry");
    std::exit(1);
  }
  reinterpret_cast<MurvelleAppRun>(entry)(&args);
  std::_Exit(101);  // the entry never returns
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
  run_application(std::move(*parsed.args));
}
