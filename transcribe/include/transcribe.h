/* libtranscribe: speech recognition over GGML/GGUF models, C interface.
 *
 * Conventions:
 * - Every function that can fail returns a transcribe_status; 0 is success.
 * - Every record is caller-owned. Its _init function zeroes it and fills the defaults;
 *   the caller then sets the fields it needs and passes it to the call that uses it.
 * - Returned texts belong to the library and stay valid until the next call on the same
 *   object (or, for transcribe_status_string, the next call on the same thread).
 *   Callers copy them at once. A null text means "none".
 * - Samples are mono 32-bit floats at 16,000 Hz.
 * - Back ends are initialised once per process, before any device or model call.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TRANSCRIBE_API __attribute__((visibility("default")))
#else
#define TRANSCRIBE_API
#endif

#define TRANSCRIBE_VERSION_STRING "0.2.0"

typedef int32_t transcribe_status;

enum {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_INITIALIZED = 2,
  TRANSCRIBE_ERR_BACKEND = 3,
  TRANSCRIBE_ERR_IO = 4,
  TRANSCRIBE_ERR_INVALID_MODEL = 5,
  TRANSCRIBE_ERR_UNSUPPORTED = 6,
  TRANSCRIBE_ERR_STREAM_STATE = 7,
  TRANSCRIBE_ERR_NOT_AVAILABLE = 8,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 9,
  TRANSCRIBE_ERR_INTERNAL = 10
};

/* Log levels passed to the log hook. */
enum {
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5
};

/* Requested back end of a model load. */
enum {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
  TRANSCRIBE_BACKEND_CUDA = 5,
  TRANSCRIBE_BACKEND_ROCM = 6
};

enum {
  TRANSCRIBE_DEVICE_CPU = 0,
  TRANSCRIBE_DEVICE_GPU = 1,
  TRANSCRIBE_DEVICE_IGPU = 2,
  TRANSCRIBE_DEVICE_ACCEL = 3,
  TRANSCRIBE_DEVICE_OTHER = 4
};

/* Features asked with transcribe_model_supports. */
enum { TRANSCRIBE_FEATURE_INITIAL_PROMPT = 0 };

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
typedef struct transcribe_device transcribe_device; /* owned by the library for the process */

typedef void (*transcribe_log_fn)(int32_t level, const char* text, void* user);

typedef struct transcribe_device_info {
  uint32_t struct_size;
  int32_t type; /* TRANSCRIBE_DEVICE_* */
  const char* name;
  const char* description;
  const char* kind; /* "cpu", "gpu", "igpu", "accel" */
  const char* id;
  uint64_t memory_total;
  uint64_t memory_free;
} transcribe_device_info;

typedef struct transcribe_model_load_params {
  uint32_t struct_size;
  int32_t backend; /* TRANSCRIBE_BACKEND_* */
  const transcribe_device* device; /* null: automatic */
} transcribe_model_load_params;

typedef struct transcribe_capabilities {
  uint32_t struct_size;
  uint8_t supports_streaming;
  uint8_t supports_translate;
  uint8_t supports_language_detect;
  uint8_t reserved;
  const char* const* languages; /* valid while the model lives */
  int32_t n_languages;
} transcribe_capabilities;

typedef struct transcribe_session_params {
  uint32_t struct_size;
  int32_t n_threads; /* 0: the library's choice */
} transcribe_session_params;

/* 72 bytes; the offsets are part of the interface. */
typedef struct transcribe_run_params {
  uint32_t struct_size;           /* 0 */
  uint32_t reserved0;             /* 4 */
  uint32_t translate;             /* 8: translate into target_language */
  uint32_t n_best;                /* 12: decoding candidates, 1 = greedy */
  uint32_t token_timestamps;      /* 16 */
  uint32_t word_timestamps;       /* 20 */
  uint32_t diarize;               /* 24 */
  uint32_t reserved1;             /* 28 */
  const char* language;           /* 32: null = detect */
  const char* target_language;    /* 40: null = none */
  uint8_t detect_language_only;   /* 48 */
  uint8_t reserved2[7];           /* 49 */
  const void* extension;          /* 56: model-specific extension record or null */
  int32_t n_threads;              /* 64: -1 = the session's setting */
  uint32_t reserved3;             /* 68 */
} transcribe_run_params;

/* 80 bytes; initial_prompt at offset 16. */
typedef struct transcribe_whisper_run_ext {
  uint32_t struct_size;        /* 0 */
  uint32_t kind;               /* 4 */
  uint64_t reserved0;          /* 8 */
  const char* initial_prompt;  /* 16 */
  float temperature;           /* 24 */
  float no_speech_threshold;   /* 28 */
  uint8_t reserved1[48];       /* 32 */
} transcribe_whisper_run_ext;

