// The speech library's stand-in for this build: one CPU back end and device, real model
// file validation and metadata, sessions and streams, but no inference engine. Runs fail
// with a status text that names the architecture.
#include "transcribe.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "catalog/gguf.hpp"

// Owns the strings that transcribe_device_get_info hands out as raw pointers, so they must not
// change once a caller may hold them.
struct transcribe_device {
  std::string name;
  std::string description;
};

struct transcribe_model {
  std::string architecture;
  std::string variant;
  std::vector<std::string> languages;
  // Each entry points into the string at the same index of languages. Fill it only when languages
  // is final: adding, removing or editing a string there, or copying the struct, leaves pointers
  // to the wrong or freed text.
  std::vector<const char*> language_ptrs;
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
};

struct transcribe_session {
  // Borrowed: the session neither copies nor frees the model, so the model must outlive every
  // session made from it.
  const transcribe_model* model = nullptr;
  bool stream_open = false;
  std::string text;
};

namespace {

namespace fs = std::filesystem;

// Guards the next two variables as a pair, so a callback is never called with the user pointer of
// another registration.
std::mutex g_log_mutex;
transcribe_log_fn g_log_fn = nullptr;
void* g_log_user = nullptr;
// Goes from false to true once and is never cleared; device lookup and model loading are refused
// until then.
std::atomic<bool> g_backends_ready{false};

// Detail text of this thread's latest failure, kept with the status it belongs to. Being
// thread-local, it needs no lock, but it can be read back only on the thread where the call
// failed. A later success does not clear it.
thread_local std::string t_detail;
thread_local transcribe_status t_detail_status = TRANSCRIBE_OK;

// Adds the line end itself, so callers pass text without one. The callback runs with the mutex
// held, so it must not call back into anything that logs or into transcribe_log_set. The text
// pointer it gets is valid only during the call.
void log_line(int32_t level, const std::string& text) {
  std::lock_guard lock(g_log_mutex);
  if (g_log_fn) g_log_fn(level, (text + "\n").c_str(), g_log_user);
}

// Records the message that transcribe_status_string returns for this failure.
transcribe_status failure(transcribe_status status, std::string message) {
  // Replacing the string invalidates a detail pointer that transcribe_status_string returned
  // earlier on this thread.
  t_detail = std::move(message);
  t_detail_status = status;
  return status;
}

// Wraps the bodies of C entry points that can throw, because an exception must not unwind into a C
// caller. The body returns a status, and whatever it throws is turned into a recorded failure.
template <class F>
transcribe_status guarded(F&& body) noexcept {
  try {
    // The handlers run from specific to general: std::bad_alloc derives from std::exception and
    // would otherwise be reported as an internal error.
    return body();
  } catch (const std::bad_alloc&) {
    return failure(TRANSCRIBE_ERR_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return failure(TRANSCRIBE_ERR_INTERNAL, std::string("internal error: ") + e.what());
  } catch (...) {
    return failure(TRANSCRIBE_ERR_INTERNAL, "internal error");
  }
}

// Uses the first matching line only, as the file repeats it per processor. If the file cannot be
// opened, the first getline fails and the result is the plain "CPU".
std::string cpu_description() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) break;
    // With "model name : Foo 3" the search starts after the colon, skips the space and returns
    // "Foo 3". If only spaces follow, the loop moves on to the next line.
    auto start = line.find_first_not_of(' ', colon + 1);
    if (start != std::string::npos) return line.substr(start);
  }
  return "CPU";
}

// The static is built once, on first use, and keeps one address for the life of the process.
// transcribe_model_load_file relies on that address to recognise a device passed back by the
// caller.
transcribe_device& cpu_device() {
  static transcribe_device device{"CPU", cpu_description()};
  return device;
}

