/*
 * Appends JSON tokens to one string while tracking where commas belong. Every value, key and
 * opening bracket passes through before_value(), which consults a stack holding one flag per open
 * container. Callers must write a key before each object member's value and match each begin with
 * its end.
 */
#include "settings/json_text.hpp"

#include <cmath>

#include <fmt/format.h>

#include "settings/json_read.hpp"

namespace murvelle::settings {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

void JsonText::before_value() {
  // key() has already placed any comma, so the value after it must not add another. A top-level
  // value finds first_ empty and gets none either.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonText::open(char c) {
  // Runs before the push, so the comma and the flag change belong to the parent container, not the
  // new one.
  before_value();
  out_ += c;
  first_.push_back(true);
}

void JsonText::close(char c) {
  out_ += c;
  first_.pop_back();
}

void JsonText::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonText::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonText::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonText::null() {
  before_value();
  out_ += "null";
}

void JsonText::number(uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

// JSON has no form for infinity or NaN, hence null.
void JsonText::number(double value) {
  before_value();
  out_ += std::isfinite(value) ? format_float(value) : "null";
}

void JsonText::number(float value) {
  before_value();
  out_ += std::isfinite(value) ? format_float(value) : "null";
}

}  // namespace murvelle::settings
