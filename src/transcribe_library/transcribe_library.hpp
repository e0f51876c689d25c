#pragma once
// The speech library (libtranscribe.so), loaded at run time: every function is looked up
// by name, every handle is owned, and every non-zero status becomes a message
// "{operation}: {status text} (status {code})".
//
// Typical use:
//   auto lib = TranscribeLibrary::open_default();            // once per process
//   lib->api().init_backends_default();                      // see compute_backends.hpp
//   auto model = load_library_model(*lib, path, BackendKind::Auto, nullptr);
//   model->run(samples, options);                            // or the stream_* calls
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe.h"
#include "utils/result.hpp"

namespace murvelle::transcription {

// Every function of the library; X(name) stands for transcribe_<name>.
#define MURVELLE_TRANSCRIBE_FUNCTIONS(X)                                                       \
  X(log_set) X(init_backends_default) X(init_backends) X(device_count) X(device_get)           \
  X(device_info_init) X(device_get_info) X(model_device) X(model_load_params_init)             \
  X(model_load_file) X(model_free) X(model_backend) X(model_arch_string)                       \
  X(model_variant_string) X(model_supports) X(capabilities_init) X(model_get_capabilities)     \
  X(session_params_init) X(session_init) X(session_free) X(run_params_init)                    \
  X(whisper_run_ext_init) X(sortformer_stream_ext_init) X(run) X(full_text) X(raw_text)        \
  X(detected_language) X(returned_timestamp_kind) X(n_segments) X(n_words) X(n_tokens)         \
  X(n_speaker_segments) X(segment_init) X(get_segment) X(word_init) X(get_word) X(token_init)  \
  X(get_token) X(speaker_segment_init) X(get_speaker_segment) X(timings_init) X(get_timings)   \
  X(stream_params_init) X(stream_begin) X(stream_update_init) X(stream_feed)                   \
  X(stream_text_init) X(stream_get_text) X(stream_finalize) X(stream_reset) X(status_string)   \
  X(version)

struct TranscribeApi {
#define MURVELLE_TRANSCRIBE_MEMBER(name) decltype(&::transcribe_##name) name = nullptr;
  MURVELLE_TRANSCRIBE_FUNCTIONS(MURVELLE_TRANSCRIBE_MEMBER)
#undef MURVELLE_TRANSCRIBE_MEMBER
  // Optional: libraries older than the query lack it (null then).
  decltype(&::transcribe_architecture_runs) architecture_runs = nullptr;
};

inline constexpr const char* kLibraryFileName = "libtranscribe.so";
// The library version these bindings were written for.
inline constexpr std::string_view kBindingsVersion = "0.2.0";

// Back end requested for a model load; the values are the library's.
enum class BackendKind : int32_t { Auto = 0, Cpu = 1, Metal = 2, Vulkan = 3, CpuAccel = 4, Cuda = 5, Rocm = 6 };
std::string_view backend_kind_name(BackendKind kind);  // "Auto", "Cpu", ...

// The running executable (from /proc/self/exe).
Result<std::filesystem::path> current_executable();
// Absolute entries of LD_LIBRARY_PATH in order; empty and relative entries (which would
// mean the current directory) are left out.
std::vector<std::filesystem::path> library_search_path();

class TranscribeLibrary {
 public:
  // Loads the library at `path` and resolves all functions; a missing function fails with
  // "{path}: missing function transcribe_{name}".
  static Result<std::shared_ptr<const TranscribeLibrary>> open(const std::filesystem::path& path);
  // libtranscribe.so beside the running executable, else in an absolute LD_LIBRARY_PATH
  // folder, else from the system's library folders. Never from the current directory.
  static Result<std::shared_ptr<const TranscribeLibrary>> open_default();

  ~TranscribeLibrary();
  TranscribeLibrary(const TranscribeLibrary&) = delete;
  TranscribeLibrary& operator=(const TranscribeLibrary&) = delete;

  const TranscribeApi& api() const { return api_; }
  const std::filesystem::path& path() const { return path_; }

  // "{operation}: {text} (status {code})", the text being "status {code}" when the library
  // has none.
  std::string error_text(std::string_view operation, transcribe_status status) const;
  // Success for 0, else the error text.
  Result<void> check(std::string_view operation, transcribe_status status) const;
  // transcribe_version(), copied.
  std::string version() const;
  // Fails with "loaded transcribe library is {}, but these bindings were generated for {}
  // (base versions must match pre-1.0)" unless the version's leading digits and dots are
  // kBindingsVersion.
  Result<void> check_version() const;
  // Sends the library's log lines to the program log (target
  // murvelle_lib::managers::transcription): 1 and 5 info, 2 warn, 3 error, 4 debug, others
  // dropped; trailing newlines cut.
  void install_log_hook() const;

  // Whether the library runs models of the architecture; none when it has no such query.
  std::optional<bool> runs_architecture(const std::string& arch) const;