transcribe_status register_cpu_backend() {
  // exchange returns the previous value, so only the first caller logs, even when threads race or
  // both init functions are used.
  if (!g_backends_ready.exchange(true)) log_line(TRANSCRIBE_LOG_INFO, "registered back end CPU (1 device)");
  return TRANSCRIBE_OK;
}

// Holds 100 codes. "yue" must stay last, since load_ggml drops the final entry for smaller
// vocabularies.
const std::vector<std::string>& whisper_languages() {
  static const std::vector<std::string> languages = {
      "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
      "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
      "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
      "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
      "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
      "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
      "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  return languages;
}

// Legacy GGML whisper file: magic 0x67676d6c, then eleven 32-bit hyper-parameters.
transcribe_status load_ggml(const char* path, std::ifstream& in, transcribe_model& model) {
  // The caller has already consumed the 4-byte magic, so this reads the 44 bytes that follow, in
  // the machine's own byte order. A file shorter than 48 bytes fails here.
  std::array<int32_t, 11> hparams{};
  in.read(reinterpret_cast<char*>(hparams.data()), sizeof hparams);
  if (!in) return failure(TRANSCRIBE_ERR_INVALID_MODEL, std::string("truncated GGML header in ") + path);
  for (int32_t value : hparams) {
    if (value <= 0) return failure(TRANSCRIBE_ERR_INVALID_MODEL, std::string("invalid GGML header in ") + path);
  }
  const int32_t n_vocab = hparams[0];
  const int32_t n_mels = hparams[9];
  if (n_mels != 80 && n_mels != 128) {
    return failure(TRANSCRIBE_ERR_INVALID_MODEL, std::string("invalid GGML header in ") + path);
  }
  model.architecture = "whisper";
  // This size marks an English-only model, so translate and lang_detect keep their false defaults.
  // For comparison, 51865 yields 99 languages and 51866 the full 100.
  if (n_vocab == 51864) {
    model.languages = {"en"};
  } else {
    model.languages = whisper_languages();
    if (n_vocab < 51866) model.languages.pop_back();  // Cantonese came with the v3 vocabulary
    model.translate = true;
    model.lang_detect = true;
  }
  return TRANSCRIBE_OK;
}

transcribe_status load_gguf(const char* path, transcribe_model& model) {
  auto metadata = murvelle::catalog::read_gguf_metadata(fs::u8path(path));
  // This asks whether the optional holds a value, not whether that value is true. No value means
  // the metadata could not be used; the value itself is tested further down.
  if (!metadata.unsupported) {
    return failure(TRANSCRIBE_ERR_INVALID_MODEL, std::string("malformed GGUF metadata in ") + path);
  }
  // Must come before the unsupported test, whose message dereferences the architecture.
  if (!metadata.architecture || metadata.architecture->empty()) {
    return failure(TRANSCRIBE_ERR_INVALID_MODEL, std::string("no general.architecture in ") + path);
  }
  if (*metadata.unsupported) {
    return failure(TRANSCRIBE_ERR_UNSUPPORTED,
                   "unknown model architecture '" + *metadata.architecture + "'");
  }
  model.architecture = *metadata.architecture;
  // Missing keys are not errors: they become an empty variant, an empty language list or a false
  // flag.
  model.variant = metadata.variant.value_or("");
  model.languages = metadata.languages.value_or(std::vector<std::string>{});
  model.streaming = metadata.streaming.value_or(false);
  model.translate = metadata.translate.value_or(false);
  model.lang_detect = metadata.lang_detect.value_or(false);
  return TRANSCRIBE_OK;
}

transcribe_status not_runnable(const transcribe_session* session) {
  // Dereferences the session and its model, so callers must reject a null session first.
  return failure(TRANSCRIBE_ERR_UNSUPPORTED,
                 session->model->architecture + " is not supported by this build");
}

}  // namespace

