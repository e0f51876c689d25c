/*
 * Builds and prints engine errors, converts option values to text, and formats durations and
 * lists. The EngineError factories pair a kind with a payload, and display() puts a prefix for the
 * kind in front, except for Io, whose payload is already the full message. The accelerator choice
 * is a single process-wide atomic, stored by set_onnx_accelerator and read by
 * get_onnx_accelerator.
 */
#include "engines/engine.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

namespace murvelle::engines {

EngineError EngineError::model_not_found(const std::filesystem::path& path) {
  return EngineError(Kind::ModelNotFound, path.string());
}
EngineError EngineError::inference(std::string text) {
  return EngineError(Kind::Inference, std::move(text));
}
EngineError EngineError::config(std::string text) {
  return EngineError(Kind::Config, std::move(text));
}
EngineError EngineError::io(std::string text) { return EngineError(Kind::Io, std::move(text)); }
EngineError EngineError::io(const std::error_code& code) {
  return EngineError(Kind::Io, fmt::format("{} (os error {})", code.message(), code.value()));
}

EngineError EngineError::io(const std::filesystem::path& path, std::string_view text) {
  return EngineError(Kind::Io, fmt::format("cannot read {}: {}", path.string(), text));
}
// Reuses the code-only overload for the "message (os error N)" part, so that the code reads the
// same with and without a path.
EngineError EngineError::io(const std::filesystem::path& path, const std::error_code& code) {
  return io(path, io(code).payload());
}

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::ModelNotFound: return "model not found: " + payload_;
    case Kind::Inference: return "inference error: " + payload_;
    case Kind::Config: return "config error: " + payload_;
    case Kind::Io: return payload_;
  }
  return payload_;
}

std::optional<std::string_view> quantization_suffix(Quantization q) {
  switch (q) {
    // nullopt tells the caller that there is no suffix at all, as opposed to an empty one.
    case Quantization::FP32: return std::nullopt;
    case Quantization::FP16: return "fp16";
    case Quantization::Int8: return "int8";
    case Quantization::Int4: return "int4";
  }
  return std::nullopt;
}

namespace {
// The order must follow the numeric values of OnnxAccelerator, because the conversions below cast
// between value and index. Index 0, "auto", is also the starting value of g_accelerator.
constexpr std::string_view kAcceleratorTexts[] = {"auto",     "cpu",    "cuda",  "directml",
                                                  "rocm",     "coreml", "webgpu"};
// Written by the settings path, read by session creation on loader threads.
std::atomic<uint8_t> g_accelerator{0};
}  // namespace

std::string_view accelerator_text(OnnxAccelerator a) {
  auto i = static_cast<size_t>(a);
  return i < std::size(kAcceleratorTexts) ? kAcceleratorTexts[i] : "auto";
}

std::optional<OnnxAccelerator> parse_accelerator(std::string_view text) {
  for (size_t i = 0; i < std::size(kAcceleratorTexts); ++i)
    if (kAcceleratorTexts[i] == text) return static_cast<OnnxAccelerator>(i);
  return std::nullopt;
}

void set_onnx_accelerator(OnnxAccelerator a) {
  // Relaxed order is enough because the byte is the whole message: no other data is published
  // along with it.
  g_accelerator.store(static_cast<uint8_t>(a), std::memory_order_relaxed);
}

OnnxAccelerator get_onnx_accelerator() {
  uint8_t v = g_accelerator.load(std::memory_order_relaxed);
  return v < std::size(kAcceleratorTexts) ? static_cast<OnnxAccelerator>(v)
                                          : OnnxAccelerator::Auto;
}

std::string format_duration(std::chrono::nanoseconds d) {
  // The unit is picked before rounding: 1500 ns prints as "1.50µs", while 999999 ns stays in
  // microseconds and prints as "1000.00µs".
  double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
  return fmt::format("{:.2f}ns", ns);
}

std::string format_list(std::span<const int64_t> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

}  // namespace murvelle::engines
