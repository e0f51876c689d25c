/*
 * Locates and reads fixture files below a directory that the build must supply as
 * MURVELLE_ENGINE_FIXTURES, and generates a test tone. The readers load a file whole and throw if
 * it cannot be opened, which fails the running test. Numbers are copied in the machine's own byte
 * order, so the WAV reader expects a little-endian host.
 */
#pragma once
// Fixture access for the engine tests.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace murvelle::testing {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(MURVELLE_ENGINE_FIXTURES) / name;
}

inline std::vector<char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<double> read_f64(const std::string& name) {
  auto bytes = read_bytes(fixture(name));
  // The division rounds down, so trailing bytes short of a full double are ignored.
  std::vector<double> out(bytes.size() / sizeof(double));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

// Mono 16-bit PCM WAV as floats in [-1, 1).
inline std::vector<float> read_wav(const std::string& name) {
  auto b = read_bytes(fixture(name));
  auto u32 = [&](size_t i) {
    uint32_t v;
    std::memcpy(&v, b.data() + i, 4);
    return v;
  };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
    throw std::runtime_error("not a WAV file: " + name);
  for (size_t i = 12; i + 8 <= b.size();) {
    uint32_t size = u32(i + 4);
    if (!std::memcmp(b.data() + i, "data", 4)) {
      // A declared size larger than the file is cut to the bytes present, so the copy below stays
      // inside the buffer.
      size = std::min<uint32_t>(size, static_cast<uint32_t>(b.size() - i - 8));
      std::vector<float> out(size / 2);
      for (size_t k = 0; k < out.size(); ++k) {
        int16_t s;
        std::memcpy(&s, b.data() + i + 8 + 2 * k, 2);
        out[k] = static_cast<float>(s) / 32768.0f;
      }
      return out;
    }
    // Skips the 8-byte header and the content; RIFF pads odd-sized chunks with one byte.
    i += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data chunk in " + name);
}

// A plain sine of `n` samples, for runs whose content the scripted models ignore.
inline std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return s;
}

}  // namespace murvelle::testing