typedef struct transcribe_sortformer_stream_ext {
  uint32_t struct_size;
  uint32_t kind;
  int32_t max_speakers;
  uint32_t reserved;
} transcribe_sortformer_stream_ext;

typedef struct transcribe_segment {
  uint32_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  const char* text;
  int32_t speaker;
} transcribe_segment;

typedef struct transcribe_word {
  uint32_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  const char* text;
  float probability;
} transcribe_word;

typedef struct transcribe_token {
  uint32_t struct_size;
  int32_t id;
  int64_t start_ms;
  int64_t end_ms;
  const char* text;
  float probability;
} transcribe_token;

typedef struct transcribe_speaker_segment {
  uint32_t struct_size;
  int32_t speaker;
  int64_t start_ms;
  int64_t end_ms;
} transcribe_speaker_segment;

typedef struct transcribe_timings {
  uint32_t struct_size;
  double load_ms;
  double encode_ms;
  double decode_ms;
  double total_ms;
} transcribe_timings;

typedef struct transcribe_stream_params {
  uint32_t struct_size;
  void (*on_update)(const struct transcribe_stream_params* params, void* user);
  void* user;
} transcribe_stream_params;

typedef struct transcribe_stream_update {
  uint32_t struct_size;
  uint32_t revision;
  int64_t input_received_ms;
  int64_t committed_audio_ms;
  uint64_t buffered_ms;
  uint8_t text_changed;
  uint8_t committed_changed;
} transcribe_stream_update;

typedef struct transcribe_stream_text {
  uint32_t struct_size;
  const char* committed;
  const char* tentative;
  const char* text; /* the whole text; final after transcribe_stream_finalize */
} transcribe_stream_text;

/* log */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_fn fn, void* user);

/* back ends */
TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void);
TRANSCRIBE_API transcribe_status transcribe_init_backends(const char* dir_utf8);

/* devices */
TRANSCRIBE_API int32_t transcribe_device_count(void);
TRANSCRIBE_API const transcribe_device* transcribe_device_get(int32_t index);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info* info);
TRANSCRIBE_API transcribe_status transcribe_device_get_info(const transcribe_device* device,
                                                            transcribe_device_info* out);
TRANSCRIBE_API const transcribe_device* transcribe_model_device(const transcribe_model* model);

/* models */
TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* params);
TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path_utf8,
                                                            const transcribe_model_load_params* params,
                                                            transcribe_model** out);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_backend(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_variant_string(const transcribe_model* model);
TRANSCRIBE_API int32_t transcribe_model_supports(const transcribe_model* model, int32_t feature);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* caps);
TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                                   transcribe_capabilities* out);

/* sessions */
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* params);
TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                         const transcribe_session_params* params,
                                                         transcribe_session** out);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);

/* runs */
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* params);
TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);
TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext);
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* samples,
                                                int32_t n_samples, const transcribe_run_params* params);
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_raw_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_returned_timestamp_kind(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(const transcribe_session* session);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* out);
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* session, int32_t index,
                                                        transcribe_segment* out);
TRANSCRIBE_API void transcribe_word_init(transcribe_word* out);
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* session, int32_t index,
                                                     transcribe_word* out);
TRANSCRIBE_API void transcribe_token_init(transcribe_token* out);
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* session, int32_t index,
                                                      transcribe_token* out);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment* out);
TRANSCRIBE_API transcribe_status transcribe_get_speaker_segment(const transcribe_session* session,
                                                                int32_t index,
                                                                transcribe_speaker_segment* out);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* out);
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* session,
                                                        transcribe_timings* out);

/* streams: one open stream per session */
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* params);
TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session* session,
                                                         const transcribe_run_params* run,
                                                         const transcribe_stream_params* params);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* update);
TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples,
                                                        int32_t n_samples, transcribe_stream_update* out);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text* text);
TRANSCRIBE_API transcribe_status transcribe_stream_get_text(transcribe_session* session,
                                                            transcribe_stream_text* out);
TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session* session,
                                                            transcribe_stream_update* out);
/* Closes the stream; harmless when none is open. */
TRANSCRIBE_API transcribe_status transcribe_stream_reset(transcribe_session* session);

/* status */
/* The text of a status. After a failed call, the calling thread gets that call's detailed
 * message for the same status. */
TRANSCRIBE_API const char* transcribe_status_string(transcribe_status status);
TRANSCRIBE_API const char* transcribe_version(void);

/* capabilities */
/* 1 when this library can run models of the architecture (a GGUF general.architecture,
 * "whisper" for GGML files), else 0. Loading a model may succeed where running it cannot. */
TRANSCRIBE_API int32_t transcribe_architecture_runs(const char* arch);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
