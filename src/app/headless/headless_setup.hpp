#pragma once
// The headless branch of start-up: the two managers a transcription needs, the compute
// back ends, and the job thread that ends the process with the job's exit code.
#include "cli/cli.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::setup {

Result<void> setup_headless(platform::Shell& app, const cli::CliArgs& args);

}  // namespace murvelle::setup
