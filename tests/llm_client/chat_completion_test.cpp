/*
 * Runs chat completion requests against a local HTTP server with prepared replies, then checks
 * what the client sent and what it returned. Most tests go through a short helper with fixed
 * prompt text, and the full call is used where the system prompt, schema or stop token matters.
 * Between calls the client remembers which base address and model refused the reasoning fields, so
 * the order of calls and replies matters in the retry tests. Errors are compared as text, often by
 * their beginning, because the rest can depend on the system or the parser.
 */
#include <future>

#include <gtest/gtest.h>

#include "llm_client/llm_client.hpp"
#include "support/http_test_server.hpp"

namespace murvelle::llm_client {
namespace {

using murvelle::testing::HttpTestServer;
using murvelle::testing::Reply;
using nlohmann::ordered_json;

settings::PostProcessProvider provider(std::string id, std::string base_url) {
  settings::PostProcessProvider p;
  p.id = std::move(id);
  p.label = "Label";
  p.base_url = std::move(base_url);
  return p;
}

// Sends "text" as the user message, with no system prompt and no schema. With the default flag the
// body holds just the model, that message and "stream":false.
Result<std::optional<std::string>> ask(const settings::PostProcessProvider& p, const std::string& key = "sk-test",
                                       const std::string& model = "m1", bool disable_reasoning = false) {
  return send_chat_completion(p, key, model, std::nullopt, "text", std::nullopt, disable_reasoning);
}

// dump() adds the quotes and escapes the content, so any valid UTF-8 text can be placed in the
// reply.
Reply content_reply(const std::string& content) {
  return Reply::with(200, R"({"choices":[{"message":{"content":)" + ordered_json(content).dump() + "}}]}");
}

TEST(ChatCompletion, SendsExactBodyAndHeaders) {
  HttpTestServer server;
  server.reply("/v1/chat/completions", content_reply("done"));
  // The base ends in two slashes, and the target must still be /v1/chat/completions: trailing
  // slashes are dropped before the path is added.
  auto r = send_chat_completion(provider("custom", server.url("/v1//")), "sk-1", "model-x", "Be brief",
                                "h\xc3\xa9llo \"q\"\n", ordered_json{{"type", "object"}, {"additionalProperties", false}}, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "done");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  // The whole body is compared, so member order counts, and the schema must keep the order it was
  // given, with type before additionalProperties. The raw string is interrupted around the two
  // bytes of é because escapes do not work inside it. The quotes and the newline must arrive
  // escaped, while é is sent as plain UTF-8.
  EXPECT_EQ(got[0].body,
            R"({"model":"model-x","messages":[{"role":"system","content":"Be brief"},)"
            R"({"role":"user","content":"h)" "\xc3\xa9" R"(llo \"q\"\n"}],"stream":false,)"
            R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output","strict":true,)"
            R"("schema":{"type":"object","additionalProperties":false}}},"reasoning_effort":"none"})");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(got[0].header("referer"), std::string(kRepositoryUrl));
  EXPECT_EQ(got[0].header("user-agent"), "Murvelle/1.0 (+" + std::string(kRepositoryUrl) + ")");
  EXPECT_EQ(got[0].header("x-title"), "Murvelle");
}

TEST(ChatCompletion, AuthenticationHeadersByProviderAndKey) {
  struct Case {
    std::string id, key;
    // No value means that the header must be absent, not empty.
    std::optional<std::string> authorization, api_key, version;
  };
  // The id is matched with regard to case: "anthropic" uses x-api-key and a version header, but
  // "Anthropic" gets a bearer token like the others. An empty key sends none of the three headers,
  // so even the version is left out. The space in "k 1" is kept.
  const Case cases[] = {
      {"openai", "k 1", "Bearer k 1", std::nullopt, std::nullopt},
      {"anthropic", "k2", std::nullopt, "k2", "2023-06-01"},
      {"Anthropic", "k3", "Bearer k3", std::nullopt, std::nullopt},
      {"anthropic", "", std::nullopt, std::nullopt, std::nullopt},
      {"openai", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new server per case, so request 0 belongs to this case.
    HttpTestServer server;
    server.reply("/chat/completions", content_reply("x"));
    ASSERT_TRUE(ask(provider(c.id, server.url()), c.key).has_value());
    auto got = server.requests().at(0);
    EXPECT_EQ(got.header("authorization"), c.authorization) << c.id << "/" << c.key;
    EXPECT_EQ(got.header("x-api-key"), c.api_key) << c.id << "/" << c.key;
    EXPECT_EQ(got.header("anthropic-version"), c.version) << c.id << "/" << c.key;
    EXPECT_EQ(got.header("x-title"), "Murvelle");
  }
}

TEST(ChatCompletion, ReasoningDialects) {
  struct Case {
    std::string id, base;
    // The one member expected after "stream":false.
    std::string member;
  };
  // The DeepSeek form is chosen by the host, whatever its case, since the id there is just
  // "custom".
  const Case cases[] = {
      {"custom", "https://API.DeepSeek.com/v1", R"("thinking":{"type":"disabled"})"},
      {"openrouter", "https://openrouter.ai/api/v1", R"("reasoning":{"effort":"none","exclude":true})"},
      {"groq", "https://api.groq.com/openai/v1", R"("reasoning_effort":"none")"},
  };
  for (const auto& c : cases) {
    // Builds the body directly, so no request goes out to these public addresses.
    ChatCompletionRequest request{"m", std::nullopt, "u", std::nullopt, disable_thinking_for(provider(c.id, c.base))};
    EXPECT_EQ(request.body(), R"({"model":"m","messages":[{"role":"user","content":"u"}],"stream":false,)" + c.member + "}")
        << c.id;
  }
  // An empty system prompt is still sent as a message; leaving the message out takes no value at
  // all. In the same way a reasoning config with nothing set is written as {}, not dropped.
  ChatCompletionRequest empty{"m", "", "u", std::nullopt, {}};
  empty.reasoning.reasoning = ReasoningConfig{};
  EXPECT_EQ(empty.body(),
            R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"u"}],"stream":false,"reasoning":{}})");
}

