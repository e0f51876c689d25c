/*
 * Opens a microphone and feeds its audio to the recorder's worker. build_stream takes a
 * configuration from the cache or from choose_input_config, hands a CaptureSink to the device
 * layer and starts the stream. From then on the sink mixes device buffers to mono and sends them
 * as chunks. Control comes back through two shared flags: the stop flag, which the sink answers
 * with an end-of-stream marker, and the failure flag, which the error callback raises. A freshly
 * chosen configuration is cached only once the stream has started, so a choice that failed to open
 * is not remembered.
 */
#include "audio_toolkit/recorder/capture_stream.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "audio_toolkit/audio/sample_convert.hpp"
#include "lib/logging.hpp"

namespace murvelle::audio_toolkit {

namespace {
using platform::SampleEncoding;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "murvelle_lib::audio_toolkit::audio::recorder";

std::string millis(Clock::duration d) {
  return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(d).count());
}

// A name that cannot be read becomes an empty string, which build_stream takes as a sign to leave
// the cache alone.
std::string device_name_or_empty(const platform::AudioEndpoint& device) {
  auto name = device.name();
  return name ? *name : std::string();
}

// Must list the same encodings as the switch in CaptureSink::operator(); one accepted here but not
// converted there would yield empty chunks.
bool supported_encoding(SampleEncoding e) {
  return e == SampleEncoding::I8 || e == SampleEncoding::I16 || e == SampleEncoding::I32 ||
         e == SampleEncoding::U8 || e == SampleEncoding::F32;
}
}  // namespace

int encoding_rank(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::F32: return 4;
    case SampleEncoding::I16: return 3;
    case SampleEncoding::I32: return 2;
    default: return 1;
  }
}

// The default rate is fixed first and only then the encoding is improved. Failing to read the
// default is an error, while failing to list the ranges just keeps the default.
Result<platform::InputConfig> choose_input_config(const platform::AudioEndpoint& device) {
  auto fallback = device.default_input_config();
  if (!fallback) return fail(fallback.error());
  const uint32_t rate = fallback->sample_rate;
  auto ranges = device.supported_input_configs();
  if (!ranges) {
    logging::warn(kTarget, "Could not enumerate input configs ({}), using device default",
                  ranges.error());
    return fallback;
  }
  const platform::InputConfigRange* best = nullptr;
  for (const auto& range : *ranges) {
    if (!range.contains(rate)) continue;
    // The strict comparison keeps the earlier range on a tie: with I16, F32 and F32 ranges that
    // all hold the rate, the second one wins. The pointer refers into ranges, which must stay
    // alive until the return.
    if (!best || encoding_rank(range.encoding) > encoding_rank(best->encoding)) best = &range;
  }
  if (!best) {
    logging::warn(kTarget, "No supported config matched device default rate {}, using default config",
                  rate);
    return fallback;
  }
  return best->with_sample_rate(rate);
}

CaptureSink::CaptureSink(Sender<AudioChunk> sender, std::shared_ptr<StopFlag> stop_flag,
                         uint16_t channels, std::optional<size_t> selected_channel)
    : sender_(std::move(sender)),
      stop_flag_(std::move(stop_flag)),
      channels_(channels),
      selected_(selected_channel) {}

