#include "audio_toolkit/audio/file_reader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/wav.hpp"
#include "utils/shared_library.hpp"
#include "utils/bounded_file.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::audio_toolkit {

namespace {

// FFmpeg and its codecs (a hundred libraries) are opened at the first decode, so that starts
// that never decode a file do not map them.
#define MURVELLE_FFMPEG_FUNCTIONS(X) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_unref) \
  X(av_free) \
  X(av_freep) \
  X(av_get_packed_sample_fmt) \
  X(av_get_sample_fmt_name) \
  X(av_log_set_level) \
  X(av_malloc) \
  X(av_match_list) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_packet_unref) \
  X(av_probe_input_buffer2) \
  X(av_read_frame) \
  X(av_sample_fmt_is_planar) \
  X(av_strdup) \
  X(av_strerror) \
  X(avcodec_alloc_context3) \
  X(avcodec_find_decoder) \
  X(avcodec_free_context) \
  X(avcodec_get_name) \
  X(avcodec_open2) \
  X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame) \
  X(avcodec_send_packet) \
  X(avformat_alloc_context) \
  X(avformat_close_input) \
  X(avformat_find_stream_info) \
  X(avformat_open_input) \
  X(avio_alloc_context) \
  X(avio_context_free)

// Opened once per process; callers look at ffmpeg_error() before the first call.
const auto& ffmpeg() {
  static const auto loaded = [] {
    auto f = MURVELLE_LIBRARY_LOAD(MURVELLE_FFMPEG_FUNCTIONS,
                                   {"libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR),
                                    "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
                                    "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)},
                                   "FFmpeg");
    // FFmpeg would print probe and decode chatter on stderr; failures reach the caller instead.
    if (f.loaded()) f.av_log_set_level(AV_LOG_QUIET);
    return f;
  }();
  return loaded;
}

const std::string& ffmpeg_error() { return ffmpeg().error; }

}  // namespace

namespace {

constexpr const char* kFormatWhitelist = "wav,mp3,flac,mov,mp4,m4a,ogg,matroska,webm";
constexpr int kIoBufferSize = 64 * 1024;
// Probe scores at or below this come from the file name alone (a text file called .mp3);
// they do not identify a container.
constexpr int kMinProbeScore = AVPROBE_SCORE_EXTENSION / 2;

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ffmpeg().av_strerror(code, text, sizeof text);
  return text;
}

bool is_allowed_codec(AVCodecID id) {
  if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT) return true;  // PCM
  switch (id) {
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_ADPCM_IMA_WAV:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_VORBIS:
      return true;
    default:
      return false;
  }
}

// Reads the already opened file; FFmpeg never opens anything by name.
struct FileSource {
  utils::UniqueFd fd;

  static int read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<FileSource*>(opaque);
    while (true) {
      const ssize_t n = ::read(self->fd.get(), buf, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FileSource*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(self->fd.get(), &st) == 0 ? st.st_size : AVERROR(errno);
    }
    const off_t at = ::lseek(self->fd.get(), offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }
};

// A container that asks to open another resource (a playlist entry, a reference) is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (io) ffmpeg().av_freep(&io->buffer);
    ffmpeg().avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* ctx) const { ffmpeg().avformat_close_input(&ctx); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* ctx) const { ffmpeg().avcodec_free_context(&ctx); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { ffmpeg().av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { ffmpeg().av_frame_free(&f); }
};

template <class T>
float to_f32(T v);
template <>
float to_f32(uint8_t v) { return static_cast<float>(static_cast<int>(v) - 128) / 128.0f; }
template <>
float to_f32(int16_t v) { return static_cast<float>(v) / 32768.0f; }
template <>
float to_f32(int32_t v) { return static_cast<float>(v) / 2147483648.0f; }
template <>
float to_f32(int64_t v) { return static_cast<float>(v) / 9223372036854775808.0f; }
template <>
float to_f32(float v) { return v; }
template <>
float to_f32(double v) { return static_cast<float>(v); }

// What the decoder hands on is finite and within [-1, 1], made so here once for every path
// after it: a float file may hold NaN, infinities or any magnitude, and a NaN would spread
// through the resampler's filter.
float in_range(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f); }

