/*
 * Reads a few descriptive key-value pairs from the head of a GGUF model file, without loading its
 * tensors. read_gguf_metadata loads a prefix of the file, parse walks it with a Cursor, and
 * build_record turns the collected values into a GgufMetadata. If the prefix ends too early, the
 * Cursor reports how many bytes it needed, and the file is read again from the start with a larger
 * prefix, up to 16 MiB. A file that cannot be read or parsed yields a default-constructed record,
 * not an error.
 */
#include "catalog/gguf.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include <tl/expected.hpp>

#include "utils/text.hpp"

namespace murvelle::catalog {
namespace {

constexpr size_t kInitialPrefix = 65'536;
constexpr size_t kMaxPrefix = 16'777'216;
constexpr uint64_t kMaxKvCount = 1'000'000;
constexpr uint64_t kMaxStringLength = 67'108'864;
// Bounds the element count of arrays that are skipped. Arrays that are kept fall under the much
// lower limit on the next line, since each element becomes a GgufValue in memory.
constexpr uint64_t kMaxArrayLength = 16'777'216;
constexpr uint64_t kMaxStoredArrayLength = 4'096;
constexpr size_t kStoredArrayReserve = 1'024;
// parse stops once it holds this many values, so it must match the number of names in kWantedKeys.
constexpr size_t kWantedKeyCount = 7;

// Matched exactly, including case; a model whose architecture is not listed is marked unsupported.
constexpr std::array<std::string_view, 21> kSupportedArchitectures = {
    "moss",          "cohere",           "canary",        "gigaam",
    "medasr",        "whisper",          "voxtral",       "granite",
    "parakeet",      "qwen3_asr",        "moonshine",     "cohere_asr",
    "sensevoice",    "sortformer",       "canary_qwen",   "granite_nar",
    "funasr_nano",   "granite_speech",   "voxtral_realtime",
    "granite_speech_nar", "moonshine_streaming"};

constexpr std::array<std::string_view, kWantedKeyCount> kWantedKeys = {
    "general.architecture",     "general.name",
    "stt.variant",              "general.languages",
    "stt.capability.streaming", "stt.capability.translate",
    "stt.capability.lang_detect"};

// Type codes as stored in the file, so the numbers must not change. skip_value also relies on kF64
// being the highest.
enum Type : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Declared ahead because an array value is a vector of these same values.
struct GgufValue;
using GgufArray = std::vector<GgufValue>;
struct GgufValue {
  std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool, std::string,
               GgufArray, uint64_t, int64_t, double>
      value;
};

// Why a parse stopped early. Truncation carries the prefix size the parse needs.
struct ParseError {
  enum Kind { kInvalid, kTruncated } kind = kInvalid;
  // Counted from the start of the file, not from the cursor; meaningful only for kTruncated.
  uint64_t needed = 0;
};

template <class T>
using Parsed = tl::expected<T, ParseError>;

tl::unexpected<ParseError> invalid() { return tl::unexpected(ParseError{ParseError::kInvalid, 0}); }
tl::unexpected<ParseError> truncated(uint64_t needed) {
  return tl::unexpected(ParseError{ParseError::kTruncated, needed});
}

// Zero means the type has no fixed width: strings, arrays and unknown codes.
size_t fixed_size(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// Forward-only reader over a buffer it does not own, which must outlive it. Every method gets its
// bytes through take(), so the bounds check lives in one place.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint64_t offset() const { return offset_; }

  // Every advance is bounded by the buffer; a read past it reports the end it needed.
  Parsed<const uint8_t*> take(uint64_t count) {
    // Tested before the addition, which could otherwise wrap around and pass the size check.
    if (count > UINT64_MAX - offset_) return invalid();  // length overflow
    uint64_t end = offset_ + count;
    // At offset 65,530 of a 65,536-byte buffer, taking 10 bytes reports 65,540 as needed. The
    // offset does not move on failure.
    if (end > size_) return truncated(end);
    const uint8_t* at = data_ + offset_;
    offset_ = end;
    return at;
  }

  template <class T>
  Parsed<T> read() {
    auto bytes = take(sizeof(T));
    if (!bytes) return tl::unexpected(bytes.error());
    T value;
    // Copied rather than cast, because values follow strings of any length and may be unaligned.
    std::memcpy(&value, *bytes, sizeof(T));  // the format and every host here are little-endian
    return value;
  }

  Parsed<uint64_t> string_length() {
    auto length = read<uint64_t>();
    if (!length) return length;
    // Checked before any bytes are taken, so an absurd length ends the parse instead of asking for
    // a larger prefix.
    if (*length > kMaxStringLength) return invalid();
    return length;
  }

  Parsed<std::string> read_string() {
    auto length = string_length();
    if (!length) return tl::unexpected(length.error());
    auto bytes = take(*length);
    if (!bytes) return tl::unexpected(bytes.error());
    return utils::repair_utf8(
        std::string_view(reinterpret_cast<const char*>(*bytes), static_cast<size_t>(*length)));
  }

  // Moves past a value without storing it, yet applies the format checks needed to find where it
  // ends.
  Parsed<void> skip_value(uint32_t type) {
    if (size_t size = fixed_size(type)) {
      auto bytes = take(size);
      if (!bytes) return tl::unexpected(bytes.error());
      return {};
    }
    if (type == kString) {
      auto length = string_length();
      if (!length) return tl::unexpected(length.error());
      auto bytes = take(*length);
      if (!bytes) return tl::unexpected(bytes.error());
      return {};
    }
    if (type != kArray) return invalid();
    auto element_type = read<uint32_t>();
    if (!element_type) return tl::unexpected(element_type.error());
    if (*element_type == kArray) return invalid();
    auto count = read<uint64_t>();
    if (!count) return tl::unexpected(count.error());
    // After this check the only element type without a fixed width is kString, which the loop at
    // the end depends on.
    if (*count > kMaxArrayLength || *element_type > kF64) return invalid();
    if (size_t size = fixed_size(*element_type)) {
      // The largest product is 16,777,216 * 8 = 134,217,728.
      auto bytes = take(*count * size);  // count is bounded, so the product cannot wrap
      if (!bytes) return tl::unexpected(bytes.error());
      return {};
    }
    // Strings vary in length, so each length has to be read to find the next element.
    for (uint64_t i = 0; i < *count; ++i) {
      if (auto skipped = skip_value(kString); !skipped) return skipped;
    }
    return {};
  }

  // Decodes one value of the given type. It recurses for array elements, but only one level deep,
  // because arrays of arrays are refused.
  Parsed<GgufValue> read_value(uint32_t type) {
    switch (type) {
      case kU8: return number<uint8_t>();
      case kI8: return number<int8_t>();
      case kU16: return number<uint16_t>();
      case kI16: return number<int16_t>();
      case kU32: return number<uint32_t>();
      case kI32: return number<int32_t>();
      case kF32: return number<float>();
      case kU64: return number<uint64_t>();
      case kI64: return number<int64_t>();
      case kF64: return number<double>();
      case kBool: {
        auto byte = read<uint8_t>();
        if (!byte) return tl::unexpected(byte.error());
        // Any non-zero byte counts as true.
        return GgufValue{*byte != 0};
      }
      case kString: {
        auto text = read_string();
        if (!text) return tl::unexpected(text.error());
        return GgufValue{std::move(*text)};
      }
      case kArray: {
        auto element_type = read<uint32_t>();
        if (!element_type) return tl::unexpected(element_type.error());
        if (*element_type == kArray) return invalid();
        auto count = read<uint64_t>();
        if (!count) return tl::unexpected(count.error());
        // One oversized array under a wanted key fails the whole parse, not just that key.
        if (*count > kMaxArrayLength || *count > kMaxStoredArrayLength) return invalid();
        GgufArray elements;
        // Caps what is reserved on the strength of a count read from the file; longer arrays grow
        // as elements really arrive.
        elements.reserve(std::min<size_t>(static_cast<size_t>(*count), kStoredArrayReserve));
        for (uint64_t i = 0; i < *count; ++i) {
          auto element = read_value(*element_type);
          if (!element) return element;
          elements.push_back(std::move(*element));
        }
        return GgufValue{std::move(elements)};
      }
      default: return invalid();
    }
  }

 private:
  template <class T>
  Parsed<GgufValue> number() {
    auto value = read<T>();
    if (!value) return tl::unexpected(value.error());
    return GgufValue{*value};
  }

  const uint8_t* data_;
  size_t size_;
  uint64_t offset_ = 0;
};

using ValueMap = std::map<std::string, GgufValue, std::less<>>;

// Collects the wanted keys. The header is 24 bytes: magic at 0, version at 4, tensor count at 8,
// pair count at 16.
Parsed<ValueMap> parse(const uint8_t* data, size_t size) {
  if (size < 4) return truncated(4);
  if (std::memcmp(data, "GGUF", 4) != 0) return invalid();
  Cursor cursor(data, size);
  (void)cursor.take(4);
  // This and the size checks below must come before the reads they cover, because those results
  // are dereferenced without testing for an error.
  if (size < 8) return truncated(8);
  uint32_t version = *cursor.read<uint32_t>();
  if (version != 2 && version != 3) return invalid();
  if (size < 16) return truncated(16);
  (void)cursor.read<uint64_t>();  // tensor count
  if (size < 24) return truncated(24);
  uint64_t kv_count = *cursor.read<uint64_t>();
  if (kv_count > kMaxKvCount) return invalid();

  ValueMap values;
  // Ends early once all wanted keys are found; if one is absent, every pair is walked.
  for (uint64_t i = 0; i < kv_count && values.size() < kWantedKeyCount; ++i) {
    auto key = cursor.read_string();
    if (!key) return tl::unexpected(key.error());
    auto type = cursor.read<uint32_t>();
    if (!type) return tl::unexpected(type.error());
    bool wanted = std::find(kWantedKeys.begin(), kWantedKeys.end(), *key) != kWantedKeys.end();
    if (wanted) {
      auto value = cursor.read_value(*type);
      if (!value) return tl::unexpected(value.error());
      // A repeated key replaces the earlier value and does not add to the size that ends the loop.
      values.insert_or_assign(std::move(*key), std::move(*value));
    } else if (auto skipped = cursor.skip_value(*type); !skipped) {
      return tl::unexpected(skipped.error());
    }
  }
  return values;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads up to `limit` bytes from the start of the file; nullopt on an open or read error.
std::optional<std::vector<uint8_t>> read_prefix(const std::filesystem::path& path, size_t limit) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::vector<uint8_t> buffer(limit);
  size_t filled = 0;
  // fread may return less than asked, so reading goes on until the buffer is full or the file
  // ends.
  while (filled < limit) {
    size_t got = std::fread(buffer.data() + filled, 1, limit - filled, file.get());
    filled += got;
    if (got > 0) continue;
    if (std::feof(file.get())) break;
    // A read interrupted by a signal is retried, once the stream's error flag is cleared.
    if (std::ferror(file.get()) && errno == EINTR) {
      std::clearerr(file.get());
      continue;
    }
    return std::nullopt;
  }
  // A result shorter than limit tells read_gguf_metadata that the file has ended.
  buffer.resize(filled);
  return buffer;
}

// Null when the key is absent or holds another type; the pointer refers into the map.
const std::string* as_string(const ValueMap& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return nullptr;
  return std::get_if<std::string>(&it->second.value);
}

// Accepts a bool or an 8-bit or 32-bit integer, where non-zero means true. An absent key or any
// other type gives no value, which stays distinct from false.
std::optional<bool> as_flag(const ValueMap& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<bool> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t> ||
                             std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>) {
          return v != 0;
        } else {
          return std::nullopt;
        }
      },
      it->second.value);
}

