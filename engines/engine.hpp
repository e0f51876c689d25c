#pragma once
// What every engine family shares: the error type, the transcription result, the
// quantisation preference, the process-wide accelerator choice and the log targets.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace murvelle::engines {

// The single error of every fallible engine operation.
class EngineError {
 public:
  enum class Kind : uint8_t { ModelNotFound, Inference, Config, Io };

  static EngineError model_not_found(const std::filesystem::path& path);
  static EngineError inference(std::string text);
  static EngineError config(std::string text);
  // An I/O failure; `text` is the failure's own description, shown unchanged.
  static EngineError io(std::string text);
  static EngineError io(const std::error_code& code);
  // A failure to read `path`: "cannot read <path>: <text or the error's text>".
  static EngineError io(const std::filesystem::path& path, std::string_view text);
  static EngineError io(const std::filesystem::path& path, const std::error_code& code);

  Kind kind() const { return kind_; }
  // The payload: the path, the message or the I/O error's text.
  const std::string& payload() const { return payload_; }
  // "model not found: <path>", "inference error: <text>", "config error: <text>", or the
  // I/O error's text alone.
  std::string display() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

template <class T>
using EngineResult = tl::expected<T, EngineError>;

inline tl::unexpected<EngineError> fail(EngineError error) {
  return tl::unexpected<EngineError>(std::move(error));
}

struct TranscriptionSegment {
  float start = 0.0f;  // seconds from the start of the audio
  float end = 0.0f;
  std::string text;
  bool operator==(const TranscriptionSegment&) const = default;
};

struct TranscriptionResult {
  std::string text;
  // Absent when the family produces no timing.
  std::optional<std::vector<TranscriptionSegment>> segments;
};

// Precision variant of a model file; suffixes "fp16", "int8", "int4".
enum class Quantization : uint8_t { FP32, FP16, Int8, Int4 };
// nullopt for FP32 (the plain file).
std::optional<std::string_view> quantization_suffix(Quantization q);

enum class OnnxAccelerator : uint8_t { Auto, Cpu, Cuda, DirectMl, Rocm, CoreMl, WebGpu };
// "auto", "cpu", "cuda", "directml", "rocm", "coreml", "webgpu".
std::string_view accelerator_text(OnnxAccelerator a);
std::optional<OnnxAccelerator> parse_accelerator(std::string_view text);

// The process-wide choice read by every session creation; starts as Auto. The caller logs
// the change; sessions already open keep their providers.
void set_onnx_accelerator(OnnxAccelerator a);
OnnxAccelerator get_onnx_accelerator();

// Log targets: module paths under the engine library's root.
namespace log_target {
inline constexpr std::string_view kSession = "vokrun::onnx::session";
inline constexpr std::string_view kRuntime = "vokrun::onnx::runtime";
inline constexpr std::string_view kTokens = "vokrun::decode::tokens";
inline constexpr std::string_view kGreedy = "vokrun::decode::greedy";
inline constexpr std::string_view kParakeet = "vokrun::onnx::parakeet";
inline constexpr std::string_view kSenseVoice = "vokrun::onnx::sense_voice";
inline constexpr std::string_view kGigaAm = "vokrun::onnx::gigaam";
inline constexpr std::string_view kMoonshine = "vokrun::onnx::moonshine::model";
inline constexpr std::string_view kMoonshineStreaming = "vokrun::onnx::moonshine::streaming";
inline constexpr std::string_view kCanary = "vokrun::onnx::canary";
inline constexpr std::string_view kCanaryVocab = "vokrun::onnx::canary::vocab";
inline constexpr std::string_view kCanaryDecoder = "vokrun::onnx::canary::decoder";
inline constexpr std::string_view kCohere = "vokrun::onnx::cohere";
}  // namespace log_target

// Durations in log lines: two decimals and the unit, as 1.52s, 310.27ms, 12.00µs, 800.00ns.
std::string format_duration(std::chrono::nanoseconds d);
// Shapes and id lists in log lines: "[1, 16, 560]".
std::string format_list(std::span<const int64_t> values);

}  // namespace murvelle::engines