extern "C" {

// A null function turns logging off. The call waits for a line being delivered, so once it returns
// the old callback and its user data are no longer in use.
void transcribe_log_set(transcribe_log_fn fn, void* user) {
  std::lock_guard lock(g_log_mutex);
  g_log_fn = fn;
  g_log_user = user;
}

transcribe_status transcribe_init_backends_default(void) {
  return guarded([]() -> transcribe_status { return register_cpu_backend(); });
}

transcribe_status transcribe_init_backends(const char* dir_utf8) {
  return guarded([&]() -> transcribe_status {
    if (!dir_utf8) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no back-end folder given");
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false instead of throwing,
    // so the caller gets a back-end status rather than an internal error.
    if (!fs::is_directory(fs::u8path(dir_utf8), ec)) {
      return failure(TRANSCRIBE_ERR_BACKEND, std::string("back-end folder not found: ") + dir_utf8);
    }
    return register_cpu_backend();  // the CPU back end is built in; the folder adds nothing
  });
}

int32_t transcribe_device_count(void) { return g_backends_ready ? 1 : 0; }

// Index 0 is the only valid one. The result points to static storage and must not be freed by the
// caller.
const transcribe_device* transcribe_device_get(int32_t index) {
  if (!g_backends_ready || index != 0) return nullptr;
  return &cpu_device();
}

void transcribe_device_info_init(transcribe_device_info* info) {
  if (!info) return;
  *info = transcribe_device_info{};
  info->struct_size = sizeof *info;
  info->type = TRANSCRIBE_DEVICE_OTHER;
}

transcribe_status transcribe_device_get_info(const transcribe_device* device, transcribe_device_info* out) {
  if (!device || !out) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no device or record");
  // sysconf returns -1 for a value it cannot supply; the sizes below then become 0 instead of a
  // huge unsigned number.
  long page = ::sysconf(_SC_PAGESIZE);
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long free_pages = ::sysconf(_SC_AVPHYS_PAGES);
  out->type = TRANSCRIBE_DEVICE_CPU;
  // These pointers stay owned by the device and are not copied. The caller's struct_size is left
  // as it was.
  out->name = device->name.c_str();
  out->description = device->description.c_str();
  out->kind = "cpu";
  out->id = nullptr;
  // Both factors are widened before multiplying, so the product is computed in 64 bits: 4096-byte
  // pages times 4194304 pages gives 17179869184 bytes.
  out->memory_total = page > 0 && pages > 0 ? uint64_t(page) * uint64_t(pages) : 0;
  out->memory_free = page > 0 && free_pages > 0 ? uint64_t(page) * uint64_t(free_pages) : 0;
  return TRANSCRIBE_OK;
}

const transcribe_device* transcribe_model_device(const transcribe_model* model) {
  return model ? &cpu_device() : nullptr;
}

void transcribe_model_load_params_init(transcribe_model_load_params* params) {
  if (!params) return;
  *params = transcribe_model_load_params{};
  params->struct_size = sizeof *params;
}

transcribe_status transcribe_model_load_file(const char* path_utf8, const transcribe_model_load_params* params,
                                             transcribe_model** out) {
  return guarded([&]() -> transcribe_status {
    // With a missing argument *out is left untouched. On every later failure it is null, because
    // it is cleared right after this check.
    if (!path_utf8 || !params || !out) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "missing argument");
    *out = nullptr;
    if (!g_backends_ready) return failure(TRANSCRIBE_ERR_NOT_INITIALIZED, "back ends are not initialised");
    // Separates a number outside the enumeration, an invalid argument, from a known back end that
    // is absent, which gets the back-end status below. The test depends on AUTO being the lowest
    // and ROCM the highest value.
    if (params->backend < TRANSCRIBE_BACKEND_AUTO || params->backend > TRANSCRIBE_BACKEND_ROCM) {
      return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "unknown back end " + std::to_string(params->backend));
    }
    if (params->backend != TRANSCRIBE_BACKEND_AUTO && params->backend != TRANSCRIBE_BACKEND_CPU &&
        params->backend != TRANSCRIBE_BACKEND_CPU_ACCEL) {
      return failure(TRANSCRIBE_ERR_BACKEND, "requested back end is not available in this build");
    }
    // Compared by address: only the pointer from transcribe_device_get passes, not a copy of the
    // record. Null means no preference.
    if (params->device && params->device != &cpu_device()) {
      return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "unknown device");
    }
    std::ifstream in(fs::u8path(path_utf8), std::ios::binary);
    if (!in) return failure(TRANSCRIBE_ERR_IO, std::string("cannot open ") + path_utf8);
    // A file under four bytes sets the stream's fail state, so both magic tests below are skipped
    // and it is reported as no model.
    std::array<char, 4> magic{};
    in.read(magic.data(), magic.size());
    auto model = std::make_unique<transcribe_model>();
    transcribe_status status;
    if (in && std::memcmp(magic.data(), "GGUF", 4) == 0) {
      // load_gguf takes the path and reads the file on its own, so this stream is no longer
      // needed.
      in.close();
      status = load_gguf(path_utf8, *model);
    } else if (in && std::memcmp(magic.data(), "lmgg", 4) == 0) {
      // "lmgg" is how the magic 0x67676d6c lies in a little-endian file: 6c 6d 67 67. The stream
      // is passed on positioned just after it.
      status = load_ggml(path_utf8, in, *model);
    } else {
      status = failure(TRANSCRIBE_ERR_INVALID_MODEL, std::string("not a GGUF or GGML model: ") + path_utf8);
    }
    // Returning here lets the unique_ptr destroy the partly filled model.
    if (status != TRANSCRIBE_OK) return status;
    // Done only now because the loaders may still change the list, and load_ggml does. The model
    // stays at its heap address afterwards, so the pointers remain valid.
    for (const auto& language : model->languages) model->language_ptrs.push_back(language.c_str());
    // Logged before ownership passes to the caller: if building the message throws, the model is
    // still freed and *out stays null.
    log_line(TRANSCRIBE_LOG_INFO, "loaded " + model->architecture + " model from " + path_utf8);
    *out = model.release();
    return TRANSCRIBE_OK;
  });
}

