#pragma once
// The program's command line: one record of options, parsed by hand so that the help
// and error texts, the duplicate rules and the number forms are exactly ours.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murvelle::cli {

struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;
  bool toggle_post_process = false;
  bool cancel = false;
  bool debug = false;
  std::optional<std::filesystem::path> transcribe_file;
  std::optional<std::string> model;
  std::optional<size_t> device_index;
  bool list_devices = false;
  bool list_models = false;
  std::optional<size_t> repeat;
  bool json = false;
  bool probe_backends = false;

  bool operator==(const CliArgs&) const = default;
};

// Either the parsed record, or what to print and the exit code to end with
// (0 after the help text, 2 after a usage error).
struct CliParse {
  std::optional<CliArgs> args;
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// argv[0] is the program path; its file name is shown in usage lines.
CliParse parse_cli(const std::vector<std::string>& argv);

}  // namespace murvelle::cli
