/*
 * Turns float samples into a WAV file held in one string and, on request, into base64 of that
 * file. The string is sized up front and then filled through raw pointers by the little-endian
 * helpers, so the header offsets must end exactly at kWavHeaderBytes. A recording too long for the
 * size fields fails before anything is allocated, and the base64 step passes that error on.
 */
#include "api_transcription/upload_audio.hpp"

#include <cmath>
#include <cstring>

namespace murvelle::api_transcription {
namespace {

void put_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v & 0xFF);
  at[1] = static_cast<char>(v >> 8);
}

int16_t to_pcm16(float x) {
  // NaN fails both comparisons below, and converting it to an integer is undefined, so it is
  // caught first.
  if (std::isnan(x)) return 0;
  // 1.0 gives 32767 and -1.0 gives -32767; -32768 is reached only by input below -1.0.
  float scaled = x * 32767.0f;
  if (scaled < -32768.0f) scaled = -32768.0f;
  if (scaled > 32767.0f) scaled = 32767.0f;
  return static_cast<int16_t>(scaled);
}

}  // namespace

Result<std::string> samples_to_wav_bytes(std::span<const float> samples) {
  // The size fields are 32-bit: a recording past that cannot be described.
  if (samples.size() > (0xFFFFFFFFull - 36) / 2) return fail("recording too long for a WAV file");
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string out(kWavHeaderBytes + data_bytes, '\0');
  char* h = out.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out the tag and this field: 44 - 8 = 36, plus the samples.
  put_u32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);      // integer PCM
  put_u16(h + 22, 1);      // mono
  put_u32(h + 24, 16000);  // sample rate
  put_u32(h + 28, 32000);  // byte rate
  put_u16(h + 32, 2);      // block alignment
  put_u16(h + 34, 16);     // bits per sample
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
  char* p = h + kWavHeaderBytes;
  for (float x : samples) {
    put_u16(p, static_cast<uint16_t>(to_pcm16(x)));
    p += 2;
  }
  return out;
}

Result<std::string> samples_to_base64_wav(std::span<const float> samples) {
  auto wav = samples_to_wav_bytes(samples);
  if (!wav) return fail(wav.error());
  return utils::base64_encode(*wav);
}

}  // namespace murvelle::api_transcription
