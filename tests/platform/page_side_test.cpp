// The page side of the bridge in the web engine's own JavaScriptCore (beside the real views,
// outside the sanitizer trees: the engine is not built for them).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "platform/linux/bridge_script.hpp"

namespace murvelle::platform {
namespace {

// The page side in a real JavaScriptCore: the bridge's init script, then every message through
// the one delivery body, called as the shell calls it (the message as arguments).
class PageSide {
 public:
  PageSide() : context_(jsc_context_new()) {
    run("var window = globalThis; window.webkit = {messageHandlers: {murvelle: {postMessage: function (m) {"
        " window.posted.push(JSON.parse(m)); }}}}; window.posted = []; window.heard = [];");
    // The web platform's atob, which a bare engine lacks.
    run("window.atob = function (s) { var k = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', out = '', bits = 0, n = 0;"
        " for (var c of s.replace(/=+$/, '')) { bits = bits << 6 | k.indexOf(c); n += 6;"
        " if (n >= 8) { n -= 8; out += String.fromCharCode(bits >> n & 255); } } return out; };");
    run(bridge_init_script("main"));
    run("window.__MURVELLE_IPC__.listen('e2e-event', function (p) { window.heard.push(p); });"
        "window.__MURVELLE_IPC__.invoke('first').then(function (v) { window.heard.push({replied: v}); },"
        " function (v) { window.heard.push({refused: v}); });");  // request 2, after the listen
    deliver_ = run(std::string("(async function (k, e, i, v, f) {\n") + kPageDeliveryBody + "\n})");
  }
  ~PageSide() {
    g_clear_object(&deliver_);
    g_object_unref(context_);
  }
  void deliver(const PageDelivery& m) {
    const auto args = page_delivery_arguments(m);
    ASSERT_EQ(args.size(), 5u);
    const char* names[] = {"k", "e", "i", "v", "f"};
    for (size_t n = 0; n < args.size(); ++n) ASSERT_STREQ(args[n].first, names[n]);
    JSCValue* result = jsc_value_function_call(deliver_, G_TYPE_STRING, args[0].second.c_str(), G_TYPE_STRING,
                                               args[1].second.c_str(), G_TYPE_STRING, args[2].second.c_str(),
                                               G_TYPE_STRING, args[3].second.c_str(), G_TYPE_STRING,
                                               args[4].second.c_str(), G_TYPE_NONE);
    g_clear_object(&result);
    check_exception();
  }
  // The JSON text of what the listener and the reply handlers heard, in order.
  std::string heard() {
    JSCValue* text = run(
        "JSON.stringify(window.heard.map(function (h) { return h.replied instanceof ArrayBuffer"
        " ? {bytes: Array.from(new Uint8Array(h.replied))} : h; }))");
    gchar* out = jsc_value_to_string(text);
    std::string heard = out ? out : "";
    g_free(out);
    g_object_unref(text);
    return heard;
  }

 private:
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
  JSCValue* deliver_ = nullptr;
};

TEST(PageSide, OneDeliveryBodyCarriesEveryEventAndReply) {
  struct Case {
    const char* name;
    std::vector<PageDelivery> messages;
    std::string heard;
  };
  const std::vector<uint8_t> wav = {82, 73, 70, 70, 0, 255};
  const Case cases[] = {
      {"events in order, tricky text intact",
       {bridge_event("e2e-event", Json::array({1, "two"})), bridge_event("other", 3),
        bridge_event("e2e-event", Json{{"t", "</script>\u2028'\"\\"}, {"n", nullptr}})},
       // JSON.stringify writes U+2028 as it is.
       R"([[1,"two"],{"t":"</script>)" "\u2028" R"('\"\\","n":null}])"},
      {"a reply", {bridge_reply(2, Json{{"ok", true}})}, R"([{"replied":{"ok":true}}])"},
      {"a refusal", {bridge_reply(2, fail("unknown command: x\"y"))}, R"([{"refused":"unknown command: x\"y"}])"},
      {"bytes as an ArrayBuffer", {bridge_reply(2, Json::binary(wav))}, R"([{"bytes":[82,73,70,70,0,255]}])"},
      {"a reply for no request", {bridge_reply(5, 1), bridge_event("e2e-event", "after")}, R"(["after"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageSide page;
    for (const auto& m : c.messages) page.deliver(m);
    EXPECT_EQ(page.heard(), c.heard);
  }
}

}  // namespace
}  // namespace murvelle::platform