// Accepts null. It also ends the life of the strings and language array handed out by the getters,
// so free the model's sessions first.
void transcribe_model_free(transcribe_model* model) { delete model; }

const char* transcribe_model_backend(const transcribe_model* model) { return model ? "CPU" : nullptr; }

const char* transcribe_model_arch_string(const transcribe_model* model) {
  return model ? model->architecture.c_str() : nullptr;
}

const char* transcribe_model_variant_string(const transcribe_model* model) {
  return model ? model->variant.c_str() : nullptr;
}

int32_t transcribe_model_supports(const transcribe_model* model, int32_t feature) {
  // The architecture text decides, so whisper models from either file format qualify. Other
  // features, and a null model, give 0.
  return model && feature == TRANSCRIBE_FEATURE_INITIAL_PROMPT && model->architecture == "whisper" ? 1 : 0;
}

void transcribe_capabilities_init(transcribe_capabilities* caps) {
  if (!caps) return;
  *caps = transcribe_capabilities{};
  caps->struct_size = sizeof *caps;
}

transcribe_status transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* out) {
  if (!model || !out) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no model or record");
  out->supports_streaming = model->streaming;
  out->supports_translate = model->translate;
  out->supports_language_detect = model->lang_detect;
  // Borrowed from the model and valid until it is freed. For an empty list the pointer may be
  // null, so callers must go by n_languages.
  out->languages = model->language_ptrs.data();
  out->n_languages = static_cast<int32_t>(model->language_ptrs.size());
  return TRANSCRIBE_OK;
}

void transcribe_session_params_init(transcribe_session_params* params) {
  if (!params) return;
  *params = transcribe_session_params{};
  params->struct_size = sizeof *params;
}

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  return guarded([&]() -> transcribe_status {
    if (!model || !params || !out) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "missing argument");
    *out = new transcribe_session{model, false, {}};
    return TRANSCRIBE_OK;
  });
}

