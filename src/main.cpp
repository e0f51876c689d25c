// Murvelle's entry: parse the command line, then either probe the compute back ends
// in this throw-away process or start the application.
#include <cstdio>
#include <string>
#include <vector>

#include "backend_probe/probe.hpp"
#include "cli/cli.hpp"
#include "lib/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  murvelle::cli::CliParse parsed = murvelle::cli::parse_cli(arguments);
  if (!parsed.args) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_code;
  }
  if (parsed.args->probe_backends) return murvelle::backend_probe::run_backend_probe();
  murvelle::startup::run(std::move(*parsed.args));
}
