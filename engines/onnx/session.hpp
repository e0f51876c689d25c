#pragma once
// Opening model files as ONNX Runtime sessions with the engines' fixed options, and reading
// what a model declares: inputs, outputs and custom metadata.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "engines/engine.hpp"
#include "engines/onnx/tensor.hpp"

namespace murvelle::engines::onnx {

// The one runtime environment of the process, created on first use; the runtime's own log
// records go to the logger under log_target::kRuntime (never above warn).
Ort::Env& ort_env();

// A declared input or output.
struct ValueInfo {
  std::string name;
  ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
  // For tensors: element type and declared shape (-1 for a dynamic dimension).
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;
  std::vector<std::string> symbols;  // symbolic dimension names, "" where none
  std::string type_text;             // describe_type()
  bool is_tensor() const { return onnx_type == ONNX_TYPE_TENSOR; }
};

// The inputs of one run, by name, in the order they are added: values owned by the run or
// borrowed from the caller (which keeps them alive until the run returns).
class RunInputs {
 public:
  void add(std::string name, Ort::Value value) {
    owned_.push_back(std::make_unique<Ort::Value>(std::move(value)));
    add_ref(std::move(name), *owned_.back());
  }
  void add_ref(std::string name, const Ort::Value& value) {
    names_.push_back(std::move(name));
    values_.push_back(static_cast<const OrtValue*>(value));
  }
  size_t size() const { return names_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<const OrtValue*>& values() const { return values_; }

 private:
  std::vector<std::string> names_;
  std::vector<const OrtValue*> values_;
  std::vector<std::unique_ptr<Ort::Value>> owned_;
};

// Every declared output of one run, looked up by exact name.
class RunOutputs {
 public:
  RunOutputs(std::span<const ValueInfo> infos, std::vector<Ort::Value> values)
      : infos_(infos), values_(std::move(values)) {}
  // nullptr when the run returned no output of that name.
  const Ort::Value* find(std::string_view name) const;
  // Moves an output out (for example a cache handed to the next step); empty when absent.
  std::optional<Ort::Value> take(std::string_view name);
  // The first output, if any.
  const Ort::Value* first() const { return values_.empty() ? nullptr : &values_[0]; }
  size_t size() const { return values_.size(); }
  // The output as a T tensor; "Missing output: <name>" when absent.
  template <class T>
  EngineResult<TensorView<T>> get(std::string_view name) const {
    const Ort::Value* v = find(name);
    if (!v) return fail(EngineError::inference("Missing output: " + std::string(name)));
    return tensor_view<T>(*v);
  }

 private:
  std::span<const ValueInfo> infos_;
  std::vector<Ort::Value> values_;
};

// Time spent inside the runtime's Run calls of every session of the process, and their
// count; benchmarks read it to tell the engines' own work from the networks'.
struct SessionRunTime {
  std::chrono::nanoseconds total{0};       // wall time
  std::chrono::nanoseconds caller_cpu{0};  // CPU time of the threads that called Run
  uint64_t runs = 0;
};
SessionRunTime session_run_time();

// One open model. Movable, not copyable; dropping it closes the session.
class Session {
 public:
  const std::filesystem::path& path() const { return path_; }
  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  std::vector<std::string> input_names() const;
  // nullptr when the model declares no input/output of that exact name.
  const ValueInfo* input(std::string_view name) const;
  const ValueInfo* output(std::string_view name) const;
  bool has_input(std::string_view name) const { return input(name) != nullptr; }

  // Runs with the given inputs and returns every declared output.
  EngineResult<RunOutputs> run(const RunInputs& inputs);
  // Runs with pre-bound inputs and outputs (caches that stay in place between steps).
  EngineResult<void> run(Ort::IoBinding& binding);

  // The custom metadata value of `key`: absent for a missing key, an empty value, a value
  // that is not UTF-8, or a key the runtime cannot take (it holds a NUL). The error is the
  // runtime's message.
  EngineResult<std::optional<std::string>> metadata(std::string_view key) const;

  // For what the wrappers do not cover; guard calls with ort_guard.
  Ort::Session& raw() { return *session_; }

 private:
  friend EngineResult<Session> create_onnx_session(const std::filesystem::path&,
                                                   std::optional<unsigned>);
  std::filesystem::path path_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
  std::vector<const char*> output_names_;  // into outputs_, for Run
};

// dir/"name.onnx" for FP32 (no check, no log); otherwise dir/"name.<suffix>.onnx" when it
// exists (logged), else the plain file after a warning.
std::filesystem::path resolve_model_file(const std::filesystem::path& dir, std::string_view name,
                                         Quantization quantization);

// Opens `path` with graph optimisation at its highest level, the intra-op thread count when
// given and above 0, parallel execution and the CPU provider without memory arena. The
// accelerator choice only decides a fall-back warning. A missing file fails with
// "File at `<path>` does not exist", anything but a regular file with "cannot read <path>:
// not a regular file (...)". Every failure is EngineError::Inference.
EngineResult<Session> create_onnx_session(const std::filesystem::path& path,
                                          std::optional<unsigned> intra_op_threads = std::nullopt);

// Metadata readers; failures are EngineError::Config naming the key.
EngineResult<std::optional<std::string>> read_model_metadata(const Session& session,
                                                             std::string_view key);
EngineResult<std::optional<int32_t>> read_metadata_int(const Session& session,
                                                       std::string_view key,
                                                       std::optional<int32_t> fallback);
EngineResult<std::optional<std::vector<float>>> read_metadata_floats(const Session& session,
                                                                     std::string_view key);

// Parsers behind the readers (exposed for their tables of cases); the error is the reason.
tl::expected<int32_t, std::string> parse_i32(std::string_view text);
tl::expected<float, std::string> parse_f32(std::string_view text);

}  // namespace murvelle::engines::onnx
