/*
 * Wraps ONNX Runtime so that failures in a model's opening, running and metadata reads come back
 * as EngineResult values rather than exceptions. Opening a model loads the runtime library first,
 * sets the options, checks the path, then creates the session and copies out its declared inputs
 * and outputs. Those declarations supply the output names for a run and later pair each returned
 * value with its name by position. Run calls add to process-wide timing counters, and runtime log
 * records pass through one shared environment. Metadata arrives as text, which the readers at the
 * end turn into integers or float lists.
 */
#include "engines/onnx/session.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <time.h>

#include <cpu_provider_factory.h>
#include <fmt/format.h>

#include "engines/model_files.hpp"
#include "engines/onnx/session_runtime.hpp"
#include "lib/logging.hpp"
#include "utils/text.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kSession;

// Errors and fatal records from the runtime are lowered to Warn along with warnings, Info becomes
// Debug, and the remaining severity becomes Trace.
void forward_runtime_log(void*, OrtLoggingLevel severity, const char*, const char*,
                         const char* code_location, const char* message) {
  // The engines write nothing at error level: failures come back as values.
  auto level = severity >= ORT_LOGGING_LEVEL_WARNING ? logging::Level::Warn
               : severity == ORT_LOGGING_LEVEL_INFO  ? logging::Level::Debug
                                                     : logging::Level::Trace;
  // Checked before formatting, so a suppressed record does not pay for building its message.
  if (!logging::enabled(level, log_target::kRuntime)) return;
  logging::log(level, log_target::kRuntime,
               fmt::format("{} ({})", message ? message : "", code_location ? code_location : ""));
}

// Copies a declaration into plain strings and vectors, so the result does not depend on the
// runtime's type object. A non-tensor keeps the default element type and empty shape and symbols.
ValueInfo value_info(std::string name, const Ort::TypeInfo& type) {
  ValueInfo info;
  info.name = std::move(name);
  info.onnx_type = type.GetONNXType();
  info.type_text = describe_type(type);
  if (info.onnx_type == ONNX_TYPE_TENSOR) {
    auto t = type.GetTensorTypeAndShapeInfo();
    info.element_type = t.GetElementType();
    info.shape = t.GetShape();
    // One slot per dimension keeps symbols parallel to shape. The pointers belong to the type
    // info, so the loop below copies them into strings, with "" for a null.
    std::vector<const char*> symbols(info.shape.size(), nullptr);
    t.GetSymbolicDimensions(symbols.data(), symbols.size());
    for (const char* s : symbols) info.symbols.emplace_back(s ? s : "");
  }
  return info;
}

// True when the file's metadata can be read.
bool file_exists(const std::filesystem::path& path) {
  // The error-code overload makes a failed lookup return false instead of throwing. A directory or
  // FIFO still counts as existing, so session creation tests for a regular file separately.
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

// The first match wins. The pointer refers into the vector and stays valid only while that
// vector's elements stay in place.
const ValueInfo* find_info(const std::vector<ValueInfo>& infos, std::string_view name) {
  for (const auto& i : infos)
    if (i.name == name) return &i;
  return nullptr;
}

// Totals since the process started, shared by its sessions. Atomic additions let concurrent runs
// update them without a lock.
std::atomic<int64_t> g_run_nanoseconds{0};
std::atomic<int64_t> g_run_cpu_nanoseconds{0};
std::atomic<uint64_t> g_runs{0};

// Counts CPU time of the calling thread only, so work done on the runtime's own worker threads is
// not in it. For example, 2 s and 500 ns give 2'000'000'500.
int64_t thread_cpu_nanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Adds the wall and calling-thread CPU time of one Run call to the process-wide counters.
class RunTimer {
 public:
  // The CPU clock is per thread, so the timer must be destroyed on the thread that created it;
  // otherwise the difference would mix two clocks.
  RunTimer() : start_(std::chrono::steady_clock::now()), cpu_start_(thread_cpu_nanoseconds()) {}
  // Recording in the destructor means a run that leaves by an exception is still counted.
  ~RunTimer() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    g_run_nanoseconds.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
        std::memory_order_relaxed);
    g_run_cpu_nanoseconds.fetch_add(thread_cpu_nanoseconds() - cpu_start_,
                                    std::memory_order_relaxed);
    g_runs.fetch_add(1, std::memory_order_relaxed);
  }
  // A copy would add the same run to the counters twice.
  RunTimer(const RunTimer&) = delete;
  RunTimer& operator=(const RunTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
  int64_t cpu_start_;
};

}  // namespace

