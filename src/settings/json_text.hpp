#pragma once
// Compact JSON text with members in the order they are written (the command replies);
// the settings file goes through the sorted value form instead.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murvelle::settings {

class JsonText {
 public:
  JsonText() { out_.reserve(128); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A member key inside an object; the value follows.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void number(uint64_t value);
  // Shortest text at the value's own width, ".0" kept; null when not finite.
  void number(double value);
  void number(float value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// The quoted JSON form of a text: \" \\ \b \t \n \f \r, other controls as \u00xx
// (lower-case hex), everything else as its bytes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace murvelle::settings