void transcribe_session_free(transcribe_session* session) { delete session; }

void transcribe_run_params_init(transcribe_run_params* params) {
  if (!params) return;
  *params = transcribe_run_params{};
  params->struct_size = sizeof *params;
  // Value initialisation leaves zeros, so defaults other than zero have to be set after it.
  params->n_best = 1;
  params->n_threads = -1;
}

void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
  if (!ext) return;
  *ext = transcribe_whisper_run_ext{};
  ext->struct_size = sizeof *ext;
  ext->no_speech_threshold = 0.6f;
}

void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext) {
  if (!ext) return;
  *ext = transcribe_sortformer_stream_ext{};
  ext->struct_size = sizeof *ext;
  ext->max_speakers = 4;
}

transcribe_status transcribe_run(transcribe_session* session, const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params) {
  return guarded([&]() -> transcribe_status {
    // Zero samples with a null pointer is accepted; a null pointer with a positive count, or a
    // negative count, is not.
    if (!session || !params || n_samples < 0 || (n_samples > 0 && !samples)) {
      return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "invalid run arguments");
    }
    if (session->stream_open) return failure(TRANSCRIBE_ERR_STREAM_STATE, "a stream is open on this session");
    // Comes after the checks, so a rejected call keeps the earlier text. Clearing also ends the
    // validity of pointers from transcribe_full_text and transcribe_raw_text.
    session->text.clear();
    return not_runnable(session);
  });
}

// A session without text yields an empty string; null is returned only for a null session. The
// pointer belongs to the session.
const char* transcribe_full_text(const transcribe_session* session) {
  return session ? session->text.c_str() : nullptr;
}
const char* transcribe_raw_text(const transcribe_session* session) {
  return session ? session->text.c_str() : nullptr;
}
const char* transcribe_detected_language(const transcribe_session*) { return nullptr; }
int32_t transcribe_returned_timestamp_kind(const transcribe_session*) { return 0; }
int32_t transcribe_n_segments(const transcribe_session*) { return 0; }
int32_t transcribe_n_words(const transcribe_session*) { return 0; }
int32_t transcribe_n_tokens(const transcribe_session*) { return 0; }
int32_t transcribe_n_speaker_segments(const transcribe_session*) { return 0; }

// Pastes the type name into the function name, so transcribe_segment yields
// transcribe_segment_init. It suits records whose only non-zero default is struct_size. The
// expansions must stay inside the extern "C" block to get C linkage.
#define TRANSCRIBE_RECORD_INIT(type)        \
  void type##_init(type* out) {             \
    if (!out) return;                       \
    *out = type{};                          \
    out->struct_size = sizeof *out;         \
  }
TRANSCRIBE_RECORD_INIT(transcribe_segment)
TRANSCRIBE_RECORD_INIT(transcribe_word)
TRANSCRIBE_RECORD_INIT(transcribe_token)
TRANSCRIBE_RECORD_INIT(transcribe_speaker_segment)
TRANSCRIBE_RECORD_INIT(transcribe_timings)
TRANSCRIBE_RECORD_INIT(transcribe_stream_params)
TRANSCRIBE_RECORD_INIT(transcribe_stream_update)
TRANSCRIBE_RECORD_INIT(transcribe_stream_text)
#undef TRANSCRIBE_RECORD_INIT

