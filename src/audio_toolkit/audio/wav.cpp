/*
 * Writes and reads WAV recordings through libsndfile, reporting failures as Result values. Writing
 * converts floats to 16-bit samples block by block and counts as done only once the close has
 * succeeded. Reading opens and identifies the file, walks its chunks to reject data cut off
 * mid-frame, checks the length limit and reserves memory, all before the first sample is decoded.
 * Float files are then read in one call, integer files in blocks.
 */
#include "audio_toolkit/audio/wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "utils/bounded_file.hpp"

namespace murvelle::audio_toolkit {

namespace {

constexpr const char* kUtilsTarget = "murvelle_lib::audio_toolkit::audio::utils";
constexpr size_t kBlock = 4096;  // 8 KiB of 16-bit samples per write or read

// Closes the handle on every early return. write_wav_file releases it instead, because a deleter
// cannot report a failed close.
struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Puts a backslash before quotes and backslashes, so a"b is logged as "a\"b".
std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  for (char ch : path) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Result<std::pair<SndfilePtr, SF_INFO>> open_wav(const std::filesystem::path& path) {
  // Anything but a regular file (a FIFO would block the reader) is refused before reading.
  auto fd = utils::open_regular_file(path);
  if (!fd) return fail(fd.error());
  // The format is left at zero so that libsndfile detects the container itself; that is why the
  // type is checked after opening.
  SF_INFO info{};
  SndfilePtr file(sf_open_fd(fd->get(), SFM_READ, &info, SF_TRUE));
  if (!file) return fail(sf_strerror(nullptr));
  fd->release();  // the reader closes it now
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) return fail("not a WAV file");
  return std::pair<SndfilePtr, SF_INFO>(std::move(file), info);
}

// Reserves kSpareSamples beyond n and turns an allocation failure into an error result. Filling up
// to n samples afterwards does not reallocate, so the spare room survives.
Result<void> reserve_or_fail(std::vector<float>& v, size_t n) {
  try {
    v.reserve(n + kSpareSamples);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for the samples");
  }
  return {};
}

// A short count can come without an error code, for instance when the data simply runs out; it
// then gets its own text instead of libsndfile's "no error" message.
Result<void> check_read(SNDFILE* file, sf_count_t got, size_t total) {
  if (got >= 0 && static_cast<size_t>(got) == total) return {};
  const int code = sf_error(file);
  return fail(code != SF_ERR_NO_ERROR ? std::string(sf_strerror(file))
                                      : std::string("unexpected end of file"));
}

// Zero means the encoding has no fixed width listed here, which check_data_whole takes as nothing
// to check.
int bytes_per_sample(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 0;
  }
}

// The reader shortens data that ends inside a sample to the whole samples before it; such a
// recording must fail instead. Data that ends on a sample boundary before the length the
// header states (what a writer that never finished its header leaves) reads as it is.
Result<void> check_data_whole(const std::filesystem::path& path, const SF_INFO& info) {
  // The channel test also keeps the block size used as a divisor below from being zero.
  const int width = bytes_per_sample(info.format);
  if (width == 0 || info.channels <= 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(path, ec);
  if (!in || ec) return {};  // the reader has opened it; let it report what it finds
  char riff[12];
  if (!in.read(riff, sizeof riff)) return {};
  // RIFX files store their sizes with the high byte first, RIFF files with the low byte first;
  // number() picks the byte order from this flag.
  const bool big_endian = std::string_view(riff, 4) == "RIFX";
  const auto number = [big_endian](const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<uint32_t>(static_cast<unsigned char>(p[big_endian ? i : 3 - i]));
      v = v << 8 | byte;
    }
    return v;
  };
  // Absolute offset of the next unread byte. It is 64 bits wide so that adding a 32-bit chunk size
  // cannot wrap.
  uint64_t at = sizeof riff;
  for (char chunk[8]; in.read(chunk, sizeof chunk);) {
    at += sizeof chunk;
    const uint64_t size = number(chunk + 4);
    if (std::string_view(chunk, 4) != "data") {
      // Chunks are padded to an even length: a size of 5 moves on by 6. An offset past the end
      // makes the next read fail, which ends the loop.
      at += size + (size & 1);
      in.seekg(static_cast<std::streamoff>(at));
      continue;
    }
    const uint64_t present = file_size > at ? file_size - at : 0;
    // The unit is one sample for every channel. For 16-bit stereo it is 4 bytes, so 1000 bytes
    // present pass and 1002 fail, even if the header states more.
    const uint64_t block = static_cast<uint64_t>(width) * static_cast<uint64_t>(info.channels);
    if (std::min(size, present) % block != 0) return fail("the data ends inside a sample");
    return {};
  }
  return {};
}

}  // namespace

