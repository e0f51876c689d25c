/*
 * Builds a JSON value from nlohmann's parser events, so that duplicates, depth and the number of
 * values can be refused while the text is read. Each reader calls read_strict, which feeds the
 * text through a CountingIterator to a Builder; the iterator writes the read position into
 * `consumed`, and the Builder turns it into a line and column when it refuses something. A
 * callback that returns false stops the parse, and its error_ becomes the result's error.
 */
#include "utils/strict_json.hpp"

#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "utils/counting_iterator.hpp"

namespace murvelle::utils {

namespace {

// The event handler given to sax_parse. stack_ holds the containers still open, innermost last,
// and path_ the name of each below the root, so path_ is one shorter than stack_ while a container
// is open.
template <class Json>
class Builder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  // `text` and `consumed` must outlive the builder, and *consumed must point into `text`. A null
  // `refuse`, like an empty function, refuses each duplicate.
  Builder(std::string_view text, const char** consumed, const DuplicatePolicy* refuse,
          size_t max_values)
      : text_(text), consumed_(consumed), refuse_(refuse), max_values_(max_values) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    // Decided before the repeated member's value is read. For {"a":[{"b":1,"b":2}]} the policy
    // gets the path "a", "[]" and the name "b".
    if (stack_.back()->contains(name) && (!refuse_ || !*refuse_ || (*refuse_)(path_, name))) {
      // The parser has just read the closing quote of the name.
      size_t offset = static_cast<size_t>(*consumed_ - text_.data());
      TextPosition at = position_of(text_, offset == 0 ? 0 : offset - 1);
      error_ = fmt::format("duplicate member \"{}\" at line {}, column {}", name, at.line, at.column);
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    constexpr std::string_view kMarker = "parse error at ";
    if (size_t at = what.find(kMarker); at != std::string_view::npos) what.remove_prefix(at + kMarker.size());
    std::string text(what);
    // Keep the finding itself, not nlohmann's "syntax error while parsing value - " lead-in.
    if (size_t colon = text.find(": syntax error while parsing "); colon != std::string::npos)
      if (size_t dash = text.find(" - ", colon); dash != std::string::npos) text.erase(colon + 2, dash + 1 - colon);
    error_ = "syntax error at " + text;
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Returns the address of the stored value for open() to push. It stays valid while that
  // container is open, because only the innermost container grows.
  Json* insert(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    return &((*top)[key_] = std::move(v));
  }
  // Refuses the value past the bound before it is held.
  bool count() {
    // Containers count when they open, and values that a later duplicate replaces count too:
    // {"a":[1,2]} makes 4.
    if (++values_ <= max_values_) return true;
    size_t offset = static_cast<size_t>(*consumed_ - text_.data());
    TextPosition at = position_of(text_, offset == 0 ? 0 : offset - 1);
    error_ = fmt::format("more than {} values at line {}, column {}", max_values_, at.line, at.column);
    return false;
  }
  bool add(Json&& v) {
    if (!count()) return false;
    insert(std::move(v));
    return true;
  }
  bool open(Json&& v) {
    if (!count()) return false;
    // With 256 containers open the next bracket is refused, so stack_ does not grow past
    // kMaxJsonDepth.
    if (stack_.size() >= kMaxJsonDepth) {
      // The parser has just read the bracket that opens one level too many.
      size_t offset = static_cast<size_t>(*consumed_ - text_.data());
      TextPosition at = position_of(text_, offset == 0 ? 0 : offset - 1);
      error_ = fmt::format("nested deeper than {} levels at line {}, column {}", kMaxJsonDepth, at.line, at.column);
      return false;
    }
    // The root has no name, so only nested containers add a path entry; close() mirrors this by
    // popping one only when a container remains.
    if (!stack_.empty()) path_.push_back(stack_.back()->is_array() ? std::string("[]") : std::string(key_));
    stack_.push_back(insert(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (!path_.empty() && !stack_.empty()) path_.pop_back();
    return true;
  }

  std::string_view text_;
  const char** consumed_;
  Json root_;
  const DuplicatePolicy* refuse_;
  size_t max_values_;
  size_t values_ = 0;
  std::vector<Json*> stack_;
  std::vector<std::string> path_;
  string_t key_;
  std::string error_;
};

template <class Json>
Result<Json> read_strict(std::string_view text, const DuplicatePolicy* refuse = nullptr,
                         size_t max_values = SIZE_MAX) {
  const char* consumed = text.data();
  Builder<Json> builder(text, &consumed, refuse, max_values);
  bool ok = false;
  try {
    ok = Json::sax_parse(CountingIterator(text.data(), &consumed),
                         CountingIterator(text.data() + text.size(), &consumed), &builder);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

}  // namespace

TextPosition position_of(std::string_view text, size_t offset) {
  TextPosition at;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

Result<nlohmann::json> read_json_strict(std::string_view text) { return read_strict<nlohmann::json>(text); }

Result<nlohmann::json> read_json_strict(std::string_view text, const DuplicatePolicy& refuse) {
  return read_strict<nlohmann::json>(text, &refuse);
}

Result<nlohmann::json> read_json_bounded(std::string_view text, size_t max_values) {
  static const DuplicatePolicy keep_last = [](std::span<const std::string>, std::string_view) { return false; };
  return read_strict<nlohmann::json>(text, &keep_last, max_values);
}

size_t json_value_count(const nlohmann::json& value) {
  // Recurses once per level, so the depth of `value` sets the stack used; values from the readers
  // here have at most kMaxJsonDepth levels.
  size_t n = 1;
  if (value.is_structured())
    for (const auto& item : value) n += json_value_count(item);
  return n;
}

Result<nlohmann::ordered_json> read_ordered_json_strict(std::string_view text) {
  return read_strict<nlohmann::ordered_json>(text);
}

}  // namespace murvelle::utils
