/*
 * Turns parsed JSON values into typed settings and builds the matching error and diagnostic texts.
 * Each reader first tests the value's kind, then its range or length, and hands back either the
 * value or a message assembled by the describing helpers. List, map and optional readers delegate
 * to the scalar ones and pass the first error up unchanged, so nothing partly read gets out. A
 * separate pass measures the texts of a whole record against the limit the string reader uses. No
 * state is kept between calls.
 */
#include "settings/json_read.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace murvelle::settings {
namespace {

// Instantiated per width so that to_chars picks the shortest digits for that width; widening a
// float to double first would give 0.18f a long tail of digits.
template <class F>
std::string shortest(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  // A bare "2" becomes "2.0", while "0.5" and "1e+16" already show they are floating point. The
  // isfinite test keeps ".0" off "inf" and "nan".
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string format_float(double value) { return shortest(value); }
std::string format_float(float value) { return shortest(value); }

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Iterating as unsigned char matters: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, pass the c < 0x20 test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Strings are quoted in full and numbers shown, but containers are named by kind alone, so a
// message does not grow with a nested value.
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // The parser stores non-negative integers as unsigned and negative ones as signed; both print
    // as "integer", so the storage form doesn't show in messages.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string: return "string " + quote_debug(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "map";  // binary and discarded never come from the parser
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(found), expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

Result<bool> read_bool(Json value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

namespace {

std::string too_long_text() { return fmt::format("a text of at most {} bytes", kMaxSettingTextBytes); }

// The longest text anywhere inside `value`, member names included.
size_t longest_text(const Json& value) {
  // Sizes are bytes, not characters. Numbers, booleans and null fall through to 0, and containers
  // recurse: {"a":["xyz"]} gives max(1, 3) = 3.
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  size_t longest = 0;
  if (value.is_object())
    for (const auto& [key, item] : value.items()) longest = std::max({longest, key.size(), longest_text(item)});
  else if (value.is_array())
    for (const auto& item : value) longest = std::max(longest, longest_text(item));
  return longest;
}

}  // namespace

// Anything but an object passes. The limit is 256 << 10 = 262144 bytes, and a text of exactly that
// size is accepted. The error names the top-level member even when the long text lies deeper
// inside it.
Result<void> check_setting_texts(const Json& record) {
  if (!record.is_object()) return {};
  for (const auto& [key, value] : record.items()) {
    const size_t longest = std::max(key.size(), longest_text(value));
    if (longest > kMaxSettingTextBytes)
      return fail(fmt::format("The setting `{}` is too long: {} bytes, at most {}", key, longest,
                              kMaxSettingTextBytes));
  }
  return {};
}

Result<std::string> read_string(Json value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  // A reference into the by-value parameter, so the text can be moved out instead of copied. The
  // explicit std::move on return is needed because `text` is an lvalue reference.
  auto& text = value.get_ref<std::string&>();
  if (text.size() > kMaxSettingTextBytes) return fail(invalid_length(text.size(), too_long_text()));
  return std::move(text);
}

// Only null means absent; an empty string comes back as a present, empty value.
Result<std::optional<std::string>> read_optional_string(Json value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string(std::move(value));
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<uint64_t> read_unsigned(const Json& value, uint64_t max, std::string_view expected) {
  // This test has to come first, because is_number_integer() is also true for unsigned values, and
  // one above the int64_t maximum would turn negative in the branch below.
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > max) return fail(invalid_value(describe_value(value), expected));
    return n;
  }
  if (value.is_number_integer()) {  // signed form: built in memory, or negative
    auto n = value.get<int64_t>();
    // The sign is tested before the cast: -1 cast to uint64_t is the largest value there is and
    // would pass when max is that large.
    if (n < 0 || static_cast<uint64_t>(n) > max) return fail(invalid_value(describe_value(value), expected));
    return static_cast<uint64_t>(n);
  }
  // Floating-point numbers end here even when integral, so 5.0 is a wrong type rather than a wrong
  // value.
  return fail(invalid_type(value, expected));
}

// 65535 is accepted; 65536 gives "invalid value: integer `65536`, expected u16". The range check
// in read_unsigned is what makes the narrowing cast lossless.
Result<std::optional<uint16_t>> read_optional_u16(const Json& value) {
  if (value.is_null()) return std::optional<uint16_t>();
  auto n = read_unsigned(value, std::numeric_limits<uint16_t>::max(), "u16");
  if (!n) return fail(n.error());
  return std::optional<uint16_t>(static_cast<uint16_t>(*n));
}

// Integers are accepted too, since is_number() covers every numeric form; the value passes through
// double before it is narrowed.
Result<float> read_f32(const Json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f32"));
  return static_cast<float>(value.get<double>());
}

Result<double> read_f64(const Json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<std::vector<std::string>> read_string_list(Json value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  // Items are taken by non-const reference so each can be moved from; `value` is this function's
  // own copy. One bad item fails the whole list, and an empty array gives an empty list.
  for (auto& item : value) {
    auto text = read_string(std::move(item));
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> read_optional_string_list(Json value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  auto list = read_string_list(std::move(value));
  if (!list) return fail(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

Result<std::map<std::string, std::string>> read_string_map(Json value) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (auto& [key, item] : value.items()) {
    // Member names count as text here, so they get the same byte limit that read_string applies to
    // the values.
    if (key.size() > kMaxSettingTextBytes) return fail(invalid_length(key.size(), too_long_text()));
    auto text = read_string(std::move(item));
    if (!text) return fail(text.error());
    out.insert_or_assign(key, std::move(*text));
  }
  return out;
}

Result<std::optional<std::string>> read_transcribe_gpu_device(const Json& value) {
  // Numbers are accepted and dropped rather than refused, so a record that holds one still loads
  // with no device chosen.
  if (value.is_null() || value.is_number()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return fail("transcribe GPU device must be a string, integer, or null");
}

namespace {

// Nested values in the alternate form sit one level deeper.
std::string indented(const std::string& text) {
  // The first line gets no indent because the caller places it after "key: " or its own four
  // spaces. Nesting adds up, since each outer level passes the inner text through here again.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string debug_record(std::string_view name, const DebugFields& fields, bool fields_left_out,
                         bool alternate) {
  std::string out(name);
  if (alternate) {
    out += " {\n";
    // Each field, the last included, ends with a comma and a newline, so the closing brace lands
    // on its own line.
    for (const auto& [key, value] : fields) out += fmt::format("    {}: {},\n", key, indented(value));
    if (fields_left_out) out += "    ..\n";
    return out + "}";
  }
  out += " { ";
  for (size_t i = 0; i < fields.size(); ++i)
    out += fmt::format("{}{}: {}", i ? ", " : "", fields[i].first, fields[i].second);
  if (fields_left_out) out += ", ..";
  return out + " }";
}

std::string debug_list(const std::vector<std::string>& items, bool alternate) {
  // Both layouts show an empty list as "[]"; without this the alternate one would put the brackets
  // on two lines.
  if (items.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (alternate)
      out += "\n    " + indented(items[i]) + ",";
    else
      out += (i ? ", " : "") + items[i];
  }
  return out + (alternate ? "\n]" : "]");
}

}  // namespace murvelle::settings
