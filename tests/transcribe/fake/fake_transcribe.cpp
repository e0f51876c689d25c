// A scripted speech library for tests. Every behaviour is read from TRANSCRIBE_FAKE_*
// environment variables at the time of the call, so a test (or a child process it starts)
// sets them before calling in:
//   INIT, INIT_DIR      ok (default) | fail | nodevice | crash | hang
//   DEVICES             ';'-separated "type|kind|name|description|id|memory"; "null" makes
//                       device_get return null there, a leading '!' makes get_info fail.
//                       Default: one CPU device.
//   VERSION             default "0.2.0"
//   LOAD_STATUS, SESSION_STATUS, RUN_STATUS, BEGIN_STATUS, FEED_STATUS, FINALIZE_STATUS
//                       status to return (default 0); 99 has no status text
//   ARCH, VARIANT, BACKEND, LANGUAGES (comma list), CAPS (comma list of streaming,
//   translate, lang_detect, prompt)
//   TEXT, LANGUAGE, SEGMENTS ("start-end:text;...")  what a run returns
//   DELAY_MS            sleep inside run, feed and finalize
//   RUNS                comma list of the architectures architecture_runs answers 1 for;
//   TRACE               file that gets one line per significant call
#include "transcribe.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct transcribe_device {
  int32_t type = TRANSCRIBE_DEVICE_CPU;
  std::string kind, name, description, id;
  uint64_t memory = 0;
  bool info_fails = false;
};

struct transcribe_model {
  std::string arch, variant, backend;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  bool streaming = false, translate = false, lang_detect = false, prompt = false;
  const transcribe_device* device = nullptr;
};

struct transcribe_segment_data {
  int64_t start_ms, end_ms;
  std::string text;
};

struct transcribe_session {
  transcribe_model* model;
  std::string text, language;
  bool has_language = false;
  std::vector<transcribe_segment_data> segments;
  bool stream_open = false;
  std::vector<std::string> words;
  size_t next_word = 0;
  std::string committed, tentative, stream_text;
  uint32_t revision = 0;
  int64_t received_ms = 0;
};

namespace {

std::mutex g_mutex;
transcribe_log_fn g_log = nullptr;
void* g_log_user = nullptr;
bool g_ready = false;
std::vector<std::unique_ptr<transcribe_device>> g_devices;  // null entries: positions without a device

std::string env(const char* name, const char* fallback = "") {
  std::string key = std::string("TRANSCRIBE_FAKE_") + name;
  const char* value = std::getenv(key.c_str());
  return value ? value : fallback;
}

transcribe_status env_status(const char* name) { return std::atoi(env(name, "0").c_str()); }

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, sep)) parts.push_back(part);
  if (text.back() == sep) parts.emplace_back();
  return parts;
}

bool has(const std::vector<std::string>& list, const char* item) {
  for (const auto& entry : list)
    if (entry == item) return true;
  return false;
}

void trace(const std::string& line) {
  std::string path = env("TRACE");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

void log_line(int32_t level, const std::string& text) {
  if (g_log) g_log(level, (text + "\n").c_str(), g_log_user);
}

void delay() {
  int ms = std::atoi(env("DELAY_MS", "0").c_str());
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void build_devices() {
  g_devices.clear();
  std::string spec = env("DEVICES", "0|cpu|CPU|Fake CPU||17179869184");
  for (std::string entry : split(spec, ';')) {
    if (entry == "null") {
      g_devices.push_back(nullptr);
      continue;
    }
    auto device = std::make_unique<transcribe_device>();
    if (!entry.empty() && entry[0] == '!') {
      device->info_fails = true;
      entry.erase(0, 1);
    }
    auto fields = split(entry, '|');
    fields.resize(6);
    device->type = std::atoi(fields[0].c_str());
    device->kind = fields[1];
    device->name = fields[2];
    device->description = fields[3];
    device->id = fields[4];
    device->memory = std::strtoull(fields[5].c_str(), nullptr, 10);
    g_devices.push_back(std::move(device));
  }
}

transcribe_status init(const std::string& mode) {
  if (mode == "crash") std::abort();
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "fail") return TRANSCRIBE_ERR_BACKEND;
  std::lock_guard lock(g_mutex);
  g_ready = true;
  if (mode == "nodevice") {
    g_devices.clear();
  } else {
    build_devices();
  }
  log_line(TRANSCRIBE_LOG_INFO, "fake back ends ready");
  return TRANSCRIBE_OK;
}

template <class T>
void zero_init(T* record) {
  if (!record) return;
  std::memset(record, 0, sizeof *record);
  record->struct_size = sizeof *record;
}

}  // namespace

