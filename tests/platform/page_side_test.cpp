// The page side of the bridge in the web engine's own JavaScriptCore (beside the real views,
// outside the sanitizer trees: the engine is not built for them).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "platform/linux/bridge_script.hpp"

namespace murvelle::platform {
namespace {

// The page side in a real JavaScriptCore: the bridge's init script with a stand-in for the
// engine's message handler, whose every post returns a promise that the test settles as the
// engine does with what the shell sends: an answer rejects with the marked text as the message.
constexpr const char* kKey = "key:";

class PageSide {
 public:
  PageSide() : context_(jsc_context_new()) {
    run("var window = globalThis; window.posted = []; window.heard = [];"
        "window.webkit = {messageHandlers: {murvelle: {postMessage: function (m) {"
        " return new Promise(function (resolve, reject) {"
        " if (m.slice(0, 4) !== 'key:') throw new Error('posted without the key');"
        " window.posted.push({m: JSON.parse(m.slice(4)), resolve: resolve, reject: reject}); }); }}}};");
    // The web platform's atob, which a bare engine lacks.
    run("window.atob = function (s) { var k = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', out = '', bits = 0, n = 0;"
        " for (var c of s.replace(/=+$/, '')) { bits = bits << 6 | k.indexOf(c); n += 6;"
        " if (n >= 8) { n -= 8; out += String.fromCharCode(bits >> n & 255); } } return out; };");
    run(bridge_init_script("main", kKey));
    run("window.__MURVELLE_IPC__.listen('e2e-event', function (p) { window.heard.push(p); });"
        "window.__MURVELLE_IPC__.invoke('first').then(function (v) { window.heard.push({replied: v}); },"
        " function (v) { window.heard.push({refused: v}); });");
    answer_ = run(
        "(function (cmd, text) { var at = window.posted.findIndex(function (p) { return p.m.cmd === cmd; });"
        " if (at < 0) throw new Error('nothing posted for ' + cmd); window.posted.splice(at, 1)[0].reject(new Error(text)); })");
  }
  // Settles the oldest open post of `command` as the engine does on its own: with undefined
  // (no answer given) or with an error of its own.
  void engine_settles(const std::string& command, const char* how) {
    run_script("(function () { var at = window.posted.findIndex(function (p) { return p.m.cmd === '" + command +
               "'; }); var p = window.posted.splice(at, 1)[0]; " + how + "; })()");
  }
  ~PageSide() {
    g_clear_object(&answer_);
    g_object_unref(context_);
  }
  // Settles the oldest open post of `command` with `text`, as the shell answers it.
  void answer(const std::string& command, const std::string& text) {
    const std::string marked = bridge_answer_text(text);
    JSCValue* result = jsc_value_function_call(answer_, G_TYPE_STRING, command.c_str(), G_TYPE_STRING, marked.c_str(),
                                               G_TYPE_NONE);
    g_clear_object(&result);
    check_exception();
  }
  // The JSON text of what the listener and the reply handlers heard, in order, and of the
  // posts still open.
  std::string heard() {
    return text_of("window.heard.map(function (h) {"
                   " return h && h.replied !== undefined ? {replied: bytes(h.replied)} : bytes(h); })");
  }
  std::string open_posts() { return text_of("window.posted.map(function (p) { return p.m.cmd; })"); }
  void run_script(const std::string& script) {
    JSCValue* value = run(script);
    g_clear_object(&value);
  }

 private:
  std::string text_of(const std::string& expression) {
    JSCValue* text = run("(function () { function bytes(v) { return v instanceof ArrayBuffer"
                         " ? {bytes: Array.from(new Uint8Array(v))} : v; } return JSON.stringify(" +
                         expression + "); })()");
    gchar* out = jsc_value_to_string(text);
    std::string heard = out ? out : "";
    g_free(out);
    g_object_unref(text);
    return heard;
  }
  JSCValue* run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
    check_exception();
    return value;
  }
  void check_exception() {
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << jsc_exception_get_message(e);
      jsc_context_clear_exception(context_);
    }
  }
  JSCContext* context_;
  JSCValue* answer_ = nullptr;
};

