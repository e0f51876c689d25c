#pragma once
// One strict JSON reader for replies and files whose meaning must not be guessed: a member
// name that occurs twice in one object is refused (a lenient reader keeps one silently),
// and every refusal names its line and column.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.hpp"

namespace murvelle::utils {

// Nesting allowed in any JSON read from outside (files, replies): far deeper than any real
// document, and shallow enough that copying or comparing the value, which recurses, cannot
// exhaust the stack. Deeper input is refused by every reader here.
inline constexpr size_t kMaxJsonDepth = 256;

// Errors read "nested deeper than 256 levels at line L, column C",
// "duplicate member \"name\" at line L, column C" or
// "syntax error at line L, column C: <what the parser expected>".
Result<nlohmann::json> read_json_strict(std::string_view text);
Result<nlohmann::ordered_json> read_ordered_json_strict(std::string_view text);

// Decides whether a repeated member is refused: `path` holds the member names leading to
// the object ("[]" for an array element), `name` the repeated one. A member that is let
// through keeps its last value. For readers that ignore members they do not know.
using DuplicatePolicy = std::function<bool(std::span<const std::string> path, std::string_view name)>;
Result<nlohmann::json> read_json_strict(std::string_view text, const DuplicatePolicy& refuse);

// The bounded reader for files from disk: nesting bounded as above, a repeated member keeps
// its last value as nlohmann's own parser does. Errors as above. A text of more than
// `max_values` values (each array, object, member value and element counts) is refused as
// "more than N values at line L, column C" as soon as the next one is read: what the value
// tree holds grows with their number, far beyond the text's own size for empty arrays.
Result<nlohmann::json> read_json_bounded(std::string_view text, size_t max_values = SIZE_MAX);

// The number of values in `value`, itself included, counted as read_json_bounded counts.
size_t json_value_count(const nlohmann::json& value);

// Line and column (both from 1) of the byte at `offset`; columns count bytes.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};
TextPosition position_of(std::string_view text, size_t offset);

}  // namespace murvelle::utils