TEST(ChatCompletion, RejectedReasoningIsRetriedAndRememberedPerBaseAndModel) {
  HttpTestServer server;
  // Four requests meet two prepared replies, and the last reply serves the remaining ones.
  server.replies("/v1/chat/completions", {Reply::with(400, "unknown field reasoning_effort"), content_reply("ok")});
  auto p = provider("custom", server.url("/v1"));
  auto first = ask(p, "k", "m1", true);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, "ok");
  // The same base with extra slashes must find the remembered refusal, so the slashes do not count
  // when it is looked up.
  auto slashed = ask(provider("custom", server.url("/v1///")), "k", "m1", true);
  ASSERT_TRUE(slashed.has_value());
  auto other_model = ask(p, "k", "m2", true);
  ASSERT_TRUE(other_model.has_value());
  auto got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  // Request 0 carries the field and gets the 400, and request 1 is its retry without it. Request 2
  // is the slashed base, which already skips the field. Request 3 uses m2, for which nothing is
  // remembered, so it carries the field again.
  const bool expect_reasoning[] = {true, false, false, true};
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].body.find("reasoning_effort") != std::string::npos, expect_reasoning[i]) << i;
  // The retry's body ends right after the stream member, so no other reasoning field was left in.
  EXPECT_NE(got[1].body.find(R"("stream":false})"), std::string::npos);
}

TEST(ChatCompletion, FailedRetryIsNotRemembered) {
  HttpTestServer server;
  // The first call gets 422, retries without the field and gets 401; that second answer is the
  // error reported. The second call gets 400 twice, as the last reply repeats, which makes four
  // requests.
  server.replies("/chat/completions", {Reply::with(422, "bad"), Reply::with(401, "nope"), Reply::with(400, "again")});
  auto p = provider("openai", server.url());
  auto r = ask(p, "k", "m", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "API request failed with status 401 Unauthorized: nope");
  auto again = ask(p, "k", "m", true);
  ASSERT_FALSE(again.has_value());
  auto got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  // Request 2 opens the second call and carries the field again, because a refusal is remembered
  // only when the retry succeeds.
  EXPECT_NE(got[2].body.find("reasoning_effort"), std::string::npos);

  // Without reasoning fields a 400 is final.
  HttpTestServer plain;
  plain.reply("/chat/completions", Reply::with(400, "bad request"));
  auto no_retry = ask(provider("openai", plain.url()), "k", "m", false);
  EXPECT_EQ(no_retry.error(), "API request failed with status 400 Bad Request: bad request");
  EXPECT_EQ(plain.requests().size(), 1u);
}

TEST(ChatCompletion, ReplyShapes) {
  struct Case {
    std::string body;
    // No value together with ok means a valid reply that holds no text, which differs from both an
    // empty string and an error.
    std::optional<std::string> content;
    bool ok = true;
  };
  // Just the first choice is read, so "later" is not picked up. Null or missing content gives no
  // value, and spaces around the text are kept. A repeated member that the client does not use,
  // such as id, is harmless, but a repeated content is an error. So are content of the wrong type,
  // a choice without a message and a reply without choices.
  const Case cases[] = {
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {R"({"choices":[{"message":{"role":"assistant"}},{"message":{"content":"later"}}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":""}}]})", std::string()},
      {R"({"id":"x","usage":{"t":1},"choices":[{"index":0,"message":{"role":"a","content":" keep  "}}]})", " keep  "},
      {R"({"id":1,"id":2,"choices":[{"message":{"content":"dup ignored"}}]})", "dup ignored"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", std::nullopt, false},
      {R"({"choices":[{"message":{"content":1}}]})", std::nullopt, false},
      {R"({"choices":[{}]})", std::nullopt, false},
      {R"({"data":[]})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    server.reply("/chat/completions", Reply::with(200, c.body));
    auto r = ask(provider("openai", server.url()));
    ASSERT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : r.error());
    if (c.ok) EXPECT_EQ(*r, c.content) << c.body;
    else EXPECT_EQ(r.error().rfind("Failed to parse API response (kind: decode): ", 0), 0u) << r.error();
  }
}