// The three loads are separate, so a snapshot taken while a run finishes may include its time but
// not yet its count. For the cost of an interval, subtract two snapshots.
SessionRunTime session_run_time() {
  return SessionRunTime{
      std::chrono::nanoseconds(g_run_nanoseconds.load(std::memory_order_relaxed)),
      std::chrono::nanoseconds(g_run_cpu_nanoseconds.load(std::memory_order_relaxed)),
      g_runs.load(std::memory_order_relaxed)};
}

Ort::Env& ort_env() {
  // A function-local static is initialised once even when threads race here. The library is loaded
  // inside the initialiser because creating the environment already calls into it.
  static Ort::Env env = [] {
    if (auto path = load_onnx_runtime())
      logging::info(kTarget, "ONNX Runtime {} loaded from {}", Ort::GetVersionString(),
                    path->string());
    return Ort::Env(ORT_LOGGING_LEVEL_WARNING, "murvelle", forward_runtime_log, nullptr);
  }();
  return env;
}

// Names and values are matched by position, and the loop stops at the shorter list. A slot whose
// value is empty counts as absent, which is how an output already moved out by take() appears.
const Ort::Value* RunOutputs::find(std::string_view name) const {
  for (size_t i = 0; i < infos_.size() && i < values_.size(); ++i)
    if (infos_[i].name == name && values_[i]) return &values_[i];
  return nullptr;
}

std::optional<Ort::Value> RunOutputs::take(std::string_view name) {
  // Moving the value out leaves its slot empty but in place, so the other outputs keep their
  // positions. A second take() of the same name returns nothing.
  for (size_t i = 0; i < infos_.size() && i < values_.size(); ++i)
    if (infos_[i].name == name && values_[i]) return std::move(values_[i]);
  return std::nullopt;
}

std::vector<std::string> Session::input_names() const {
  std::vector<std::string> names;
  for (const auto& i : inputs_) names.push_back(i.name);
  return names;
}

const ValueInfo* Session::input(std::string_view name) const { return find_info(inputs_, name); }
const ValueInfo* Session::output(std::string_view name) const {
  return find_info(outputs_, name);
}

EngineResult<RunOutputs> Session::run(const RunInputs& inputs) {
  return ort_guard([&] {
    // Borrowed pointers into the strings held by inputs, which must stay unchanged until Run
    // returns. Names and values share one order.
    std::vector<const char*> names;
    names.reserve(inputs.size());
    for (const auto& n : inputs.names()) names.push_back(n.c_str());
    // A null entry asks the runtime to allocate that output itself.
    std::vector<OrtValue*> raw(output_names_.size(), nullptr);
    OrtStatus* status = nullptr;
    {
      // The inner scope ends the timing right after Run, leaving out the wrapping of outputs. A
      // failed run is counted too.
      RunTimer timer;
      // The C call returns a status instead of throwing, which leaves room to take ownership of
      // the outputs before the error is raised.
      status = Ort::GetApi().Run(*session_, nullptr, names.data(), inputs.values().data(),
                                 inputs.size(), output_names_.data(), output_names_.size(),
                                 raw.data());
    }
    // Own whatever the runtime handed out before looking at the status.
    std::vector<Ort::Value> values;
    // Reserving first means the loop cannot fail on a reallocation halfway and leak the values not
    // yet wrapped.
    values.reserve(raw.size());
    for (OrtValue* v : raw) values.emplace_back(v);
    Ort::ThrowOnError(status);
    // The result keeps a span over this session's outputs_, so it must not outlive the session.
    return RunOutputs(outputs_, std::move(values));
  });
}