int16_t wav_sample_from_f32(float s) {
  // NaN has to be caught first: clamp lets it through, and converting it to an integer is
  // undefined. Otherwise 0.5 gives 16383, -1.0 gives -32767 and -1.5 is held at -32768.
  if (std::isnan(s)) return 0;
  const float scaled = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

Result<void> write_wav_file(std::string path, std::vector<float> samples) {
  // At the limit the RIFF size is 36 + 2 × 2147483629 = 4294967294; one more sample would need
  // 4294967296, beyond 32 bits. The test precedes sf_open, which would truncate an existing file.
  if (samples.size() > kMaxWavSamples)
    return fail(fmt::format("recording of {} samples is too long for a WAV file (at most {})",
                            samples.size(), kMaxWavSamples));
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SndfilePtr file(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file) return fail(sf_strerror(nullptr));
  // No PEAK or other chunk: the header stays the plain 44 bytes.
  sf_command(file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);

  std::array<short, kBlock> block;
  // 10000 samples go out as 4096, 4096 and 1808. An empty list skips the loop and leaves a file
  // with only a header.
  for (size_t at = 0; at < samples.size(); at += kBlock) {
    const size_t count = std::min(kBlock, samples.size() - at);
    for (size_t i = 0; i < count; ++i) block[i] = wav_sample_from_f32(samples[at + i]);
    if (sf_write_short(file.get(), block.data(), static_cast<sf_count_t>(count)) !=
        static_cast<sf_count_t>(count))
      return fail(sf_strerror(file.get()));
  }
  // Released first so that the deleter does not close it a second time. Closing can still write
  // out pending data and the header, so its result decides success.
  const int closed = sf_close(file.release());
  if (closed != 0) return fail(sf_error_number(closed));
  logging::debug(kUtilsTarget, "Saved WAV file: {}", quoted_path(path));
  return {};
}

// Compares counts from the opened header without decoding samples. Frames are multiplied by
// channels, so 100 stereo frames count as 200. Unlike open_wav, it does not accept the WAVEX type.
Result<void> verify_wav_file(const std::string& path, size_t expected) {
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return fail(sf_strerror(nullptr));
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV)
    return fail("File is not a WAV file");
  const auto count = static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels);
  if (count != expected)
    return fail(fmt::format("WAV sample count mismatch: expected {}, got {}", expected, count));
  return {};
}

Result<WavFormat> probe_wav(const std::filesystem::path& path) {
  auto opened = open_wav(path);
  if (!opened) return fail(opened.error());
  const SF_INFO& info = opened->second;
  WavFormat f;
  f.sample_rate = info.samplerate;
  f.channels = info.channels;
  // 32-bit integer and 32-bit float files give the same bits value; is_float tells them apart.
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8: f.bits = 8; break;
    case SF_FORMAT_PCM_16: f.bits = 16; break;
    case SF_FORMAT_PCM_24: f.bits = 24; break;
    case SF_FORMAT_PCM_32: f.bits = 32; break;
    case SF_FORMAT_FLOAT: f.bits = 32; f.is_float = true; break;
    case SF_FORMAT_DOUBLE: f.bits = 64; f.is_float = true; break;
    default: return fail("unsupported WAV sample encoding");
  }
  return f;
}

Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path, size_t max_samples) {
  auto opened = open_wav(path);
  if (!opened) return fail(opened.error());
  auto& [file, info] = *opened;
  if (info.frames < 0 || info.channels <= 0) return fail("invalid WAV header");
  if (auto whole = check_data_whole(path, info); !whole) return fail(whole.error());
  // Dividing the limit instead of multiplying the frames avoids overflow on a huge header value:
  // the default 230400000 allows 115200000 stereo frames. The product below then stays within
  // max_samples.
  if (static_cast<uint64_t>(info.frames) > max_samples / static_cast<uint64_t>(info.channels))
    return fail(fmt::format("audio is too long: {} samples, at most {} can be transcribed",
                            static_cast<uint64_t>(info.frames) * static_cast<uint64_t>(info.channels),
                            max_samples));
  const auto total = static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels);
  const int sub = info.format & SF_FORMAT_SUBMASK;
  std::vector<float> samples;
  if (auto r = reserve_or_fail(samples, total); !r) return fail(r.error());
  if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
    samples.resize(total);
    // With normalization off, values beyond ±1 come through unscaled. Doubles are narrowed to
    // float by the read.
    sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    if (auto r = check_read(file.get(), sf_read_float(file.get(), samples.data(), static_cast<sf_count_t>(total)), total); !r)
      return fail(r.error());
    return samples;
  }
  // Integer PCM through 16 bits, so that 8-bit and wider data share the 32767 scale, a block
  // at a time: a whole 16-bit copy of a long file would cost half its floats again.
  std::array<short, kBlock> block;
  for (size_t at = 0; at < total; at += kBlock) {
    const size_t count = std::min(kBlock, total - at);
    if (auto r = check_read(file.get(), sf_read_short(file.get(), block.data(), static_cast<sf_count_t>(count)), count); !r)
      return fail(r.error());
    // Stays inside the reserved capacity. 32767 becomes 1.0 and -32768 slightly less than -1.0; an
    // unsigned 8-bit 192 arrives as 16384 and becomes about 0.5.
    std::transform(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(count), std::back_inserter(samples),
                   [](short s) { return static_cast<float>(s) / 32767.0f; });
  }
  return samples;
}

}  // namespace murvelle::audio_toolkit