void CaptureSink::operator()(const platform::CaptureBuffer& buffer) {
  try {
    // Buffers that come while the flag is raised are dropped unconverted, so the worker gets no
    // audio behind the marker.
    if (stop_flag_->raised()) {
      // Comparing raise counts sends one marker per raise. After raise 1 is answered, later
      // buffers stay silent; lowering and raising again gives 2, which differs from 1, so a new
      // marker goes out.
      if (const uint64_t raise = stop_flag_->raises(); raise != ended_raise_) {
        ended_raise_ = raise;
        sender_.send(AudioChunk::end_of_stream());
      }
      return;
    }
    switch (buffer.encoding) {
      case SampleEncoding::I8:
        downmix_to_mono(buffer.samples<int8_t>(), channels_, selected_, scratch_);
        break;
      case SampleEncoding::I16:
        downmix_to_mono(buffer.samples<int16_t>(), channels_, selected_, scratch_);
        break;
      case SampleEncoding::I32:
        downmix_to_mono(buffer.samples<int32_t>(), channels_, selected_, scratch_);
        break;
      case SampleEncoding::U8:
        downmix_to_mono(buffer.samples<uint8_t>(), channels_, selected_, scratch_);
        break;
      case SampleEncoding::F32:
        downmix_to_mono(buffer.samples<float>(), channels_, selected_, scratch_);
        break;
      default: scratch_.clear(); break;  // refused at build time
    }
    // The chunk gets its own copy because it moves into the queue, while scratch_ stays here for
    // the next buffer.
    if (!sender_.send(AudioChunk::of(std::vector<float>(scratch_.begin(), scratch_.end())))) {
      logging::error(kTarget, "Failed to send samples");
    }
  } catch (const std::exception& e) {
    // Out of memory on the capture thread: this buffer is lost, the stream goes on.
    logging::error(kTarget, "Failed to send samples: {}", e.what());
  }
}

Result<BuiltStream> build_stream(platform::AudioDevices& devices,
                                 const platform::DeviceHandle& device, Sender<AudioChunk> sender,
                                 ConfigCache& cache, std::optional<size_t> selected_channel,
                                 std::shared_ptr<StopFlag> stop_flag,
                                 std::shared_ptr<std::atomic<bool>> stream_failed) {
  const auto started = Clock::now();
  const std::string name = device_name_or_empty(*device);
  std::optional<platform::InputConfig> config;
  {
    std::lock_guard lock(cache.mutex);
    // An empty name must not match, or devices with unreadable names would share one
    // configuration.
    if (cache.entry && !name.empty() && cache.entry->first == name) config = cache.entry->second;
  }
  const bool cached = config.has_value();
  if (!cached) {
    auto chosen = choose_input_config(*device);
    if (!chosen) return fail("Failed to fetch preferred config: " + chosen.error());
    config = *chosen;
  }
  const auto fetch_config = Clock::now() - started;

  auto fresh_name = device->name();
  logging::info(kTarget, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}",
                fresh_name ? fmt::format("Ok(\"{}\")", *fresh_name)
                           : fmt::format("Err(\"{}\")", fresh_name.error()),
                config->sample_rate, config->channels, platform::encoding_name(config->encoding));
  const auto channel = select_input_channel(selected_channel, config->channels);

  const auto build_started = Clock::now();
  // Refused before the sink is built, since the sink has no conversion for other encodings.
  if (!supported_encoding(config->encoding)) {
    return fail(fmt::format("Unsupported sample format: {}",
                            platform::encoding_name(config->encoding)));
  }
  CaptureSink sink(std::move(sender), std::move(stop_flag), config->channels, channel);
  auto on_error = [failed = std::move(stream_failed)](const std::string& message) {
    try {
      logging::error(kTarget, "Stream error: {}", message);
    } catch (...) {
    }
    // Stored outside the try block, so the failure is recorded even when logging throws.
    failed->store(true);
  };
  auto stream = devices.build_input_stream(
      device, platform::StreamSettings{config->channels, config->sample_rate}, config->encoding,
      std::move(sink), std::move(on_error));
  if (!stream) return fail("Failed to build input stream: " + stream.error());
  const auto build_time = Clock::now() - build_started;

  const auto play_started = Clock::now();
  if (auto played = (*stream)->play(); !played) {
    return fail("Failed to start microphone stream: " + played.error());
  }
  logging::debug(kTarget, "mic worker init: fetch_config={} (cached={}) build_stream={} play={}",
                 millis(fetch_config), cached, millis(build_time),
                 millis(Clock::now() - play_started));

  if (!cached && !name.empty()) {
    std::lock_guard lock(cache.mutex);
    // The cache holds one device: emplace replaces the entry of the device used before, so going
    // back to that one chooses afresh.
    cache.entry.emplace(name, *config);
  }
  return BuiltStream{std::move(*stream), config->sample_rate};
}

}  // namespace murvelle::audio_toolkit
