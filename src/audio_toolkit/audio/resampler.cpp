/*
 * Converts mono float audio to 16 kHz through a soxr stream. A null handle marks input already at
 * 16 kHz, which process copies straight through. Otherwise process and flush both go through run,
 * which appends to the caller's vector and leaves its earlier contents alone. Filter state carries
 * over between calls, so the pieces of a signal must arrive in order and end with flush.
 */
#include "audio_toolkit/audio/resampler.hpp"

#include <soxr.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace murvelle::audio_toolkit {

void FrameResampler::Deleter::operator()(void* handle) const {
  soxr_delete(static_cast<soxr_t>(handle));
}

Result<FrameResampler> FrameResampler::create(uint32_t input_rate) {
  if (input_rate < kMinInputRate || input_rate > kMaxInputRate)
    return fail(fmt::format("sample rate {} Hz is outside {}-{} Hz", input_rate, kMinInputRate,
                            kMaxInputRate));
  if (input_rate == kTargetSampleRate) return FrameResampler(input_rate, nullptr);
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t handle = soxr_create(static_cast<double>(input_rate), kTargetSampleRate, 1, &error,
                              &io, &quality, &runtime);
  if (error) {
    soxr_delete(handle);
    return fail(error);
  }
  return FrameResampler(input_rate, handle);
}

Result<void> FrameResampler::run(const float* input, size_t length, std::vector<float>& out) {
  auto* handle = static_cast<soxr_t>(handle_.get());
  const double ratio = static_cast<double>(kTargetSampleRate) / input_rate_;
  // A null input tells soxr the signal has ended; it then drains its delay line.
  const bool draining = input == nullptr;
  size_t consumed = 0;
  while (true) {
    const size_t left = length - consumed;
    // At 48 kHz, 480 samples get room for 160 + 64 = 224. A drain has left = 0, so it fetches up
    // to 64 samples a pass until one makes none.
    const size_t room = static_cast<size_t>(std::ceil(left * ratio)) + 64;
    const size_t base = out.size();
    out.resize(base + room);
    size_t used = 0;
    size_t made = 0;
    soxr_error_t error = soxr_process(handle, draining ? nullptr : input + consumed, left,
                                      draining ? nullptr : &used, out.data() + base, room, &made);
    out.resize(base + made);
    if (error) return fail(error);
    consumed += used;
    // Without the no-progress test, a pass that neither takes nor makes samples would repeat
    // forever.
    if (draining ? made == 0 : consumed >= length || (used == 0 && made == 0)) return {};
  }
}

Result<void> FrameResampler::process(std::span<const float> input, std::vector<float>& out) {
  if (!handle_) {
    out.insert(out.end(), input.begin(), input.end());
    return {};
  }
  // An empty span may carry a null pointer, which run would take as the end of the signal.
  if (input.empty()) return {};
  return run(input.data(), input.size(), out);
}

Result<void> FrameResampler::flush(std::vector<float>& out) {
  if (!handle_) return {};
  auto drained = run(nullptr, 0, out);
  // Runs even when the drain failed, so the next signal starts without leftovers.
  soxr_clear(static_cast<soxr_t>(handle_.get()));
  return drained;
}

void FrameResampler::reset() {
  if (handle_) soxr_clear(static_cast<soxr_t>(handle_.get()));
}

}  // namespace murvelle::audio_toolkit
