/*
 * Runs the command-line jobs and reports a timed transcription of one WAV file. run_headless lets
 * the listings go first, then checks the file, loads the model and transcribes the samples once or
 * several times, collecting the timings in a RunReport. The two formatters turn that report into
 * JSON or text, deriving the best time and the speed factor on demand. Managers and output are
 * reached through the callbacks passed in, and failures come back as exit codes.
 */
#include "app/headless/headless.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace murvelle::headless {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto d = Clock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Gives 0 when no run was recorded, as the minimum of an empty list must not be dereferenced.
std::uint64_t RunReport::best_ms() const {
  return transcribe_ms.empty() ? 0 : *std::min_element(transcribe_ms.begin(), transcribe_ms.end());
}

// Seconds of audio handled per second of work, so higher is faster: 10 s of audio with a best run
// of 500 ms gives 20.0. A best time of 0 ms gives 0.0 rather than a division by zero.
double RunReport::rtf() const {
  const auto best = best_ms();
  return best == 0 ? 0.0 : audio_secs / (static_cast<double>(best) / 1000.0);
}

std::string format_report_json(const RunReport& r) {
  nlohmann::json j = nlohmann::json::object();  // sorted keys: the byte order wanted
  j["model"] = r.model;
  j["requested_device"] = r.requested_device;
  j["bound_backend"] = r.bound_backend ? nlohmann::json(*r.bound_backend) : nlohmann::json(nullptr);
  j["audio_secs"] = r.audio_secs;
  j["load_ms"] = r.load_ms;
  j["transcribe_ms"] = r.transcribe_ms;
  j["best_ms"] = r.best_ms();
  j["rtf"] = r.rtf();
  j["text"] = r.text;
  // An indent of -1 keeps the report on one line. The `replace` handler puts U+FFFD in place of
  // invalid UTF-8, which would otherwise make dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string format_report_text(const RunReport& r) {
  return fmt::format("model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\n",
                     utils::repair_utf8(r.model), r.requested_device,
                     utils::repair_utf8(r.bound_backend.value_or("?")), r.audio_secs, r.load_ms,
                     r.best_ms(), r.rtf()) +
         fmt::format("text: {}\n", utils::repair_utf8(r.text));
}

// Returns 2 when the file or the model choice is unusable, 1 when loading or transcribing fails,
// and 0 after a printed report or as the listings decide.
int run_headless(const HeadlessServices& services, const cli::CliArgs& args,
                 const HeadlessOutput& output) {
  if (auto listed = run_listings(services, args, output)) return *listed;

  // Dereferenced without a check: run_listings must return a code whenever no file was given.
  const auto& path = *args.transcribe_file;
  const std::string shown = utils::path_text(path);
  auto format = probe_wav(path);
  if (!format) {
    output.err(fmt::format("error: cannot open {}: {}\n", shown, utils::repair_utf8(format.error())));
    return 2;
  }
  // The samples go to the model as read, with no resampling or mixing here, and the duration below
  // divides by this same rate.
  if (format->sample_rate != 16000 || format->channels != 1 || format->bits != 16 ||
      format->is_float) {
    output.err(fmt::format("error: expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}\n",
                           format->sample_rate, format->channels, format->bits,
                           format->is_float ? "Float" : "Int"));
    return 2;
  }
  auto samples = read_wav_samples(path);
  if (!samples) {
    output.err(fmt::format("error: failed to read {}: {}\n", shown, utils::repair_utf8(samples.error())));
    return 2;
  }

  RunReport report;
  report.audio_secs = static_cast<double>(samples->size()) / 16000.0;
  report.model = args.model ? *args.model : services.selected_model();
  if (report.model.empty()) {
    output.err("error: no model selected (pass --model or pick one in the app)\n");
    return 2;
  }
  report.requested_device =
      args.device_index ? fmt::format("index {}", *args.device_index) : std::string("settings");

  const auto load_started = Clock::now();
  if (auto loaded = services.load_model(report.model, args.device_index); !loaded) {
    output.err(fmt::format("error: load_model('{}') failed: {}\n", utils::repair_utf8(report.model),
                           utils::repair_utf8(loaded.error())));
    return 1;
  }
  report.load_ms = elapsed_ms(load_started);
  // Read once after the first load; a reload between runs does not refresh it.
  report.bound_backend = services.model_backend_name();

  // A missing or zero repeat means one run. With 3, runs 1 and 2 get copies and run 3 takes the
  // vector itself, so nothing may use `samples` after the loop.
  const std::size_t runs = (args.repeat && *args.repeat >= 1) ? *args.repeat : 1;
  for (std::size_t n = 1; n <= runs; ++n) {
    // The model may have been unloaded since the last run. The reload happens before the run's
    // clock starts, so it counts neither in that run's time nor in load_ms.
    if (!services.is_model_loaded()) {
      if (auto again = services.load_model(report.model, args.device_index); !again) {
        output.err(fmt::format("error: reload before run {} failed: {}\n", n,
                               utils::repair_utf8(again.error())));
        return 1;
      }
    }
    const auto run_started = Clock::now();
    Result<std::string> text;
    try {
      // The last run takes the samples themselves: a long file is not held twice.
      text = services.transcribe(n == runs ? std::move(*samples) : std::vector<float>(*samples));
    } catch (const std::bad_alloc&) {
      text = fail("not enough memory");
    }
    if (!text) {
      output.err(fmt::format("error: transcribe failed: {}\n", utils::repair_utf8(text.error())));
      return 1;
    }
    report.text = std::move(*text);
    report.transcribe_ms.push_back(elapsed_ms(run_started));
  }

  output.out(args.json ? format_report_json(report) + "\n" : format_report_text(report));
  return 0;
}

}  // namespace murvelle::headless
