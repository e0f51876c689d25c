/*
 * Loads the native transcribe library at run time, fills a table of its C functions and wraps its
 * models and sessions in owning C++ objects. A library is opened from a path or found by
 * open_default; a model file is then loaded into a ModelHandle, which create_library_session
 * consumes to make a LibraryModel that runs whole buffers or a stream. Models and handles keep the
 * library referenced, so its code stays mapped until they have freed what they hold. Calls on a
 * model or session take that LibraryModel's mutex, except in its destructor. Text from the library
 * is copied, and failing statuses become error results.
 */
#include "transcribe_library/transcribe_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "utils/text.hpp"

namespace murvelle::transcription {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "murvelle_lib::managers::transcription";

// Handed to the library as its log callback. Trailing line breaks are cut, so "ready\r\n" is
// logged as "ready". The text is passed as an argument to "{}", so braces in it are not read as a
// format. A continuation is logged as info whatever level the line before it had, and unknown
// levels are dropped.
void forward_log(int32_t level, const char* text, void*) {
  if (!text) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string message = utils::repair_utf8(line);
  switch (level) {
    case TRANSCRIBE_LOG_INFO:
    case TRANSCRIBE_LOG_CONT: logging::info(kLogTarget, "{}", message); break;
    case TRANSCRIBE_LOG_WARN: logging::warn(kLogTarget, "{}", message); break;
    case TRANSCRIBE_LOG_ERROR: logging::error(kLogTarget, "{}", message); break;
    case TRANSCRIBE_LOG_DEBUG: logging::debug(kLogTarget, "{}", message); break;
    default: break;
  }
}

// The library takes a C string, which would end at an embedded NUL and so name a different file.
// Validity is checked first, so the second message can print the path unrepaired.
Result<std::string> utf8_path(const fs::path& path) {
  const std::string& native = path.native();
  if (!utils::is_valid_utf8(native)) return fail(fmt::format("non-UTF-8 path: {}", utils::repair_utf8(native)));
  if (native.find('\0') != std::string::npos) return fail(fmt::format("path contains a NUL byte: {}", native));
  return native;
}

// The library counts samples in an int32_t. 2147483647 still passes; 2147483648 is refused here,
// where a plain cast would turn it negative.
Result<int32_t> sample_count(size_t count) {
  if (count > static_cast<size_t>(INT32_MAX)) return fail(fmt::format("length {} exceeds i32::MAX", count));
  return static_cast<int32_t>(count);
}

StreamUpdate copy_update(const transcribe_stream_update& update) {
  return StreamUpdate{update.revision,          update.input_received_ms, update.committed_audio_ms,
                      update.buffered_ms,       update.text_changed != 0, update.committed_changed != 0};
}

}  // namespace

// No default case, so that a compiler with switch warnings on can point out a newly added kind.
std::string_view backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Auto: return "Auto";
    case BackendKind::Cpu: return "Cpu";
    case BackendKind::Metal: return "Metal";
    case BackendKind::Vulkan: return "Vulkan";
    case BackendKind::CpuAccel: return "CpuAccel";
    case BackendKind::Cuda: return "Cuda";
    case BackendKind::Rocm: return "Rocm";
  }
  // Reached only by a number cast to BackendKind that matches no enumerator.
  return "Auto";
}

// Reads the link's target, because open_default needs the real folder of the program and not
// /proc/self.
Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

