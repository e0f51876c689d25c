/*
 * Assembles a GGUF header and its key/value pairs in one growing byte vector, so the order of
 * calls is the order of bytes in the file. The constructor lays down magic, version, tensor count
 * and pair count; the pair methods append behind them while key() patches the pair count in place.
 * Nothing is validated, so a declared type, length or count may disagree with the bytes that
 * follow it.
 */
#pragma once
// Builds GGUF files byte by byte, including malformed ones, for reader tests.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace murvelle::test {

class GgufWriter {
 public:
  enum Type : uint32_t {
    kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
    kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
  };

  explicit GgufWriter(uint32_t version = 3, std::string_view magic = "GGUF") {
    bytes_.insert(bytes_.end(), magic.begin(), magic.end());
    put<uint32_t>(version);
    put<uint64_t>(0);  // tensor count
    // Remembers where the pair count starts, so that it can be patched later. With the default
    // magic this is 4 + 4 + 8 = 16; a magic of another length shifts it.
    count_at_ = bytes_.size();
    put<uint64_t>(0);
  }

  template <class T>
  GgufWriter& put(T value) {
    // The field width comes from T and the byte order from the host, which is why callers spell
    // out T instead of letting it be deduced.
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
    return *this;
  }
  GgufWriter& raw_string(std::string_view text) {
    put<uint64_t>(text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // Starts a pair: the key and the type code; the caller appends the value.
  GgufWriter& key(std::string_view name, uint32_t type) {
    // Counts on from the last set_count() value, so an override has to follow the last pair: after
    // set_count(9), another key() declares 10.
    set_count(declared_count_ + 1);
    raw_string(name);
    return put<uint32_t>(type);
  }
  GgufWriter& string(std::string_view name, std::string_view value) {
    return key(name, kString).raw_string(value);
  }
  GgufWriter& flag(std::string_view name, bool value) {
    return key(name, kBool).put<uint8_t>(value ? 1 : 0);
  }
  GgufWriter& strings(std::string_view name, const std::vector<std::string>& values) {
    key(name, kArray).put<uint32_t>(kString).put<uint64_t>(values.size());
    for (const auto& value : values) raw_string(value);
    return *this;
  }
  // Writes no elements, so count can promise more than the caller appends.
  GgufWriter& array_header(std::string_view name, uint32_t element_type, uint64_t count) {
    return key(name, kArray).put<uint32_t>(element_type).put<uint64_t>(count);
  }
  GgufWriter& padding(size_t count, uint8_t byte = 0) {
    bytes_.insert(bytes_.end(), count, byte);
    return *this;
  }
  // Overrides the declared key/value count (for hostile headers).
  GgufWriter& set_count(uint64_t count) {
    declared_count_ = count;
    std::memcpy(bytes_.data() + count_at_, &count, sizeof count);
    return *this;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

  void write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t count_at_ = 0;
  uint64_t declared_count_ = 0;
};

}  // namespace murvelle::test