TEST(PageSide, AnswersCarryEveryEventAndReply) {
  struct Step {
    const char* command;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string heard;
  };
  const std::vector<uint8_t> wav = {82, 73, 70, 70, 0, 255};
  const Case cases[] = {
      {"events in order, tricky text intact, batch after batch",
       {{kBridgeEventsCommand,
         bridge_event_batch({bridge_event("e2e-event", Json::array({1, "two"})), bridge_event("other", 3),
                             bridge_event("e2e-event", Json{{"t", "</script>\u2028'\"\\"}, {"n", nullptr}})})},
        {kBridgeEventsCommand, bridge_event_batch({bridge_event("e2e-event", "after")})},
        {kBridgeEventsCommand, bridge_event_batch({bridge_event("e2e-event", Json::binary(wav))})}},
       // JSON.stringify writes U+2028 as it is.
       R"([[1,"two"],{"t":"</script>)" "\u2028" R"('\"\\","n":null},"after",{"bytes":[82,73,70,70,0,255]}])"},
      {"a reply", {{"first", bridge_reply(Json{{"ok", true}})}}, R"([{"replied":{"ok":true}}])"},
      {"a refusal", {{"first", bridge_reply(fail("unknown command: x\"y"))}}, R"([{"refused":"unknown command: x\"y"}])"},
      {"bytes as an ArrayBuffer", {{"first", bridge_reply(Json::binary(wav))}}, R"([{"replied":{"bytes":[82,73,70,70,0,255]}}])"},
      {"a reply before the events sent earlier",
       {{"first", bridge_reply(1)},
        {kBridgeEventsCommand, bridge_event_batch({bridge_event("e2e-event", "later")})}},
       R"([{"replied":1},"later"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageSide page;
    EXPECT_EQ(page.open_posts(), R"(["plugin:event|listen","plugin:event|next","first"])");
    for (const auto& step : c.steps) page.answer(step.command, step.text);
    EXPECT_EQ(page.heard(), c.heard);
    // The page always has its one wait for events open again.
    EXPECT_NE(page.open_posts().find(R"("plugin:event|next")"), std::string::npos);
  }
}

TEST(PageSide, WhatTheEngineSettlesOnItsOwnIsARefusalNeverAnAnswer) {
  struct Case {
    const char* how;
    const char* heard;
  };
  const Case cases[] = {
      {"p.reject(new Error('the page no longer awaits this answer'))",
       R"([{"refused":"the page no longer awaits this answer"}])"},
      {"p.reject(new Error('1j\"looks like an answer\"'))", R"([{"refused":"1j\"looks like an answer\""}])"},
      {"p.resolve(undefined)", R"([{"refused":"the page got no answer"}])"},
      {"p.resolve('1j5')", R"([{"refused":"the page got no answer"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    PageSide page;
    page.engine_settles("first", c.how);
    EXPECT_EQ(page.heard(), c.heard);
  }
}

TEST(PageSide, ArgumentsThatCannotBeSentRefuseTheCall) {
  PageSide page;
  page.run_script("var loop = {}; loop.self = loop; window.__MURVELLE_IPC__.invoke('x', loop).catch(function (e) {"
                  " window.heard.push({refused: typeof e}); });");
  EXPECT_EQ(page.heard(), R"([{"refused":"string"}])");
  EXPECT_EQ(page.open_posts(), R"(["plugin:event|listen","plugin:event|next","first"])");
}

// A message the shell would refuse for its size is refused by the page, in the shell's words,
// and never handed over; one at the bound goes.
TEST(PageSide, AMessagePastTheShellsBoundIsRefusedWithoutBeingPosted) {
  PageSide page;
  const std::string head = R"({"id":5,"cmd":"change_api_prompt_setting","args":{"apiPrompt":")";
  const size_t at_bound = kBridgeMaxMessageBytes - head.size() - 3;
  page.run_script("function send(n) { window.__MURVELLE_IPC__.invoke('change_api_prompt_setting',"
                  " {apiPrompt: 'a'.repeat(n)}).catch(function (e) { window.heard.push({refused: e}); }); }"
                  "send(" + std::to_string(at_bound + 1) + "); send(" + std::to_string(at_bound) + ");");
  EXPECT_EQ(page.heard(), R"([{"refused":"invalid args `args` for command `change_api_prompt_setting`: the message is )" +
                              std::to_string(kBridgeMaxMessageBytes + 1) + R"( bytes, at most 8388608"}])");
  EXPECT_EQ(page.open_posts(),
            R"(["plugin:event|listen","plugin:event|next","first","change_api_prompt_setting"])");
}

}  // namespace
}  // namespace murvelle::platform