// A value of an unexpected type is treated as if its key were absent.
GgufMetadata build_record(const ValueMap& values) {
  GgufMetadata record;
  if (const auto* name = as_string(values, "general.name")) record.name = *name;
  if (const auto* arch = as_string(values, "general.architecture")) record.architecture = *arch;
  if (const auto* variant = as_string(values, "stt.variant")) record.variant = *variant;
  if (auto it = values.find(std::string_view("general.languages")); it != values.end()) {
    if (const auto* array = std::get_if<GgufArray>(&it->second.value)) {
      std::vector<std::string> languages;
      bool all_strings = true;
      for (const auto& element : *array) {
        const auto* text = std::get_if<std::string>(&element.value);
        if (!text) {
          all_strings = false;
          break;
        }
        languages.push_back(*text);
      }
      // The list is taken whole or not at all: one element that is not a string discards the rest
      // too.
      if (all_strings) record.languages = std::move(languages);
    }
  }
  record.streaming = as_flag(values, "stt.capability.streaming");
  record.translate = as_flag(values, "stt.capability.translate");
  record.lang_detect = as_flag(values, "stt.capability.lang_detect");
  // A missing architecture also counts as unsupported.
  record.unsupported = !(record.architecture && is_supported_architecture(*record.architecture));
  return record;
}

}  // namespace