EngineResult<void> Session::run(Ort::IoBinding& binding) {
  return ort_guard([&] {
    RunTimer timer;
    // Null run options select the runtime's defaults. Results land in the binding, so there is
    // nothing to return.
    session_->Run(Ort::RunOptions{nullptr}, binding);
  });
}

EngineResult<std::optional<std::string>> Session::metadata(std::string_view key) const {
  // c_str() would end the key at the NUL and look up a different, shorter key.
  if (key.find('\0') != std::string_view::npos) return std::optional<std::string>{};
  return ort_guard([&]() -> std::optional<std::string> {
    Ort::ModelMetadata meta = session_->GetModelMetadata();
    Ort::AllocatorWithDefaultOptions alloc;
    // A string_view need not be NUL-terminated, and the lookup takes a C string.
    std::string k(key);
    Ort::AllocatedStringPtr value = meta.LookupCustomMetadataMapAllocated(k.c_str(), alloc);
    if (!value) return std::nullopt;
    std::string text(value.get());
    if (text.empty() || !utils::is_valid_utf8(text)) return std::nullopt;
    return text;
  });
}

std::filesystem::path resolve_model_file(const std::filesystem::path& dir, std::string_view name,
                                         Quantization quantization) {
  // With name "model" and suffix "int8" the candidates are "model.int8.onnx" and then
  // "model.onnx".
  auto plain = dir / fmt::format("{}.onnx", name);
  auto suffix = quantization_suffix(quantization);
  if (!suffix) return plain;
  auto candidate = dir / fmt::format("{}.{}.onnx", name, *suffix);
  if (file_exists(candidate)) {
    logging::info(kTarget, "Loading {} model: {}", *suffix, candidate.string());
    return candidate;
  }
  logging::warn(kTarget, "{} model not found at {}, falling back to {}.onnx", *suffix,
                candidate.string(), name);
  // The plain path is returned unchecked; if it is missing too, create_onnx_session reports it.
  return plain;
}