// Keeps absolute entries in their order and skips empty and relative ones: "/a:lib::/b" gives /a
// and /b. open_default compares the size of this list with the number of entries to learn whether
// any were skipped.
std::vector<fs::path> library_search_path() {
  std::vector<fs::path> folders;
  const char* value = std::getenv("LD_LIBRARY_PATH");
  if (!value) return folders;
  std::string_view rest(value);
  while (true) {
    size_t colon = rest.find(':');
    fs::path entry(std::string(rest.substr(0, colon)));
    if (entry.is_absolute()) folders.push_back(entry);
    // Without a further colon, substr above has already taken the whole rest, so this was the last
    // entry.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

// Null becomes an empty string. Callers that must tell "none" from "empty" test the pointer
// themselves before calling.
std::string copy_library_text(const char* text) { return text ? utils::repair_utf8(text) : std::string(); }

Result<LibraryPtr> TranscribeLibrary::open(const fs::path& path) {
  // A bare name would make dlopen search on its own; callers always give a folder.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(fmt::format("cannot load {}: {}", path.string(), why ? why : "unknown error"));
  }
  // Made before the functions are resolved, so that a return for a missing one destroys it and its
  // destructor closes the handle.
  std::shared_ptr<TranscribeLibrary> lib(new TranscribeLibrary(handle, path));
  TranscribeApi& api = lib->api_;
#define MURVELLE_TRANSCRIBE_RESOLVE(name)                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, "transcribe_" #name));      \
  if (!api.name) return fail(fmt::format("{}: missing function transcribe_" #name, path.string()));
  // Each function in this list is required, and the first one missing fails the load by name.
  // architecture_runs, looked up after it, may stay null.
  MURVELLE_TRANSCRIBE_FUNCTIONS(MURVELLE_TRANSCRIBE_RESOLVE)
#undef MURVELLE_TRANSCRIBE_RESOLVE
  api.architecture_runs =
      reinterpret_cast<decltype(api.architecture_runs)>(dlsym(handle, "transcribe_architecture_runs"));
  return LibraryPtr(std::move(lib));
}

// nullopt means that this library does not export the function, which is not the same answer as
// false.
std::optional<bool> TranscribeLibrary::runs_architecture(const std::string& arch) const {
  if (!api_.architecture_runs) return std::nullopt;
  return api_.architecture_runs(arch.c_str()) != 0;
}

Result<LibraryPtr> TranscribeLibrary::open_default() {
  std::vector<fs::path> folders;
  // An unreadable executable link is no error here; the search goes on with the remaining folders.
  if (auto exe = current_executable()) folders.push_back(exe->parent_path());
  for (auto& folder : library_search_path()) folders.push_back(std::move(folder));
  for (const auto& folder : folders) {
    fs::path candidate = folder / kLibraryFileName;
    std::error_code ec;
    // The first regular file decides. If it fails to load, that error is returned and later
    // folders are not tried. The error_code overload makes an unreadable folder count as a miss
    // instead of throwing.
    if (fs::is_regular_file(candidate, ec)) return open(candidate);
  }
  // The system's own folders (ld.so.cache, /usr/lib...), found by the dynamic loader. Skipped
  // when LD_LIBRARY_PATH has an empty or relative entry, which it would read as the current
  // directory.
  const char* env = std::getenv("LD_LIBRARY_PATH");
  // Colons plus one, or 0 when the variable is unset or empty. "/a::/b" has 3 entries but only 2
  // absolute ones, so the loader's search is skipped; "/a:/b" gives 2 and 2, and it goes ahead.
  size_t entries = env && *env ? static_cast<size_t>(std::count(env, env + std::strlen(env), ':')) + 1 : 0;
  if (library_search_path().size() == entries) {
    // This load only finds out which folder the loader picks. The folder is copied into `origin`
    // before the handle is closed, and open() then loads the file by its full path with its
    // functions checked.
    if (void* handle = dlopen(kLibraryFileName, RTLD_LAZY | RTLD_LOCAL)) {
      char origin[PATH_MAX] = {};
      bool found = dlinfo(handle, RTLD_DI_ORIGIN, origin) == 0;
      dlclose(handle);
      if (found) return open(fs::path(origin) / kLibraryFileName);
    }
  }
  return fail(fmt::format("{} not found beside the program or on the library search path", kLibraryFileName));
}

// Function pointers in api_ are invalid after this, so whatever calls through them must hold a
// LibraryPtr for as long as it does.
TranscribeLibrary::~TranscribeLibrary() {
  if (handle_) dlclose(handle_);
}

// Gives, for example, "run: out of memory (status 5)". If the library has no text for the status,
// the number stands in: "run: status 5 (status 5)".
std::string TranscribeLibrary::error_text(std::string_view operation, transcribe_status status) const {
  const char* text = api_.status_string(status);
  std::string message = text ? copy_library_text(text) : fmt::format("status {}", status);
  return fmt::format("{}: {} (status {})", operation, message, status);
}

Result<void> TranscribeLibrary::check(std::string_view operation, transcribe_status status) const {
  if (status == TRANSCRIBE_OK) return {};
  return fail(error_text(operation, status));
}

std::string TranscribeLibrary::version() const { return copy_library_text(api_.version()); }

// Only the leading digits and dots are compared, so "0.3.1-rc2" counts as "0.3.1". A null or empty
// version leaves an empty prefix, and the message shows the full text.
Result<void> TranscribeLibrary::check_version() const {
  std::string full = version();
  size_t end = 0;
  while (end < full.size() && (std::isdigit(static_cast<unsigned char>(full[end])) || full[end] == '.')) ++end;
  if (std::string_view(full).substr(0, end) == kBindingsVersion) return {};
  return fail(fmt::format(
      "loaded transcribe library is {}, but these bindings were generated for {} (base versions must match "
      "pre-1.0)",
      full, kBindingsVersion));
}

// forward_log belongs to the program and not to the library, and takes no user data, so no object
// has to outlive the hook.
void TranscribeLibrary::install_log_hook() const { api_.log_set(&forward_log, nullptr); }

void TranscribeLibrary::set_backends_unavailable(std::string reason) const {
  std::lock_guard lock(state_mutex_);
  backends_unavailable_ = std::move(reason);
}

// Returns a copy made under the lock, so a later set_backends_unavailable cannot change it in the
// caller's hands.
std::optional<std::string> TranscribeLibrary::backends_unavailable() const {
  std::lock_guard lock(state_mutex_);
  return backends_unavailable_;
}

Result<LibraryDeviceInfo> library_device_info(const TranscribeLibrary& lib, const transcribe_device* device) {
  if (!device) return fail("device_get_info: no device");
  transcribe_device_info info;
  // Zeroed before the library's own init, so that a field the init leaves alone is 0 or null and
  // not indeterminate. The other parameter structs below are prepared the same way.
  std::memset(&info, 0, sizeof info);
  lib.api().device_info_init(&info);
  if (auto ok = lib.check("device_get_info", lib.api().device_get_info(device, &info)); !ok) {
    return fail(ok.error());
  }
  LibraryDeviceInfo out;
  out.name = copy_library_text(info.name);
  out.description = copy_library_text(info.description);
  out.kind = copy_library_text(info.kind);
  // A null and an empty id are treated alike: out.id keeps its initial value.
  if (info.id && *info.id) out.id = copy_library_text(info.id);
  out.memory_total = info.memory_total;
  out.memory_free = info.memory_free;
  out.type = info.type;
  return out;
}

// The deleter carries its own LibraryPtr, so the library is still loaded when model_free runs,
// even if this handle held the last reference.
void ModelHandleDeleter::operator()(transcribe_model* model) const {
  if (model && lib) lib->api().model_free(model);
}

Result<ModelHandle> load_library_model_file(LibraryPtr lib, const fs::path& path, BackendKind backend,
                                            const transcribe_device* device) {
  auto text = utf8_path(path);
  if (!text) return fail(text.error());
  transcribe_model_load_params params;
  std::memset(&params, 0, sizeof params);
  lib->api().model_load_params_init(&params);
  // The enum's number goes to the library as it is, so BackendKind's values must stay equal to the
  // library's. `device` is passed on unchecked and may be null.
  params.backend = static_cast<int32_t>(backend);
  params.device = device;
  transcribe_model* model = nullptr;
  transcribe_status status = lib->api().model_load_file(text->c_str(), &params, &model);
  // Wrapped before the status is looked at, so a model handed out along with a failing status is
  // still freed.
  ModelHandle handle(model, ModelHandleDeleter{lib});
  if (auto ok = lib->check("model_load_file", status); !ok) return fail(ok.error());
  if (!handle) return fail("model_load_file: the library returned no model");
  return handle;
}

// Takes the model over. On failure the handle frees it on return; on success release() passes it
// to the LibraryModel, whose destructor frees it.
Result<std::shared_ptr<LibraryModel>> create_library_session(ModelHandle model) {
  LibraryPtr lib = model.get_deleter().lib;
  transcribe_session_params params;
  std::memset(&params, 0, sizeof params);
  lib->api().session_params_init(&params);
  transcribe_session* session = nullptr;
  transcribe_status status = lib->api().session_init(model.get(), &params, &session);
  if (status != TRANSCRIBE_OK || !session) {
    // A session may come back together with an error. It is freed here, while `model` still holds
    // the model it was made from.
    if (session) lib->api().session_free(session);
    if (status == TRANSCRIBE_OK) return fail("session_init: the library returned no session");
    return fail(lib->error_text("session_init", status));
  }
  return std::shared_ptr<LibraryModel>(new LibraryModel(lib, model.release(), session));
}

// The order matters: an open stream is reset while its session exists, and the session goes before
// the model it was made from. lib_ is released only after this body, so the library is still
// loaded for these calls.
LibraryModel::~LibraryModel() {
  if (session_) {
    if (stream_open_) lib_->api().stream_reset(session_);
    lib_->api().session_free(session_);
  }
  if (model_) lib_->api().model_free(model_);
}

// Shares the mutex with run(), so this and the other queries wait while a transcription is in
// progress.
std::string LibraryModel::arch() const {
  std::lock_guard lock(mutex_);
  return copy_library_text(lib_->api().model_arch_string(model_));
}

std::string LibraryModel::variant() const {
  std::lock_guard lock(mutex_);
  return copy_library_text(lib_->api().model_variant_string(model_));
}

std::string LibraryModel::backend_name() const {
  std::lock_guard lock(mutex_);
  return copy_library_text(lib_->api().model_backend(model_));
}

bool LibraryModel::supports(int32_t feature) const {
  std::lock_guard lock(mutex_);
  return lib_->api().model_supports(model_, feature) != 0;
}

Result<LibraryCapabilities> LibraryModel::capabilities() const {
  std::lock_guard lock(mutex_);
  transcribe_capabilities caps;
  std::memset(&caps, 0, sizeof caps);
  lib_->api().capabilities_init(&caps);
  if (auto ok = lib_->check("model_get_capabilities", lib_->api().model_get_capabilities(model_, &caps)); !ok) {
    return fail(ok.error());
  }
  LibraryCapabilities out;
  out.supports_streaming = caps.supports_streaming != 0;
  out.supports_translate = caps.supports_translate != 0;
  out.supports_language_detect = caps.supports_language_detect != 0;
  // A null list gives no languages, whatever n_languages says.
  if (caps.languages) {
    for (int32_t i = 0; i < caps.n_languages; ++i) out.languages.push_back(copy_library_text(caps.languages[i]));
  }
  return out;
}

Result<LibraryDeviceInfo> LibraryModel::bound_device() const {
  std::lock_guard lock(mutex_);
  const transcribe_device* device = lib_->api().model_device(model_);
  return library_device_info(*lib_, device);
}

// Takes no lock itself; run() and stream_begin() already hold mutex_. The language pointers refer
// to the strings inside `options`, so `params` must not be used once `options` has changed or
// gone.
void LibraryModel::fill_run_params(transcribe_run_params& params, const RunOptions& options) const {
  std::memset(&params, 0, sizeof params);
  lib_->api().run_params_init(&params);
  params.translate = options.translate ? 1 : 0;
  params.n_best = 1;
  params.token_timestamps = 0;
  params.word_timestamps = 0;
  params.diarize = 0;
  params.language = options.language ? options.language->c_str() : nullptr;
  params.target_language = options.target_language ? options.target_language->c_str() : nullptr;
  params.detect_language_only = 0;
  params.extension = nullptr;
  params.n_threads = -1;
}

Result<RunOutput> LibraryModel::run(std::span<const float> samples, const RunOptions& options) {
  auto count = sample_count(samples.size());
  if (!count) return fail(count.error());
  // Held until the text and language are copied, so that another thread's run on this session
  // cannot replace the results in between.
  std::lock_guard lock(mutex_);
  transcribe_run_params params;
  fill_run_params(params, options);
  // Declared outside the `if` because params.extension points at it until the library's run call
  // returns.
  transcribe_whisper_run_ext ext;
  if (options.initial_prompt) {
    std::memset(&ext, 0, sizeof ext);
    lib_->api().whisper_run_ext_init(&ext);
    ext.initial_prompt = options.initial_prompt->c_str();
    params.extension = &ext;
  }
  if (auto ok = lib_->check("run", lib_->api().run(session_, samples.data(), *count, &params)); !ok) {
    return fail(ok.error());
  }
  RunOutput out;
  out.text = copy_library_text(lib_->api().full_text(session_));
  // A null language leaves out.detected_language as it was initialised.
  if (const char* language = lib_->api().detected_language(session_)) out.detected_language = copy_library_text(language);
  return out;
}

// Opens a stream for stream_feed and stream_text; stream_finalize or stream_reset ends it. A
// second begin before that is refused without calling the library.
Result<void> LibraryModel::stream_begin(const RunOptions& options) {
  std::lock_guard lock(mutex_);
  if (stream_open_) return fail("stream_begin: a stream is already open");
  transcribe_run_params params;
  fill_run_params(params, options);  // a stream never carries a prompt or an extension
  transcribe_stream_params stream;
  std::memset(&stream, 0, sizeof stream);
  lib_->api().stream_params_init(&stream);
  if (auto ok = lib_->check("stream_begin", lib_->api().stream_begin(session_, &params, &stream)); !ok) {
    return fail(ok.error());
  }
  // Set only after success, so a failed begin can simply be tried again.
  stream_open_ = true;
  return {};
}

Result<StreamUpdate> LibraryModel::stream_feed(std::span<const float> samples) {
  auto count = sample_count(samples.size());
  if (!count) return fail(count.error());
  std::lock_guard lock(mutex_);
  transcribe_stream_update update;
  std::memset(&update, 0, sizeof update);
  lib_->api().stream_update_init(&update);
  if (auto ok = lib_->check("stream_feed", lib_->api().stream_feed(session_, samples.data(), *count, &update)); !ok) {
    return fail(ok.error());
  }
  return copy_update(update);
}

Result<StreamTexts> LibraryModel::stream_text() {
  std::lock_guard lock(mutex_);
  transcribe_stream_text text;
  std::memset(&text, 0, sizeof text);
  lib_->api().stream_text_init(&text);
  if (auto ok = lib_->check("stream_get_text", lib_->api().stream_get_text(session_, &text)); !ok) {
    return fail(ok.error());
  }
  // The library's texts are copied while the lock is held, before another call on the session can
  // change them.
  return StreamTexts{copy_library_text(text.committed), copy_library_text(text.tentative),
                     copy_library_text(text.text)};
}

Result<StreamUpdate> LibraryModel::stream_finalize() {
  std::lock_guard lock(mutex_);
  transcribe_stream_update update;
  std::memset(&update, 0, sizeof update);
  lib_->api().stream_update_init(&update);
  transcribe_status status = lib_->api().stream_finalize(session_, &update);
  // Cleared even when finalizing failed, so the next stream_begin is not refused. The destructor
  // then also skips its reset.
  stream_open_ = false;
  if (auto ok = lib_->check("stream_finalize", status); !ok) return fail(ok.error());
  return copy_update(update);
}

// Calls the library whether or not a stream is open. The flag is cleared first, so a failing reset
// does not block a new stream either.
Result<void> LibraryModel::stream_reset() {
  std::lock_guard lock(mutex_);
  stream_open_ = false;
  return lib_->check("stream_reset", lib_->api().stream_reset(session_));
}

bool LibraryModel::stream_open() const {
  std::lock_guard lock(mutex_);
  return stream_open_;
}

std::optional<std::string> LibraryModel::detected_language() const {
  std::lock_guard lock(mutex_);
  const char* language = lib_->api().detected_language(session_);
  // Tested here because copy_library_text would turn null into an empty string, and the caller
  // could not tell that no language was detected.
  if (!language) return std::nullopt;
  return copy_library_text(language);
}

}  // namespace murvelle::transcription