extern "C" {

void transcribe_log_set(transcribe_log_fn fn, void* user) {
  std::lock_guard lock(g_mutex);
  g_log = fn;
  g_log_user = user;
}

transcribe_status transcribe_init_backends_default(void) {
  trace("init_backends_default");
  return init(env("INIT", "ok"));
}

transcribe_status transcribe_init_backends(const char* dir) {
  trace(std::string("init_backends ") + (dir ? dir : "(null)"));
  return init(env("INIT_DIR", "ok"));
}

int32_t transcribe_device_count(void) {
  std::lock_guard lock(g_mutex);
  return g_ready ? static_cast<int32_t>(g_devices.size()) : 0;
}

const transcribe_device* transcribe_device_get(int32_t index) {
  std::lock_guard lock(g_mutex);
  if (!g_ready || index < 0 || static_cast<size_t>(index) >= g_devices.size()) return nullptr;
  return g_devices[index].get();
}

void transcribe_device_info_init(transcribe_device_info* info) {
  zero_init(info);
  if (info) info->type = TRANSCRIBE_DEVICE_OTHER;
}

transcribe_status transcribe_device_get_info(const transcribe_device* device, transcribe_device_info* out) {
  if (!device || !out || device->info_fails) return TRANSCRIBE_ERR_NOT_AVAILABLE;
  out->type = device->type;
  out->kind = device->kind.c_str();
  out->name = device->name.empty() ? nullptr : device->name.c_str();
  out->description = device->description.c_str();
  out->id = device->id.c_str();
  out->memory_total = device->memory;
  out->memory_free = device->memory / 2;
  return TRANSCRIBE_OK;
}

const transcribe_device* transcribe_model_device(const transcribe_model* model) {
  return model ? model->device : nullptr;
}

void transcribe_model_load_params_init(transcribe_model_load_params* params) { zero_init(params); }

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                             transcribe_model** out) {
  int device_index = -1;
  {
    std::lock_guard lock(g_mutex);
    for (size_t i = 0; i < g_devices.size(); ++i)
      if (params && g_devices[i] && g_devices[i].get() == params->device) device_index = static_cast<int>(i);
  }
  trace(std::string("model_load_file ") + (path ? path : "(null)") + " backend=" +
        std::to_string(params ? params->backend : -1) + " device=" +
        (params && params->device ? std::to_string(device_index) : std::string("null")));
  if (!path || !params || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto status = env_status("LOAD_STATUS")) return status;
  if (::access(path, R_OK) != 0) return TRANSCRIBE_ERR_IO;
  auto* model = new transcribe_model;
  model->arch = env("ARCH", "whisper");
  model->variant = env("VARIANT");
  model->backend = env("BACKEND", "CPU");
  model->languages = split(env("LANGUAGES", "en"), ',');
  for (const auto& language : model->languages) model->language_ptrs.push_back(language.c_str());
  auto caps = split(env("CAPS"), ',');
  model->streaming = has(caps, "streaming");
  model->translate = has(caps, "translate");
  model->lang_detect = has(caps, "lang_detect");
  model->prompt = has(caps, "prompt");
  {
    std::lock_guard lock(g_mutex);
    model->device = params->device ? params->device : (g_devices.empty() ? nullptr : g_devices[0].get());
  }
  *out = model;
  return TRANSCRIBE_OK;
}

void transcribe_model_free(transcribe_model* model) {
  if (model) trace("model_free");
  delete model;
}

const char* transcribe_model_backend(const transcribe_model* m) { return m ? m->backend.c_str() : nullptr; }
const char* transcribe_model_arch_string(const transcribe_model* m) { return m ? m->arch.c_str() : nullptr; }
const char* transcribe_model_variant_string(const transcribe_model* m) { return m ? m->variant.c_str() : nullptr; }
int32_t transcribe_model_supports(const transcribe_model* m, int32_t feature) {
  return m && feature == TRANSCRIBE_FEATURE_INITIAL_PROMPT && m->prompt ? 1 : 0;
}

void transcribe_capabilities_init(transcribe_capabilities* caps) { zero_init(caps); }