// The resampler's filter rings a little past full scale where the input is clipped.
void keep_in_range(std::vector<float>& out, size_t from) {
  for (size_t i = from; i < out.size(); ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

// Appends the mean over channels of each sample frame.
template <class T>
void append_mono(const AVFrame& frame, int channels, bool planar, std::vector<float>& out) {
  const int n = frame.nb_samples;
  const float count = static_cast<float>(channels);
  for (int i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) {
      const T v = planar ? reinterpret_cast<const T*>(frame.extended_data[c])[i]
                         : reinterpret_cast<const T*>(frame.extended_data[0])[i * channels + c];
      sum += in_range(to_f32(v));
    }
    out.push_back(sum / count);
  }
}

Result<void> append_frame(const AVFrame& frame, int channels, std::vector<float>& out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = ffmpeg().av_sample_fmt_is_planar(format);
  switch (ffmpeg().av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: append_mono<uint8_t>(frame, channels, planar, out); return {};
    case AV_SAMPLE_FMT_S16: append_mono<int16_t>(frame, channels, planar, out); return {};
    case AV_SAMPLE_FMT_S32: append_mono<int32_t>(frame, channels, planar, out); return {};
    case AV_SAMPLE_FMT_S64: append_mono<int64_t>(frame, channels, planar, out); return {};
    case AV_SAMPLE_FMT_FLT: append_mono<float>(frame, channels, planar, out); return {};
    case AV_SAMPLE_FMT_DBL: append_mono<double>(frame, channels, planar, out); return {};
    default: {
      const char* name = ffmpeg().av_get_sample_fmt_name(format);
      return fail(fmt::format("unsupported decoded sample format {}", name ? name : "unknown"));
    }
  }
}

// Skipped silently: malformed data and read errors inside one packet.
bool is_skippable(int code) { return code == AVERROR_INVALIDDATA || code == AVERROR(EIO); }

constexpr const char* kNoSamples = "Audio file contains no decodable samples";
constexpr const char* kOutOfMemory = "Not enough memory for the audio";

std::string duration_text(double seconds) {
  if (seconds >= 3600) return fmt::format("{:.1f} h", seconds / 3600);
  if (seconds >= 60) return fmt::format("{:.1f} min", seconds / 60);
  return fmt::format("{:.2f} s", seconds);
}

std::string max_duration(size_t max_samples) {
  return duration_text(static_cast<double>(max_samples) / kTargetSampleRate);
}

// Resamples decoded audio as it arrives, so only the 16 kHz result is ever held, and checks
// the length it will reach before anything is added.
class Collector {
 public:
  explicit Collector(size_t max_samples) : max_samples_(max_samples) {}

  bool started() const { return rate_ != 0; }
  // Seconds of audio decoded so far, at the file's own rate.
  double decoded_seconds() const { return rate_ ? static_cast<double>(decoded_) / rate_ : 0.0; }
  // Whether fewer samples came than `seconds` at the file's rate hold.
  bool short_of(double seconds) const {
    return rate_ && static_cast<double>(decoded_) < std::floor(seconds * rate_ + 0.5);
  }

  void start(uint32_t rate, double stated_seconds) {
    rate_ = rate;
    auto resampler = FrameResampler::create(rate);
    if (!resampler) {
      rate_error_ = fmt::format("Failed to create resampler: {}", resampler.error());
      return;
    }
    resampler_.emplace(std::move(*resampler));
    const double expected = stated_seconds * kTargetSampleRate;
    if (expected > 0 && expected <= static_cast<double>(max_samples_))
      out_.reserve(static_cast<size_t>(expected) + 1024 + kSpareSamples);
  }

  Result<void> add(const std::vector<float>& mono) {
    const uint64_t total = decoded_ + mono.size();
    const double produced = static_cast<double>(total) * (double(kTargetSampleRate) / rate_);
    if (!resampler_) {
      // Too short to give one sample at 16 kHz, it ends as a file with nothing to decode.
      if (produced >= 1.0) return fail(rate_error_);
      decoded_ = total;
      return {};
    }
    // The whole length is not known yet, only that it passes the bound.
    if (produced > static_cast<double>(max_samples_))
      return fail(fmt::format("Audio file is too long: at most {} can be transcribed",
                              max_duration(max_samples_)));
    const size_t before = out_.size();
    if (auto r = resampler_->process(mono, out_); !r)
      return fail(fmt::format("Resampling error: {}", r.error()));
    keep_in_range(out_, before);
    decoded_ = total;
    return {};
  }

  Result<std::vector<float>> finish() {
    if (decoded_ == 0) return fail(kNoSamples);
    if (resampler_) {
      const size_t before = out_.size();
      if (auto r = resampler_->flush(out_); !r)
        return fail(fmt::format("Resampling error at tail: {}", r.error()));
      keep_in_range(out_, before);
    }
    if (out_.empty()) return fail(kNoSamples);
    return std::move(out_);
  }

 private:
  size_t max_samples_;
  uint32_t rate_ = 0;
  uint64_t decoded_ = 0;  // mono samples at the file's rate
  std::optional<FrameResampler> resampler_;
  std::string rate_error_;
  std::vector<float> out_;
};

Result<std::vector<float>> read_audio_file_unguarded(const std::string& path, size_t max_samples) {
  if (!ffmpeg_error().empty()) return fail(fmt::format("Unsupported audio format: {}", ffmpeg_error()));
  // A FIFO or a device would block the decoder or never end.
  auto fd = utils::open_regular_file(path);
  if (!fd) return fail(fmt::format("Cannot open '{}': {}", path, fd.error()));
  FileSource source{std::move(*fd)};

  auto* buffer = static_cast<unsigned char*>(ffmpeg().av_malloc(kIoBufferSize));
  if (!buffer) return fail("Unsupported audio format: out of memory");
  std::unique_ptr<AVIOContext, IoDeleter> io(ffmpeg().avio_alloc_context(
      buffer, kIoBufferSize, 0, &source, &FileSource::read, nullptr, &FileSource::seek));
  if (!io) {
    ffmpeg().av_free(buffer);
    return fail("Unsupported audio format: out of memory");
  }

  // The file name only hints the container; the contents decide.
  const AVInputFormat* input_format = nullptr;
  const int score = ffmpeg().av_probe_input_buffer2(io.get(), &input_format, path.c_str(), nullptr, 0, 0);
  if (score < 0) return fail(fmt::format("Unsupported audio format: {}", av_error_text(score)));
  if (!input_format || score <= kMinProbeScore)
    return fail("Unsupported audio format: no known container found");
  if (ffmpeg().av_match_list(input_format->name, kFormatWhitelist, ',') <= 0)
    return fail(fmt::format("Unsupported audio format: container '{}' is not accepted",
                            input_format->name));

  AVFormatContext* raw = ffmpeg().avformat_alloc_context();
  if (!raw) return fail("Unsupported audio format: out of memory");
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->format_whitelist = ffmpeg().av_strdup(kFormatWhitelist);
  raw->protocol_whitelist = ffmpeg().av_strdup("file");
  raw->io_open = &refuse_nested_open;
  if (const int rc = ffmpeg().avformat_open_input(&raw, path.c_str(), input_format, nullptr); rc < 0)
    return fail(fmt::format("Unsupported audio format: {}", av_error_text(rc)));  // raw freed
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);
  ffmpeg().avformat_find_stream_info(format.get(), nullptr);  // best effort; packets decide below

  const AVStream* stream = nullptr;
  for (unsigned i = 0; i < format->nb_streams && !stream; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && is_allowed_codec(par->codec_id))
      stream = format->streams[i];
  }
  if (!stream) return fail("No audio tracks found in file");
  const AVCodecParameters* par = stream->codecpar;
  const uint32_t stated_rate = par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : 44100;
  const int stated_channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;

  const AVCodec* codec = ffmpeg().avcodec_find_decoder(par->codec_id);
  if (!codec)
    return fail(fmt::format("Failed to create decoder: no decoder for codec {}",
                            ffmpeg().avcodec_get_name(par->codec_id)));
  std::unique_ptr<AVCodecContext, CodecDeleter> decoder(ffmpeg().avcodec_alloc_context3(codec));
  if (!decoder) return fail("Failed to create decoder: out of memory");
  if (int rc = ffmpeg().avcodec_parameters_to_context(decoder.get(), par); rc < 0)
    return fail(fmt::format("Failed to create decoder: {}", av_error_text(rc)));
  decoder->pkt_timebase = stream->time_base;
  if (int rc = ffmpeg().avcodec_open2(decoder.get(), codec, nullptr); rc < 0)
    return fail(fmt::format("Failed to create decoder: {}", av_error_text(rc)));

  std::unique_ptr<AVPacket, PacketDeleter> packet(ffmpeg().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(ffmpeg().av_frame_alloc());
  if (!packet || !frame) return fail("out of memory");

  // The decoded frames decide rate and channels; the container's statement is the fallback.
  double stated_seconds = 0;
  if (stream->duration > 0) stated_seconds = double(stream->duration) * av_q2d(stream->time_base);
  // A length the container states (not one guessed from the bit rate) is refused before any
  // decoding: a long file would otherwise be decoded up to the bound first.
  if (stated_seconds * kTargetSampleRate > static_cast<double>(max_samples) &&
      format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
    return fail(fmt::format("Audio file is too long: {}, at most {} can be transcribed", duration_text(stated_seconds),
                            max_duration(max_samples)));
  Collector collector(max_samples);
  std::vector<float> mono;
  auto receive_all = [&]() -> Result<bool> {  // true once the decoder is fully drained
    while (true) {
      const int rc = ffmpeg().avcodec_receive_frame(decoder.get(), frame.get());
      if (rc == AVERROR(EAGAIN)) return false;
      if (rc == AVERROR_EOF) return true;
      if (is_skippable(rc)) continue;
      if (rc < 0) return fail(av_error_text(rc));
      const int channels =
          frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : stated_channels;
      if (!collector.started())
        collector.start(frame->sample_rate > 0 ? static_cast<uint32_t>(frame->sample_rate) : stated_rate,
                        stated_seconds);
      mono.clear();
      auto appended = append_frame(*frame, channels, mono);
      ffmpeg().av_frame_unref(frame.get());
      if (!appended) return tl::unexpected(std::move(appended.error()));
      if (auto added = collector.add(mono); !added) return tl::unexpected(std::move(added.error()));
    }
  };

  while (true) {
    const int rc = ffmpeg().av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return fail(av_error_text(rc));
    if (packet->stream_index != stream->index) {
      ffmpeg().av_packet_unref(packet.get());
      continue;
    }
    const int sent = ffmpeg().avcodec_send_packet(decoder.get(), packet.get());
    ffmpeg().av_packet_unref(packet.get());
    if (sent < 0 && !is_skippable(sent)) return fail(av_error_text(sent));
    if (auto r = receive_all(); !r) return tl::unexpected(std::move(r.error()));
  }
  // Decoders hold back frames; drain them so the end of the file is not lost.
  if (ffmpeg().avcodec_send_packet(decoder.get(), nullptr) == 0) {
    if (auto r = receive_all(); !r) return tl::unexpected(std::move(r.error()));
  }

  auto samples = collector.finish();
  // A FLAC header states the exact length: fewer samples mean the file was cut, and a part of
  // the speech would pass for the whole.
  if (samples && par->codec_id == AV_CODEC_ID_FLAC && stated_seconds > 0 && collector.short_of(stated_seconds))
    return fail(fmt::format("Audio file is cut short: it ends after {} of the {} its header states",
                            duration_text(collector.decoded_seconds()), duration_text(stated_seconds)));
  return samples;
}

}  // namespace

Result<std::vector<float>> read_audio_file(const std::string& path, size_t max_samples) {
  try {
    return read_audio_file_unguarded(path, max_samples);
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory);
  }
}

Result<std::vector<float>> resample_to_16k(std::vector<float> samples, uint32_t sample_rate,
                                           size_t max_samples) {
  auto resampler = FrameResampler::create(sample_rate);
  if (!resampler) return fail(fmt::format("Failed to create resampler: {}", resampler.error()));
  const double expected = static_cast<double>(samples.size()) * (16000.0 / sample_rate);
  if (expected > static_cast<double>(max_samples))
    return fail(fmt::format("Audio is too long: {}, at most {} can be transcribed",
                            duration_text(expected / kTargetSampleRate), max_duration(max_samples)));
  std::vector<float> out;
  try {
    out.reserve(static_cast<size_t>(expected) + 1024);
    if (auto r = resampler->process(samples, out); !r)
      return fail(fmt::format("Resampling error: {}", r.error()));
    samples = {};
    if (auto r = resampler->flush(out); !r)
      return fail(fmt::format("Resampling error at tail: {}", r.error()));
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory);
  }
  return out;
}

}  // namespace murvelle::audio_toolkit