bool is_supported_architecture(std::string_view architecture) {
  return std::find(kSupportedArchitectures.begin(), kSupportedArchitectures.end(), architecture) !=
         kSupportedArchitectures.end();
}

// Retries with growing prefixes until parse succeeds, finds invalid data, or more bytes cannot be
// had.
GgufMetadata read_gguf_metadata(const std::filesystem::path& path) {
  size_t prefix = kInitialPrefix;
  for (;;) {
    auto buffer = read_prefix(path, prefix);
    if (!buffer) return {};
    auto values = parse(buffer->data(), buffer->size());
    if (values) return build_record(*values);
    if (values.error().kind != ParseError::kTruncated) return {};
    // A short read means the whole file is already here: a larger prefix cannot help.
    if (buffer->size() < prefix) return {};
    // At least doubles, to limit the number of rereads. From 65,536 bytes, a need of 70,000 gives
    // 131,072, and a need of 300,000 gives 300,000.
    uint64_t next = std::max<uint64_t>(2 * static_cast<uint64_t>(prefix), values.error().needed);
    next = std::min<uint64_t>(next, kMaxPrefix);
    // Reached when the prefix is already at the cap; without it the loop would repeat the same
    // read forever.
    if (next <= prefix) return {};
    prefix = static_cast<size_t>(next);
  }
}

}  // namespace murvelle::catalog
