/*
 * Checks the text exchanged between a web page and the native side, in both directions. Outgoing
 * values become ASCII JSON or base64, with a short prefix on replies that tells success from
 * failure and one form from the other. Incoming messages are parsed into an id, a command and
 * arguments. A message with a readable id yields a result even when it cannot be carried out, with
 * a refusal to send back, while one without an id is an error. The limits on nesting and size, and
 * the test for the application's own page address, are checked as well.
 */
#include "platform/linux/bridge_script.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace murvelle::platform {
namespace {

TEST(BridgeScript, ValuesEnterPagesAsAsciiJsonText) {
  // A closing script tag, line separators, quotes and broken UTF-8 cannot break out.
  const std::string tricky = "</script>\"'\\\xE2\x80\xA8\n\xFF";
  const std::string literal = js_literal(tricky);
  for (unsigned char c : literal) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << literal;
  EXPECT_EQ(literal, R"("</script>\"'\\\u2028\n\ufffd")");

  struct Case {
    std::string got;
    const char* text;
  };
  // A reply starts with 1 for success or 0 for an error, then j for JSON text. An event is an
  // array of name and payload; a binary payload travels as base64 with a third element, 1, to mark
  // it. A batch takes events that are already JSON text and joins them without encoding them
  // again.
  const Case cases[] = {
      {bridge_reply(Json{{"ok", true}}), R"(1j{"ok":true})"},
      {bridge_reply(fail("unknown command: x\"y")), R"(0j"unknown command: x\"y")"},
      {bridge_reply(Json(nullptr)), "1jnull"},
      {bridge_event("e2e-event", Json::array({1, "two"})), R"(["e2e-event",[1,"two"]])"},
      {bridge_event("bad\xFF", tricky), R"(["bad\ufffd","</script>\"'\\\u2028\n\ufffd"])"},
      {bridge_event("file", Json::binary({82, 73})), R"(["file","Ukk=",1])"},
      {bridge_event_batch({}), "[]"},
      {bridge_event_batch({R"(["a",1])", R"(["b",null])"}), R"([["a",1],["b",null]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.text);
  // Both values contain a quote, which has to arrive escaped inside the script's string literals.
  const std::string init = bridge_init_script("a\"b", "k\"ey");
  EXPECT_NE(init.find(R"(label: "a\"b",)"), std::string::npos);
  EXPECT_NE(init.find(R"(var KEY = "k\"ey";)"), std::string::npos);
  // Each window's key is new and unguessable.
  const std::string key = new_bridge_key();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, new_bridge_key());
  EXPECT_NE(init.find(R"(post("plugin:event|next"))"), std::string::npos);
}

TEST(BridgeScript, BytesEnterPagesAsOneBase64Text) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* base64;
  };
  // The lengths cover each padding case: one byte ends in two signs, two bytes in one, and six
  // bytes fill eight characters with none. The last row produces + and /, the two characters
  // outside letters and digits.
  const Case cases[] = {
      {{}, ""},
      {{0x52}, "Ug=="},
      {{0x52, 0x49}, "Ukk="},
      {{82, 73, 70, 70, 0, 255}, "UklGRgD/"},
      {{0xfb, 0xff, 0xbf, 0x3e}, "+/+/Pg=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base64);
    EXPECT_EQ(bridge_reply(Json::binary(c.bytes)), std::string("1b") + c.base64);
  }
  // A recording of minutes is megabytes: what reaches the page stays within a third more.
  const std::vector<uint8_t> recording(3'000'000, 0x80);
  // Three million bytes give exactly 4,000,000 base64 characters. With the two-character prefix
  // that is 4,000,002, under the limit of 4,000,006.
  EXPECT_LE(bridge_reply(Json::binary(recording)).size(), recording.size() / 3 * 4 + 6);
}

TEST(BridgeScript, ParsesOnlyWellFormedMessages) {
  struct Case {
    const char* text;
    bool ok;
    int64_t id;
    const char* command;
    const char* args;
  };
  // Absent and null arguments both become an empty object, so a command does not have to tell them
  // apart. An id must be a positive whole number: zero, negative, fractional and quoted ids are
  // errors.
  const Case cases[] = {
      {R"({"id":1,"cmd":"e2e_echo","args":{"a":[1]}})", true, 1, "e2e_echo", R"({"a":[1]})"},
      {R"({"id":42,"cmd":"plugin:app|version"})", true, 42, "plugin:app|version", "{}"},
      {R"({"id":3,"cmd":"x","args":null})", true, 3, "x", "{}"},
      {R"({"id":0,"cmd":"x"})", false, 0, "", ""},
      {R"({"id":-1,"cmd":"x"})", false, 0, "", ""},
      {R"({"id":1.5,"cmd":"x"})", false, 0, "", ""},
      {R"({"id":"1","cmd":"x"})", false, 0, "", ""},

      {R"([1,"x"])", false, 0, "", ""},
      {"not json", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_bridge_message(c.text);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->command, c.command);
    EXPECT_EQ(m->args.dump(), c.args);
  }
}

// Whatever follows a readable id, the request is answered: either dispatched or refused.
TEST(BridgeScript, EveryMessageWithAnIdIsAnswered) {
  struct Case {
    std::string text;
    int64_t id;
    const char* refusal;  // nullptr: dispatched
    // Null where the arguments are not compared, as for the deeply nested row that is dispatched.
    const char* args;
  };
  // A depth of 2 gives "[[]]".
  const auto nest = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // A lone surrogate becomes U+FFFD, the bytes EF BF BD, while a real pair becomes one four-byte
  // character and an escaped backslash before ud83d stays plain text. One expected string is split
  // before its A because the hex escape would otherwise take the letter in as another digit.
  // Nesting of 200 passes and 300 does not, and the refusal names the argument that is too deep.
  const Case cases[] = {
      // JSON.stringify("cut\uD83D"): a lone high surrogate, a lone low one, and a real pair.
      {R"({"id":4,"cmd":"e2e_echo","args":{"t":"cut\ud83d"}})", 4, nullptr, "{\"t\":\"cut\xEF\xBF\xBD\"}"},
      {R"({"id":5,"cmd":"e2e_echo","args":{"t":"\uDE00x\ud83d\u0041"}})", 5, nullptr,
       "{\"t\":\"\xEF\xBF\xBDx\xEF\xBF\xBD" "A\"}"},
      {R"({"id":6,"cmd":"e2e_echo","args":{"t":"\ud83d\ude00 \\ud83d"}})", 6, nullptr,
       "{\"t\":\"\xF0\x9F\x98\x80 \\\\ud83d\"}"},
      {R"({"id":7,"cmd":"e2e_echo","args":{"t":)" + nest(200) + "}}", 7, nullptr, nullptr},
      {R"({"id":8,"cmd":"no_such_command","args":{"t":)" + nest(60000) + "}}", 8,
       "invalid args `t` for command `no_such_command`: nested deeper than 256 levels", nullptr},
      {R"({"id":9,"cmd":"x","args":)" + nest(300) + "}", 9,
       "invalid args `args` for command `x`: nested deeper than 256 levels", nullptr},
      {R"({"id":10,"cmd":5})", 10, "invalid bridge message: no command name", nullptr},
  };
  for (const auto& c : cases) {
    // Cut short because one of the rows is over 120,000 characters long.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto m = parse_bridge_message(c.text);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->id, c.id);
    if (c.refusal) {
      EXPECT_EQ(m->refusal.value_or("(dispatched)"), c.refusal);
      continue;
    }
    // The streamed value is evaluated only when the check fails, and then a refusal is there to
    // read.
    EXPECT_FALSE(m->refusal) << *m->refusal;
    if (c.args) {
      EXPECT_EQ(m->args.dump(), c.args);
    }
  }

  // Broken text after the id is refused with the reader's reason.
  auto broken = parse_bridge_message(R"({"id":11,"cmd":"x","args":{"t":tru}})");
  ASSERT_TRUE(broken.has_value());
  ASSERT_TRUE(broken->refusal);
  // Only the start is compared, as a search from position 0; the reason after it is the reader's
  // own wording.
  EXPECT_EQ(broken->refusal->rfind("invalid args `args` for command `x`: ", 0), 0u) << *broken->refusal;
}

// A message past the size bound is answered from its head: nothing of its arguments is read.
TEST(BridgeScript, AMessagePastTheSizeBoundIsRefusedFromItsHead) {
  // Fills the prompt so that the whole text is exactly the requested size. The 3 taken off are the
  // closing quote and two braces added at the end.
  const auto message = [](const std::string& head, size_t size) {
    std::string text = head + R"("args":{"apiPrompt":")";
    text.append(size - text.size() - 3, 'a');
    return text + "\"}}";
  };
  const std::string prompt_head = R"({"id":12,"cmd":"change_api_prompt_setting",)";
  auto at_bound = parse_bridge_message(message(prompt_head, kBridgeMaxMessageBytes));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_FALSE(at_bound->refusal) << *at_bound->refusal;
  // The 24 bytes besides the head and the prompt are 21 for the text that opens the arguments and
  // 3 for the closing.
  EXPECT_EQ(at_bound->args["apiPrompt"].get_ref<const std::string&>().size(),
            kBridgeMaxMessageBytes - prompt_head.size() - 24);

  const size_t past = kBridgeMaxMessageBytes + 1;
  // The number written out ties the bound to 8388608 bytes, so changing the constant alone fails
  // this test.
  const std::string size_text = "the message is " + std::to_string(past) + " bytes, at most 8388608";
  struct Case {
    std::string head;
    bool answered;
    int64_t id;
    std::string refusal;
  };
  // The refusal is as exact as the head allows: with id and command it names the command, with the
  // id alone it is general, and without an id there is nobody to answer.
  const Case cases[] = {
      {prompt_head, true, 12, "invalid args `args` for command `change_api_prompt_setting`: " + size_text},
      {R"({"id":13,)", true, 13, "invalid bridge message: " + size_text},
      {R"({"cmd":"x",)", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto m = parse_bridge_message(message(c.head, past));
    ASSERT_EQ(m.has_value(), c.answered);
    if (!c.answered) continue;
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->refusal.value_or("(dispatched)"), c.refusal);
    EXPECT_TRUE(m->args.is_null() || m->args.empty());
  }
}

// The scheme has to stand at the very start and with both slashes. Finding it later in an address,
// or with one slash, is not enough.
TEST(BridgeScript, OnlyOurSchemeIsAnAppPage) {
  EXPECT_TRUE(is_app_page_uri("murvelle://localhost/"));
  EXPECT_TRUE(is_app_page_uri("murvelle://localhost/src/overlay/index.html"));
  EXPECT_FALSE(is_app_page_uri("about:blank"));
  EXPECT_FALSE(is_app_page_uri("http://localhost/murvelle://"));
  EXPECT_FALSE(is_app_page_uri("murvelle:/localhost/"));
  EXPECT_FALSE(is_app_page_uri(""));
}

}  // namespace
}  // namespace murvelle::platform