transcribe_status transcribe_get_segment(const transcribe_session*, int32_t, transcribe_segment*) {
  // Matches the zero counts reported above: no index is valid, and the output record is not
  // written.
  return failure(TRANSCRIBE_ERR_NOT_AVAILABLE, "no segments");
}
transcribe_status transcribe_get_word(const transcribe_session*, int32_t, transcribe_word*) {
  return failure(TRANSCRIBE_ERR_NOT_AVAILABLE, "no words");
}
transcribe_status transcribe_get_token(const transcribe_session*, int32_t, transcribe_token*) {
  return failure(TRANSCRIBE_ERR_NOT_AVAILABLE, "no tokens");
}
transcribe_status transcribe_get_speaker_segment(const transcribe_session*, int32_t, transcribe_speaker_segment*) {
  return failure(TRANSCRIBE_ERR_NOT_AVAILABLE, "no speaker segments");
}
transcribe_status transcribe_get_timings(const transcribe_session*, transcribe_timings*) {
  return failure(TRANSCRIBE_ERR_NOT_AVAILABLE, "no timings");
}

transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run,
                                          const transcribe_stream_params* params) {
  return guarded([&]() -> transcribe_status {
    if (!session || !run || !params) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "missing argument");
    if (session->stream_open) return failure(TRANSCRIBE_ERR_STREAM_STATE, "a stream is already open");
    // Tested before not_runnable so that the message tells the two cases apart, although both
    // return the same status. A GGML whisper model never has streaming set, so it gets "whisper
    // model cannot stream".
    if (!session->model->streaming) {
      return failure(TRANSCRIBE_ERR_UNSUPPORTED, session->model->architecture + " model cannot stream");
    }
    return not_runnable(session);
  });
}

transcribe_status transcribe_stream_feed(transcribe_session* session, const float*, int32_t,
                                         transcribe_stream_update*) {
  // A missing session is told apart from a missing stream; the samples and the update record are
  // not touched.
  if (!session) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no session");
  return failure(TRANSCRIBE_ERR_STREAM_STATE, "no stream is open");
}

transcribe_status transcribe_stream_get_text(transcribe_session* session, transcribe_stream_text*) {
  if (!session) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no session");
  return failure(TRANSCRIBE_ERR_STREAM_STATE, "no stream is open");
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update*) {
  if (!session) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no session");
  return failure(TRANSCRIBE_ERR_STREAM_STATE, "no stream is open");
}

transcribe_status transcribe_stream_reset(transcribe_session* session) {
  if (!session) return failure(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no session");
  // Also succeeds when no stream was open, and leaves the session's text alone.
  session->stream_open = false;
  return TRANSCRIBE_OK;
}

const char* transcribe_status_string(transcribe_status status) {
  // The detail is used only if the status asked about is the one last recorded on this thread.
  // After a load fails with "cannot open x", asking about the I/O status returns that text, while
  // asking about the back-end status returns "back-end failure". The pointer lasts until the
  // thread's next failure.
  if (status != TRANSCRIBE_OK && status == t_detail_status && !t_detail.empty()) return t_detail.c_str();
  switch (status) {
    case TRANSCRIBE_OK: return "success";
    case TRANSCRIBE_ERR_INVALID_ARGUMENT: return "invalid argument";
    case TRANSCRIBE_ERR_NOT_INITIALIZED: return "back ends are not initialised";
    case TRANSCRIBE_ERR_BACKEND: return "back-end failure";
    case TRANSCRIBE_ERR_IO: return "input/output error";
    case TRANSCRIBE_ERR_INVALID_MODEL: return "invalid model file";
    case TRANSCRIBE_ERR_UNSUPPORTED: return "not supported by this build";
    case TRANSCRIBE_ERR_STREAM_STATE: return "wrong stream state";
    case TRANSCRIBE_ERR_NOT_AVAILABLE: return "not available";
    case TRANSCRIBE_ERR_OUT_OF_MEMORY: return "out of memory";
    case TRANSCRIBE_ERR_INTERNAL: return "internal error";
    // Unknown values give null, so callers must check before printing.
    default: return nullptr;
  }
}

const char* transcribe_version(void) { return TRANSCRIBE_VERSION_STRING; }

// No inference engine is built in, whatever the architecture.
int32_t transcribe_architecture_runs(const char*) { return 0; }

}  // extern "C"