transcribe_status transcribe_model_get_capabilities(const transcribe_model* m, transcribe_capabilities* out) {
  if (!m || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  out->supports_streaming = m->streaming;
  out->supports_translate = m->translate;
  out->supports_language_detect = m->lang_detect;
  out->languages = m->language_ptrs.data();
  out->n_languages = static_cast<int32_t>(m->language_ptrs.size());
  return TRANSCRIBE_OK;
}

void transcribe_session_params_init(transcribe_session_params* params) { zero_init(params); }

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  if (!model || !params || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto status = env_status("SESSION_STATUS")) return status;
  *out = new transcribe_session{model, {}, {}, false, {}, false, {}, 0, {}, {}, {}, 0, 0};
  return TRANSCRIBE_OK;
}

void transcribe_session_free(transcribe_session* session) {
  if (session) trace("session_free");
  delete session;
}

void transcribe_run_params_init(transcribe_run_params* params) {
  zero_init(params);
  if (params) params->n_threads = 4;  // the caller must overwrite it
}
void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) { zero_init(ext); }
void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext) {
  trace("sortformer_stream_ext_init");
  zero_init(ext);
}

// Describes the run record by its byte offsets, as the interface fixes them.
static std::string describe_run_params(const transcribe_run_params* params) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(params);
  auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, bytes + at, 4); return std::to_string(v); };
  auto text = [&](size_t at) {
    const char* p;
    std::memcpy(&p, bytes + at, sizeof p);
    return p ? std::string(p) : std::string("null");
  };
  const void* ext;
  std::memcpy(&ext, bytes + 56, sizeof ext);
  int32_t threads;
  std::memcpy(&threads, bytes + 64, 4);
  std::string prompt = "null";
  if (ext) {
    const char* p;
    std::memcpy(&p, static_cast<const unsigned char*>(ext) + 16, sizeof p);
    prompt = p ? p : "null";
  }
  return "translate=" + u32(8) + " fixed=" + u32(12) + "," + u32(16) + "," + u32(20) + "," + u32(24) +
         " language=" + text(32) + " target=" + text(40) + " b48=" + std::to_string(bytes[48]) +
         " prompt=" + prompt + " at64=" + std::to_string(threads);
}