  // Set once at start-up when no back end could be loaded safely; the engines' model loads
  // then refuse with the reason instead of calling into the library.
  void set_backends_unavailable(std::string reason) const;
  std::optional<std::string> backends_unavailable() const;

 private:
  TranscribeLibrary(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::filesystem::path path_;
  TranscribeApi api_;
  mutable std::mutex state_mutex_;
  mutable std::optional<std::string> backends_unavailable_;
};

using LibraryPtr = std::shared_ptr<const TranscribeLibrary>;

// A library text copied into an owned string: null reads as empty, invalid UTF-8 is
// replaced by U+FFFD.
std::string copy_library_text(const char* text);

// One device as the library describes it.
struct LibraryDeviceInfo {
  std::string name;
  std::string description;
  std::string kind;
  std::optional<std::string> id;  // absent when null or empty
  uint64_t memory_total = 0;
  uint64_t memory_free = 0;
  int32_t type = TRANSCRIBE_DEVICE_OTHER;  // raw library value
};
Result<LibraryDeviceInfo> library_device_info(const TranscribeLibrary& lib, const transcribe_device* device);

struct LibraryCapabilities {
  bool supports_streaming = false;
  bool supports_translate = false;
  bool supports_language_detect = false;
  std::vector<std::string> languages;
};

// Options of a batch run or a stream; everything else takes the fixed run-record values.
struct RunOptions {
  std::optional<std::string> language;         // none: detect
  std::optional<std::string> target_language;  // "en" or none
  std::optional<std::string> initial_prompt;   // batch runs only; sent in the whisper extension
  bool translate = false;
};

struct RunOutput {
  std::string text;                              // the full text, "" when none
  std::optional<std::string> detected_language;  // none when the library reports none
};

struct StreamUpdate {
  uint32_t revision = 0;
  int64_t input_received_ms = 0;
  int64_t committed_audio_ms = 0;
  uint64_t buffered_ms = 0;
  bool text_changed = false;
  bool committed_changed = false;
  bool changed() const { return text_changed || committed_changed; }
};

struct StreamTexts {
  std::string committed;
  std::string tentative;
  std::string text;
};

// Owns a model handle until a session takes it over.
struct ModelHandleDeleter {
  LibraryPtr lib;
  void operator()(transcribe_model* model) const;
};
using ModelHandle = std::unique_ptr<transcribe_model, ModelHandleDeleter>;

// A loaded model with its one session. Every call takes the model's own lock, so batch
// runs and a live preview on the same model never overlap inside the library. The session
// is freed before the model.
class LibraryModel {
 public:
  const TranscribeLibrary& library() const { return *lib_; }

  std::string arch() const;
  std::string variant() const;
  std::string backend_name() const;
  bool supports(int32_t feature) const;
  Result<LibraryCapabilities> capabilities() const;
  // The device the model is bound to.
  Result<LibraryDeviceInfo> bound_device() const;

  // Runs over all samples. More than INT32_MAX samples fail with "length {} exceeds i32::MAX".
  Result<RunOutput> run(std::span<const float> samples, const RunOptions& options);

  // One stream at a time; a second begin fails with "stream_begin: a stream is already open".
  Result<void> stream_begin(const RunOptions& options);
  Result<StreamUpdate> stream_feed(std::span<const float> samples);
  Result<StreamTexts> stream_text();
  // Ends the stream whatever the outcome.
  Result<StreamUpdate> stream_finalize();
  // Harmless when no stream is open.
  Result<void> stream_reset();
  bool stream_open() const;
  // The language the library detected in the last run or stream; none when it reports none.
  std::optional<std::string> detected_language() const;

  ~LibraryModel();
  LibraryModel(const LibraryModel&) = delete;
  LibraryModel& operator=(const LibraryModel&) = delete;

 private:
  friend Result<std::shared_ptr<LibraryModel>> create_library_session(ModelHandle model);
  LibraryModel(LibraryPtr lib, transcribe_model* model, transcribe_session* session)
      : lib_(std::move(lib)), model_(model), session_(session) {}
  void fill_run_params(transcribe_run_params& params, const RunOptions& options) const;

  LibraryPtr lib_;
  transcribe_model* model_;
  transcribe_session* session_;
  mutable std::mutex mutex_;
  bool stream_open_ = false;
};

// The two steps of a load, kept apart because callers report them differently. Errors are
// the library error texts of "model_load_file" and "session_init". The path must be valid
// UTF-8 without NUL ("non-UTF-8 path: {}", "path contains a NUL byte: {}").
Result<ModelHandle> load_library_model_file(LibraryPtr lib, const std::filesystem::path& path,
                                            BackendKind backend, const transcribe_device* device);
// Takes the model over; on failure the model is freed.
Result<std::shared_ptr<LibraryModel>> create_library_session(ModelHandle model);

}  // namespace murvelle::transcription
