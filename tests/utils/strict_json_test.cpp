/*
 * Checks the JSON readers: the strict ones refuse repeated members unless a callback allows them,
 * the bounded one keeps the last, and nesting is limited to kMaxJsonDepth. Error texts are
 * compared with their line and column.
 */
#include "utils/strict_json.hpp"

#include <gtest/gtest.h>

namespace murvelle::utils {
namespace {

TEST(StrictJson, RefusesRepeatedMembersWithPosition) {
  // Columns count from 1, and a repeat is reported at the closing quote of its name: in the first
  // case the second "a" spans columns 8 to 10.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\":1,\"a\":2}", "duplicate member \"a\" at line 1, column 10"},
      {"{\n \"x\": {\"b\": [1, {\"c\":0,\n\"c\":1}]}}", "duplicate member \"c\" at line 3, column 3"},
      {"{\"a\":", "syntax error at line 1, column 6: unexpected end of input"},
      {"nope", "syntax error at line 1, column 2: invalid literal"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read_json_strict(text);
    ASSERT_FALSE(r.has_value()) << text;
    // rfind from position 0 is a prefix test, so the parser may add detail after the expected
    // text.
    EXPECT_EQ(r.error().rfind(message, 0), 0u) << r.error();
  }
}

TEST(StrictJson, ReadsValuesInOrderAndByPolicy) {
  auto ordered = read_ordered_json_strict(R"({"z":1,"a":[true,null,{"k":"v"}],"m":1.5})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":[true,null,{"k":"v"}],"m":1.5})");
  std::vector<std::string> seen;
  // The callback is asked about a repeated member, and returning false lets it through. The path
  // names an array step "[]" without its index.
  auto lenient = read_json_strict(R"({"o":[{"d":1,"d":2}]})", [&](std::span<const std::string> path, std::string_view name) {
    for (const auto& p : path) seen.push_back(p);
    seen.emplace_back(name);
    return false;
  });
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ((*lenient)["o"][0]["d"], 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"o", "[]", "d"}));
}

// Repeats `open` and `close` around `inner`: 2 levels of "[" and "]" around "1" give [[1]].
std::string nested(size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(BoundedJson, RefusesNestingPastTheBoundInEveryReader) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: read
  };
  // The error points at the bracket that opens level 257. With {"a": taking 5 characters per
  // level, that is 256 * 5 + 1 = 1281. In the last case the outer object is level 1 and takes 14
  // characters, so the 256th "[" is at column 270.
  const Case cases[] = {
      {nested(kMaxJsonDepth, "[", "1", "]"), nullptr},
      {nested(kMaxJsonDepth + 1, "[", "1", "]"), "nested deeper than 256 levels at line 1, column 257"},
      {nested(1'000'000, "[", "", "]"), "nested deeper than 256 levels at line 1, column 257"},
      {nested(300'000, "{\"a\":", "0", "}"), "nested deeper than 256 levels at line 1, column 1281"},
      {"{\"api_prompt\":" + nested(100'000, "[", "", "]") + "}", "nested deeper than 256 levels at line 1, column 270"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    for (auto r : {read_json_bounded(c.text), read_json_strict(c.text)}) {
      if (!c.error) {
        EXPECT_TRUE(r.has_value()) << r.error();
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(BoundedJson, KeepsTheLastOfRepeatedMembers) {
  auto r = read_json_bounded(R"({"a":1,"b":{"c":1,"c":[2]},"a":3})");
  ASSERT_TRUE(r.has_value()) << r.error();
  // {2} is a one-element array here, so the inner "c" must hold [2], its later value.
  EXPECT_EQ(*r, (nlohmann::json{{"a", 3}, {"b", {{"c", {2}}}}}));
}

}  // namespace
}  // namespace murvelle::utils