transcribe_status transcribe_run(transcribe_session* session, const float* samples, int32_t n,
                                 const transcribe_run_params* params) {
  if (!session || !params || n < 0 || (n > 0 && !samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  trace("run n=" + std::to_string(n) + " " + describe_run_params(params));
  delay();
  if (auto status = env_status("RUN_STATUS")) return status;
  session->text = env("TEXT");
  session->has_language = std::getenv("TRANSCRIBE_FAKE_LANGUAGE") != nullptr;
  session->language = env("LANGUAGE");
  session->segments.clear();
  for (const auto& entry : split(env("SEGMENTS"), ';')) {
    auto colon = entry.find(':');
    auto dash = entry.find('-');
    if (colon == std::string::npos || dash == std::string::npos || dash > colon) continue;
    session->segments.push_back({std::atoll(entry.substr(0, dash).c_str()),
                                 std::atoll(entry.substr(dash + 1, colon - dash - 1).c_str()),
                                 entry.substr(colon + 1)});
  }
  return TRANSCRIBE_OK;
}

const char* transcribe_full_text(const transcribe_session* s) {
  return s && !s->text.empty() ? s->text.c_str() : nullptr;
}
const char* transcribe_raw_text(const transcribe_session* s) { return s ? s->text.c_str() : nullptr; }
const char* transcribe_detected_language(const transcribe_session* s) {
  return s && s->has_language ? s->language.c_str() : nullptr;
}
int32_t transcribe_returned_timestamp_kind(const transcribe_session*) { return 1; }
int32_t transcribe_n_segments(const transcribe_session* s) {
  return s ? static_cast<int32_t>(s->segments.size()) : 0;
}
int32_t transcribe_n_words(const transcribe_session*) { return 0; }
int32_t transcribe_n_tokens(const transcribe_session*) { return 0; }
int32_t transcribe_n_speaker_segments(const transcribe_session*) { return 0; }

void transcribe_segment_init(transcribe_segment* out) { zero_init(out); }
transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t i, transcribe_segment* out) {
  if (!s || !out || i < 0 || static_cast<size_t>(i) >= s->segments.size()) return TRANSCRIBE_ERR_NOT_AVAILABLE;
  out->start_ms = s->segments[i].start_ms;
  out->end_ms = s->segments[i].end_ms;
  out->text = s->segments[i].text.c_str();
  return TRANSCRIBE_OK;
}
void transcribe_word_init(transcribe_word* out) { zero_init(out); }
transcribe_status transcribe_get_word(const transcribe_session*, int32_t, transcribe_word*) {
  return TRANSCRIBE_ERR_NOT_AVAILABLE;
}
void transcribe_token_init(transcribe_token* out) { zero_init(out); }
transcribe_status transcribe_get_token(const transcribe_session*, int32_t, transcribe_token*) {
  return TRANSCRIBE_ERR_NOT_AVAILABLE;
}
void transcribe_speaker_segment_init(transcribe_speaker_segment* out) { zero_init(out); }
transcribe_status transcribe_get_speaker_segment(const transcribe_session*, int32_t, transcribe_speaker_segment*) {
  return TRANSCRIBE_ERR_NOT_AVAILABLE;
}
void transcribe_timings_init(transcribe_timings* out) { zero_init(out); }
transcribe_status transcribe_get_timings(const transcribe_session*, transcribe_timings*) {
  return TRANSCRIBE_ERR_NOT_AVAILABLE;
}

void transcribe_stream_params_init(transcribe_stream_params* params) { zero_init(params); }

transcribe_status transcribe_stream_begin(transcribe_session* s, const transcribe_run_params* run,
                                          const transcribe_stream_params* params) {
  if (!s || !run || !params) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  trace("stream_begin " + describe_run_params(run));
  if (auto status = env_status("BEGIN_STATUS")) return status;
  if (s->stream_open) return TRANSCRIBE_ERR_STREAM_STATE;
  s->stream_open = true;
  s->words = split(env("TEXT"), ' ');
  s->next_word = 0;
  s->committed.clear();
  s->tentative.clear();
  s->stream_text.clear();
  s->revision = 0;
  s->received_ms = 0;
  s->has_language = std::getenv("TRANSCRIBE_FAKE_LANGUAGE") != nullptr;
  s->language = env("LANGUAGE");
  return TRANSCRIBE_OK;
}

void transcribe_stream_update_init(transcribe_stream_update* update) { zero_init(update); }

// Each feed commits the next word of TEXT and shows the one after it as tentative.
transcribe_status transcribe_stream_feed(transcribe_session* s, const float* samples, int32_t n,
                                         transcribe_stream_update* out) {
  if (!s || !out || n < 0 || (n > 0 && !samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!s->stream_open) return TRANSCRIBE_ERR_STREAM_STATE;
  delay();
  if (auto status = env_status("FEED_STATUS")) return status;
  s->received_ms += n / 16;
  if (s->next_word < s->words.size()) {
    if (!s->committed.empty()) s->committed += " ";
    s->committed += s->words[s->next_word++];
    s->tentative = s->next_word < s->words.size() ? s->words[s->next_word] : "";
    ++s->revision;
    out->text_changed = 1;
    out->committed_changed = 1;
  }
  out->revision = s->revision;
  out->input_received_ms = s->received_ms;
  out->committed_audio_ms = s->received_ms;
  out->buffered_ms = 0;
  return TRANSCRIBE_OK;
}

void transcribe_stream_text_init(transcribe_stream_text* text) { zero_init(text); }

transcribe_status transcribe_stream_get_text(transcribe_session* s, transcribe_stream_text* out) {
  if (!s || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  out->committed = s->committed.c_str();
  out->tentative = s->tentative.c_str();
  out->text = s->stream_text.empty() ? s->committed.c_str() : s->stream_text.c_str();
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_stream_finalize(transcribe_session* s, transcribe_stream_update* out) {
  if (!s || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!s->stream_open) return TRANSCRIBE_ERR_STREAM_STATE;
  s->stream_open = false;
  delay();
  if (auto status = env_status("FINALIZE_STATUS")) return status;
  s->stream_text = env("TEXT");
  s->committed = s->stream_text;
  s->tentative.clear();
  out->revision = ++s->revision;
  out->text_changed = 1;
  out->committed_changed = 1;
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_stream_reset(transcribe_session* s) {
  if (!s) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  trace("stream_reset");
  s->stream_open = false;
  return TRANSCRIBE_OK;
}

const char* transcribe_status_string(transcribe_status status) {
  switch (status) {
    case TRANSCRIBE_OK: return "success";
    case 99: return nullptr;
    default: return "scripted failure";
  }
}

const char* transcribe_version(void) {
  static thread_local std::string version;
  version = env("VERSION", TRANSCRIBE_VERSION_STRING);
  return version.c_str();
}

int32_t transcribe_architecture_runs(const char* arch) {
  if (!arch) return 0;
  for (const auto& runs : split(env("RUNS"), ','))
    if (runs == arch) return 1;
  return 0;
}

}  // extern "C"
