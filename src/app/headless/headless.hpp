#pragma once
// The headless command-line jobs: device and model listings and the file transcription
// benchmark. The job talks to the managers through `HeadlessServices` so that start-up wires
// the real ones and tests script them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio_toolkit/audio/wav.hpp"
#include "catalog/model_info.hpp"
#include "cli/cli.hpp"
#include "utils/result.hpp"

namespace murvelle::headless {

struct DeviceLine {
  std::optional<std::size_t> index;  // registry index, "-" when absent
  std::string name;
  std::string description;
  std::string kind;
  std::uint64_t memory_total = 0;  // bytes
};

struct HeadlessServices {
  std::function<std::vector<DeviceLine>()> list_compute_devices;
  std::function<std::vector<catalog::ModelInfo>()> get_available_models;
  std::function<std::string()> selected_model;  // from the stored settings
  std::function<Result<void>(const std::string& model_id, std::optional<std::size_t> device)>
      load_model;
  std::function<bool()> is_model_loaded;
  std::function<Result<std::string>(std::vector<float> samples)> transcribe;
  std::function<std::optional<std::string>()> model_backend_name;
};

// Output sinks; every line already ends with "\n".
struct HeadlessOutput {
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;
};

std::string format_device_listing(const std::vector<DeviceLine>& devices);
std::string format_model_listing(const std::vector<catalog::ModelInfo>& models);
// Pretty JSON array, two-space indent, "[]" when empty; no trailing line end.
std::string format_model_listing_json(const std::vector<catalog::ModelInfo>& models);

using audio_toolkit::probe_wav;
using audio_toolkit::read_wav_samples;
using audio_toolkit::WavFormat;
// The most samples the file job reads: four hours at 16 kHz.
inline constexpr std::size_t kMaxHeadlessSamples = audio_toolkit::kMaxReadSamples;

struct RunReport {
  std::string model;
  std::string requested_device;
  std::optional<std::string> bound_backend;
  double audio_secs = 0;
  std::uint64_t load_ms = 0;
  std::vector<std::uint64_t> transcribe_ms;
  std::string text;

  std::uint64_t best_ms() const;
  double rtf() const;
};
// One compact JSON line with the keys in byte order.
std::string format_report_json(const RunReport& report);
// "model=… device=… backend=… audio=…s load=…ms best=…ms rtf=…x\ntext: …\n"
std::string format_report_text(const RunReport& report);

// Runs the listings the command line asks for. The exit code when the start ends with them;
// nothing when a file job follows.
std::optional<int> run_listings(const HeadlessServices& services, const cli::CliArgs& args,
                                const HeadlessOutput& output);

// Runs the requested jobs in order and returns the exit code; never ends the process.
int run_headless(const HeadlessServices& services, const cli::CliArgs& args,
                 const HeadlessOutput& output);

}  // namespace murvelle::headless