EngineResult<Session> create_onnx_session(const std::filesystem::path& path,
                                          std::optional<unsigned> intra_op_threads) {
  // The runtime opens here, on the first model of the process.
  if (auto runtime = load_onnx_runtime(); !runtime)
    return fail(EngineError::inference(runtime.error()));
  return ort_guard([&]() -> EngineResult<Session> {
    Ort::SessionOptions options;
    // "Level 3" of the engines is the runtime's full optimisation (ORT_ENABLE_ALL); its raw
    // value 3 would only select layout transformations in this runtime version.
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    // Absent and 0 both leave the runtime's own default thread count.
    if (intra_op_threads && *intra_op_threads > 0)
      options.SetIntraOpNumThreads(static_cast<int>(*intra_op_threads));
    // Parallel mode lets independent branches of the graph run at the same time.
    options.SetExecutionMode(ORT_PARALLEL);
    // No case changes the options: whichever accelerator is chosen, the session runs on the CPU
    // provider appended below.
    switch (get_onnx_accelerator()) {
      case OnnxAccelerator::Auto:
      case OnnxAccelerator::Cpu: break;
      case OnnxAccelerator::Cuda:
        logging::warn(kTarget,
                      "Accelerator set to CUDA but ort-cuda feature is not enabled; falling "
                      "back to CPU");
        break;
      case OnnxAccelerator::DirectMl:
        logging::warn(kTarget,
                      "Accelerator set to DirectML but ort-directml feature is not enabled; "
                      "falling back to CPU");
        break;
      case OnnxAccelerator::Rocm:
        logging::warn(kTarget,
                      "Accelerator set to ROCm but ort-rocm feature is not enabled; falling "
                      "back to CPU");
        break;
      case OnnxAccelerator::CoreMl:
        logging::warn(kTarget, "Accelerator set to CoreML, which this build cannot use; "
                               "falling back to CPU");
        break;
      case OnnxAccelerator::WebGpu:
        logging::warn(kTarget, "Accelerator set to WebGPU, which this build cannot use; "
                               "falling back to CPU");
        break;
    }
    options.DisableCpuMemArena();
    using AppendCpu = decltype(&OrtSessionOptionsAppendExecutionProvider_CPU);
    // The symbol is looked up at run time because the library is opened dynamically; the header
    // supplies only its type. The static keeps the result, including a null one, for later
    // sessions.
    static const auto append_cpu = reinterpret_cast<AppendCpu>(
        onnx_runtime_symbol("OrtSessionOptionsAppendExecutionProvider_CPU"));
    if (!append_cpu) return fail(EngineError::inference("ONNX Runtime has no CPU provider"));
    // The 0 turns the provider's memory arena off, in line with DisableCpuMemArena above.
    Ort::ThrowOnError(append_cpu(options, 0));

    // Tested ahead of the regular-file check so that a missing path gets its own message.
    if (!file_exists(path))
      return fail(EngineError::inference(fmt::format("File at `{}` does not exist", path.string())));
    // The runtime opens the path itself, and would wait for ever on a FIFO.
    if (auto regular = require_regular_model_file(path); !regular)
      return fail(EngineError::inference(regular.error().payload()));

    Session s;
    s.path_ = path;
    s.session_ = std::make_unique<Ort::Session>(ort_env(), path.c_str(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    // The runtime hands out each name in a temporary allocation, which lives until the end of the
    // statement; value_info takes a std::string, so the text is copied in time.
    for (size_t i = 0; i < s.session_->GetInputCount(); ++i)
      s.inputs_.push_back(value_info(s.session_->GetInputNameAllocated(i, alloc).get(),
                                     s.session_->GetInputTypeInfo(i)));
    for (size_t i = 0; i < s.session_->GetOutputCount(); ++i)
      s.outputs_.push_back(value_info(s.session_->GetOutputNameAllocated(i, alloc).get(),
                                      s.session_->GetOutputTypeInfo(i)));
    // Must follow the loop that fills outputs_: growing that vector moves its strings and could
    // leave these pointers dangling. Moving the whole Session is fine, as a moved vector keeps its
    // elements where they are.
    for (const auto& o : s.outputs_) s.output_names_.push_back(o.name.c_str());
    for (const auto& i : s.inputs_)
      logging::info(kTarget, "Model input: name={}, type={}", i.name, i.type_text);
    for (const auto& o : s.outputs_)
      logging::info(kTarget, "Model output: name={}, type={}", o.name, o.type_text);
    return s;
  });
}

EngineResult<std::optional<std::string>> read_model_metadata(const Session& session,
                                                             std::string_view key) {
  return session.metadata(key);
}

// Accepts an optional sign followed by decimal digits, with no surrounding spaces. "+7" gives 7,
// while "-" and " 7" are invalid.
tl::expected<int32_t, std::string> parse_i32(std::string_view text) {
  if (text.empty()) return tl::unexpected<std::string>("cannot parse integer from empty string");
  bool negative = text[0] == '-';
  std::string_view digits = (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
  if (digits.empty()) return tl::unexpected<std::string>("invalid digit found in string");
  int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected<std::string>("invalid digit found in string");
    // Accumulation stops once the value passes 2^32, so the 64-bit integer cannot overflow. The
    // loop still checks the remaining digits, so "99999999999x" is reported as an invalid digit,
    // not as too large.
    if (!overflow) {
      value = value * 10 + (c - '0');
      if (value > int64_t{1} << 32) overflow = true;
    }
  }
  if (negative) value = -value;
  if (overflow || value > std::numeric_limits<int32_t>::max())
    return tl::unexpected<std::string>(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type");
  // Reached by negative values that did not trip the flag, such as "-3000000000". "-2147483648" is
  // exactly the minimum and passes.
  if (value < std::numeric_limits<int32_t>::min())
    return tl::unexpected<std::string>("number too small to fit in target type");
  return static_cast<int32_t>(value);
}

tl::expected<float, std::string> parse_f32(std::string_view text) {
  if (text.empty()) return tl::unexpected<std::string>("cannot parse float from empty string");
  std::string_view body = text[0] == '+' ? text.substr(1) : text;
  // from_chars takes no sign of its own other than '-', and no hexadecimal forms here.
  if (body.empty() || body[0] == '+' || (body.size() > 1 && body[0] == '-' && body[1] == '+'))
    return tl::unexpected<std::string>("invalid float literal");
  float value = 0.0f;
  // from_chars ignores the locale, so the decimal separator is always a point.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  // Rejects trailing text such as "1.5x". Input with no number at all is caught here too, since
  // end then stays at the start of the non-empty body.
  if (end != body.data() + body.size()) return tl::unexpected<std::string>("invalid float literal");
  if (ec == std::errc::result_out_of_range) {
    // Out of float range: overflow rounds to infinity and underflow to zero, as for any
    // decimal literal.
    double wide = 0.0;
    // The float parse leaves value untouched when out of range, so a second parse as double tells
    // the direction. "1e39" reads as a large double and becomes infinity; "1e-50" is below 1 and
    // becomes zero.
    auto r = std::from_chars(body.data(), body.data() + body.size(), wide,
                             std::chars_format::general);
    bool negative = body[0] == '-';
    // When even double is exceeded, the exponent's sign decides: "1e-400" gives zero and "1e400"
    // infinity.
    bool underflow = r.ec == std::errc::result_out_of_range
                         ? body.find("e-") != std::string_view::npos ||
                               body.find("E-") != std::string_view::npos
                         : std::fabs(wide) < 1.0;
    float inf = std::numeric_limits<float>::infinity();
    value = underflow ? (negative ? -0.0f : 0.0f) : (negative ? -inf : inf);
  } else if (ec != std::errc()) {
    return tl::unexpected<std::string>("invalid float literal");
  }
  return value;
}

EngineResult<std::optional<int32_t>> read_metadata_int(const Session& session,
                                                       std::string_view key,
                                                       std::optional<int32_t> fallback) {
  auto value = session.metadata(key);
  if (!value)
    return fail(EngineError::config(
        fmt::format("failed to read metadata '{}': {}", key, value.error().payload())));
  // The fallback, which may itself be empty, covers only an absent value. Text that is present but
  // malformed is an error, so a damaged model is not quietly run with defaults.
  if (!*value) return fallback;
  auto n = parse_i32(**value);
  if (!n) return fail(EngineError::config(fmt::format("failed to parse '{}': {}", key, n.error())));
  return std::optional<int32_t>(*n);
}

// Splits on commas and trims each piece, so "0.5, -1" gives 0.5 and -1. One bad piece fails the
// whole list.
EngineResult<std::optional<std::vector<float>>> read_metadata_floats(const Session& session,
                                                                     std::string_view key) {
  auto value = session.metadata(key);
  if (!value)
    return fail(EngineError::config(
        fmt::format("failed to read metadata '{}': {}", key, value.error().payload())));
  if (!*value) return std::optional<std::vector<float>>{};
  std::vector<float> out;
  std::string_view rest = **value;
  while (true) {
    size_t comma = rest.find(',');
    auto piece = utils::trim_unicode(rest.substr(0, comma));
    auto f = parse_f32(piece);
    if (!f)
      return fail(
          EngineError::config(fmt::format("failed to parse floats in '{}': {}", key, f.error())));
    out.push_back(*f);
    // The last piece is parsed before this test, so a trailing comma as in "1,2," leaves an empty
    // piece and fails.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return std::optional<std::vector<float>>(std::move(out));
}

}  // namespace murvelle::engines::onnx
