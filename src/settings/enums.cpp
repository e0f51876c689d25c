/*
 * Turns stored setting names back into enum values and words the errors for names it does not
 * know. from_json checks the JSON shape and hands the name to from_name, which looks it up in a
 * name list. In the general case the position found is the enum value itself, so enumerators and
 * stored names must keep the same order. OverlayPosition and LogLevel have rules of their own.
 */
#include "settings/enums.hpp"

#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/json_read.hpp"

namespace murvelle::settings {
namespace {

// Two names read "`top` or `bottom`"; any other count gives "one of" and a comma-separated list.
std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(names));
}

// Compares exactly, including letter case, and returns the position in the list.
Result<size_t> match(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail(unknown_variant(name, names));
}

// Used for reading only: to_string has just the two stored names, so "none" is accepted but not
// written back.
constexpr std::array<std::string_view, 3> kOverlayPositionReadNames{"top", "bottom", "none"};

// The string-or-single-key-object form shared by every enumeration but LogLevel.
template <class E>
Result<E> read_tagged(const Json& value) {
  if (value.is_string()) return from_name<E>(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Checked before begin() is dereferenced, since an empty object has no entry.
    if (value.size() != 1) return fail(invalid_value("map", "map with a single key"));
    auto entry = value.begin();
    auto parsed = from_name<E>(entry.key());
    if (!parsed) return parsed;
    // The name is checked first, so an unknown name is reported even when its value is wrong too.
    if (!entry.value().is_null()) return fail(invalid_type(entry.value(), "unit"));
    return parsed;
  }
  return fail(invalid_type(value, "string or map"));
}

}  // namespace

std::string pascal_case(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a to z are raised; a digit or capital is kept and still ends the word start.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

template <class E>
Result<E> from_name(std::string_view name) {
  auto index = match(name, EnumNames<E>::stored);
  if (!index) return fail(index.error());
  return static_cast<E>(*index);
}

template <>
Result<OverlayPosition> from_name<OverlayPosition>(std::string_view name) {
  // "none" is the old way of hiding the overlay; the position it leaves is bottom.
  auto index = match(name, kOverlayPositionReadNames);
  if (!index) return fail(index.error());
  // Position 0 is "top"; 1 and 2 both mean bottom, so the position cannot be cast directly.
  return *index == 0 ? OverlayPosition::Top : OverlayPosition::Bottom;
}

template <>
Result<LogLevel> from_name<LogLevel>(std::string_view name) {
  // The level names are ASCII, and no other character lower-cases into ASCII letters.
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto& names = EnumNames<LogLevel>::stored;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == lower) return static_cast<LogLevel>(i);
  // Quotes the name as given, not the lower-cased copy.
  return fail(unknown_variant(name, names));
}

template <class E>
Result<E> from_json(const Json& value) {
  return read_tagged<E>(value);
}

template <>
Result<LogLevel> from_json<LogLevel>(const Json& value) {
  if (value.is_string()) return from_name<LogLevel>(value.get_ref<const std::string&>());
  // Integers set from code may be held as signed, so non-negative signed values are accepted as
  // well.
  bool non_negative = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (non_negative) {
    auto n = value.get<uint64_t>();
    // Numbers start at 1 and enumerators at 0: 1 gives Trace and 5 gives Error. 0 and 6 fail as
    // out of range, while -1 fails as a wrong type.
    if (n >= 1 && n <= 5) return static_cast<LogLevel>(n - 1);
    return fail(invalid_value(describe_value(value), "1-5"));
  }
  return fail(invalid_type(value, "a string or integer representing log level"));
}

#define MURVELLE_ENUM_READERS(E)                      \
  template Result<E> from_name<E>(std::string_view); \
  template Result<E> from_json<E>(const Json&);
// The template bodies are visible only here, so an enum without a line in this list fails to link
// when it is read elsewhere.
MURVELLE_ENUM_READERS(SoundTheme)
MURVELLE_ENUM_READERS(ModelUnloadTimeout)
MURVELLE_ENUM_READERS(RecordingRetentionPeriod)
MURVELLE_ENUM_READERS(PasteMethod)
MURVELLE_ENUM_READERS(ClipboardHandling)
MURVELLE_ENUM_READERS(AutoSubmitKey)
MURVELLE_ENUM_READERS(Theme)
MURVELLE_ENUM_READERS(KeyboardImplementation)
MURVELLE_ENUM_READERS(TranscriptionSource)
MURVELLE_ENUM_READERS(TypingTool)
MURVELLE_ENUM_READERS(TranscribeAcceleratorSetting)
MURVELLE_ENUM_READERS(OrtAcceleratorSetting)
MURVELLE_ENUM_READERS(OverlayStyle)
MURVELLE_ENUM_READERS(LlmProviderType)
#undef MURVELLE_ENUM_READERS
template Result<OverlayPosition> from_json<OverlayPosition>(const Json&);

}  // namespace murvelle::settings