TEST(ChatCompletion, FailureTexts) {
  HttpTestServer server;
  server.reply("/chat/completions", Reply::with(200, "not json"));
  auto not_json = ask(provider("openai", server.url()));
  ASSERT_FALSE(not_json.has_value());
  // The column is left open, so the test does not depend on where the parser stops.
  EXPECT_EQ(not_json.error().rfind("Failed to parse API response (kind: decode): syntax error at line 1, column ", 0), 0u)
      << not_json.error();
  EXPECT_EQ(not_json.error().find("caused by"), std::string::npos);

  // Without a scheme the address cannot be used, so the request fails while it is being built.
  auto no_scheme = ask(provider("openai", "127.0.0.1:9/v1"));
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_EQ(no_scheme.error().rfind("HTTP request failed (kind: builder", 0), 0u) << no_scheme.error();
  // An address that cannot be parsed is replaced as a whole, since its parts cannot be told apart.
  EXPECT_EQ(redact_url("127.0.0.1:9/v1/chat/completions"), "<invalid URL>");

  const std::string port = std::to_string(murvelle::testing::closed_port());
  // Carries a user name and password. The expected text shows the address without them, so they
  // must not reach the error.
  const std::string base = "http://user:pw@127.0.0.1:" + port + "/v1";
  auto refused = ask(provider("openai", base));
  ASSERT_FALSE(refused.has_value());
  const std::string expected = "HTTP request failed (kind: connect, request, url: http://127.0.0.1:" + port +
                               "/v1/chat/completions): caused by: ";
  EXPECT_EQ(refused.error().rfind(expected, 0), 0u) << refused.error();

  HttpTestServer untouched;
  struct KeyCase {
    std::string id, key, message;
  };
  const KeyCase keys[] = {
      {"openai", "sk\nx", "Invalid authorization header value: failed to parse header value"},
      {"anthropic", "sk\x7f", "Invalid API key header value: failed to parse header value"},
  };
  // A newline or a DEL byte is not allowed in a header value. The call fails before anything is
  // sent, which the empty request list confirms, and the message names the header that this
  // provider would have used.
  for (const auto& k : keys) EXPECT_EQ(ask(provider(k.id, untouched.url()), k.key).error(), k.message);
  EXPECT_TRUE(untouched.requests().empty());
}

TEST(ChatCompletion, ErrorBodiesAreCutAndCarryNoKey) {
  HttpTestServer server;
  const std::string key = "sk-secret-123";
  // The server repeats the key in its answer, as a service may do, followed by far more text than
  // an error should show.
  server.reply("/chat/completions", Reply::with(401, "invalid key " + key + " " + std::string(5000, 'z')));
  auto r = ask(provider("openai", server.url()), key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find(key), std::string::npos);
  EXPECT_EQ(r.error().rfind("API request failed with status 401 Unauthorized: invalid key <redacted> zzz", 0), 0u);
  // The fixed beginning takes 49 bytes and the ellipsis 3, so 100 leaves enough room above the cut
  // body.
  EXPECT_LT(r.error().size(), kMaxErrorBodyBytes + 100);
  // The bad byte sits after 3000 letters, beyond the limit, so it is cut away and just the
  // ellipsis follows. In the short text below, a bad byte becomes the replacement character
  // U+FFFD.
  EXPECT_EQ(error_body_text(std::string(3000, 'a') + "\xff", ""), std::string(kMaxErrorBodyBytes, 'a') + "…");
  EXPECT_EQ(error_body_text("x\xffy", ""), "x\xef\xbf\xbdy");
}

// A reply far past any rewritten dictation is refused, not pasted: one 9 MiB content string.
TEST(ChatCompletion, AnOversizedReplyIsRefused) {
  HttpTestServer server;
  // 9 << 20 is 9437184 bytes, above the limit of 8388608, which is 8 << 20.
  server.reply("/chat/completions", content_reply(std::string(9u << 20, 'w')));
  auto r = ask(provider("custom", server.url()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to parse API response (kind: body")) << r.error();
  EXPECT_TRUE(r.error().ends_with("the body is larger than 8388608 bytes")) << r.error();
}

TEST(ChatCompletion, StopTokenEndsAHangingRequest) {
  HttpTestServer server;
  server.reply("/chat/completions", Reply::hanging());
  std::stop_source stop;
  // The call blocks until it is stopped, so it needs a thread of its own.
  auto pending = std::async(std::launch::async, [&] {
    return send_chat_completion(provider("openai", server.url()), "k", "m", std::nullopt, "t", std::nullopt, false,
                                stop.get_token());
  });
  // Waits until the server has the request. An earlier stop could end the call before it was sent,
  // and the hanging reply would not be tested.
  server.wait_for(1);
  stop.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("HTTP request failed (kind: request, url: " + server.url("/chat/completions") + ")", 0), 0u)
      << r.error();
}

}  // namespace
}  // namespace murvelle::llm_client
