#pragma once
// Readers of the plain value kinds of the settings object and the texts of their
// errors. A reader never substitutes a default: it returns the value or one message
// that describes the value found and what was expected (no key, no position).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.hpp"

namespace murvelle::settings {

using Json = nlohmann::json;

// The longest text any setting may hold, in bytes: real prompts and names are a few
// kilobytes; every page load hands the whole record over, so a huge one makes the window
// stall. Longer texts are refused when read and when saved.
inline constexpr size_t kMaxSettingTextBytes = size_t{256} << 10;

// The first text (a value or a member name) longer than kMaxSettingTextBytes in a
// serialized record, reported as "The setting `field` is too long: N bytes, at most M".
Result<void> check_setting_texts(const Json& record);

// How an error names the value it found: "null", "boolean `true`", "integer `-1`",
// "floating point `2.0`", "string \"yes\"", "sequence", "map".
std::string describe_value(const Json& value);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

// Shortest text that reads back to the same value at its width; an integral value
// keeps ".0" (1.0, 0.18, 1e+16).
std::string format_float(double value);
std::string format_float(float value);

// The text in double quotes with quotes, backslashes and control characters escaped
// (\" \\ \n \t \r, others as \u{hex}); everything else unchanged.
std::string quote_debug(std::string_view text);

// Diagnostic layout of a record: plain "Name { a: 1, b: 2 }" (", .." before the brace when
// fields are left out) or the alternate multi-line form, one field a line.
using DebugFields = std::vector<std::pair<std::string_view, std::string>>;
std::string debug_record(std::string_view name, const DebugFields& fields, bool fields_left_out,
                         bool alternate);
std::string debug_list(const std::vector<std::string>& items, bool alternate);

Result<bool> read_bool(Json value);
Result<std::string> read_string(Json value);
Result<std::optional<std::string>> read_optional_string(Json value);
// Unsigned integers within the width; `expected` names it in errors ("u16", "usize"...).
Result<uint64_t> read_unsigned(const Json& value, uint64_t max, std::string_view expected);
Result<std::optional<uint16_t>> read_optional_u16(const Json& value);
// Any number; the volume is rounded to 32 bits.
Result<float> read_f32(const Json& value);
Result<double> read_f64(const Json& value);

// An array of strings.
Result<std::vector<std::string>> read_string_list(Json value);
// null gives none; anything else is read as a list of strings.
Result<std::optional<std::vector<std::string>>> read_optional_string_list(Json value);
// An object whose values are strings.
Result<std::map<std::string, std::string>> read_string_map(Json value);
// null and every number give none (an old index is never taken for a device); a
// string is the device.
Result<std::optional<std::string>> read_transcribe_gpu_device(const Json& value);

}  // namespace murvelle::settings
