// What every family does when the service is not there, refuses, hangs, answers oddly or
// when the key could not travel in a header; and that the key stays out of logs and texts.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_transcription/api_transcription.hpp"
#include "lib/log_capture.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace murvelle::api_transcription {
namespace {

using namespace std::chrono_literals;
using settings::LlmProviderType;
using testing::HttpTestServer;
using testing::Reply;

// Drives transcribe() for several providers against local servers that refuse, hang, break off,
// redirect or send odd bytes. outcome() folds text and error into one string, so a table column
// can hold either, and whisper_at() fixes every argument except address, key and options. A test
// scripts its paths, makes the calls and compares the outcome. Where the point is that something
// must not be sent, it also checks what the server recorded.
const std::vector<float> kSamples{0.1f, 0.2f};

// The prefix keeps a transcript that happens to read like an error apart from a real one.
std::string outcome(const Result<std::string>& r) { return r ? "text: " + *r : "error: " + r.error(); }

Result<std::string> whisper_at(const std::string& url, const std::string& key = "k", const RequestOptions& t = {}) {
  return transcribe(LlmProviderType::Whisper, key, url, "m", "", "", "", kSamples, t);
}

TEST(Failures, StatusMessagesUseTheStandardPhraseAndTheBodyAsReceived) {
  HttpTestServer server;
  Reply nope = Reply::with(401, R"({"error":{"message":"Invalid key"}})", {{"Content-Type", "application/json"}});
  // The server sends its own reason phrase, yet the messages below say "Unauthorized": the phrase
  // is derived from the status code.
  nope.reason = "Nope";
  server.reply("/x", nope);
  // The prefix names the API family, not the provider: Groq reports as Whisper and Gemini as Chat.
  const struct {
    LlmProviderType provider;
    std::string prefix;
  } cases[] = {
      {LlmProviderType::Gemini, "Chat"},
      {LlmProviderType::Groq, "Whisper"},
      {LlmProviderType::Elevenlabs, "ElevenLabs"},
      {LlmProviderType::Deepgram, "Deepgram"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(transcribe(c.provider, "k", server.url("/x"), "m", "", "", "", kSamples)),
              "error: " + c.prefix + R"( API request failed with status 401 Unauthorized: {"error":{"message":"Invalid key"}})");

  // Bodies are decoded by their declared charset, so byte E9 becomes é under ISO-8859-1. With no
  // charset or an unknown one they are read as UTF-8, and a bad byte becomes U+FFFD. The first
  // JSON object in the trailing case is 12 characters long, so the error points at column 13; the
  // repeated key ends at column 18. An empty 204 counts as success and fails only in the parser.
  const struct {
    Reply reply;
    std::string result;
  } bodies[] = {
      {Reply::with(599, "x\xff y", {}), "error: Whisper API request failed with status 599 <unknown status code>: x\uFFFD y"},
      {Reply::with(500, "caf\xe9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}),
       "error: Whisper API request failed with status 500 Internal Server Error: café"},
      {Reply::with(500, "caf\xe9", {{"Content-Type", "text/plain; charset=\"x-no-such-set\""}}),
       "error: Whisper API request failed with status 500 Internal Server Error: caf\uFFFD"},
      {Reply::with(200, "{\"text\":\"gr\xfc\xdf\"}", {{"Content-Type", "application/json;charset=latin1"}}), "text: grüß"},
      {Reply::with(200, "<html>ok</html>", {}), "error: Failed to parse Whisper API response: ..."},
      {Reply::with(200, R"({"text":"a"}{"text":"b"})", {}),
       "error: Failed to parse Whisper API response: trailing characters at line 1 column 13"},
      {Reply::with(200, R"({"text":"a","text":"a"})", {}),
       "error: Failed to parse Whisper API response: duplicate field `text` at line 1 column 18"},
      {Reply::with(204, "", {}), "error: Failed to parse Whisper API response: ..."},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.result);
    server.reply("/x", b.reply);
    const std::string got = outcome(whisper_at(server.url("/x")));
    // An expectation ending in "..." is compared only up to the dots, because the parser's wording
    // after them is not pinned down.
    if (b.result.ends_with("..."))
      EXPECT_TRUE(got.starts_with(b.result.substr(0, b.result.size() - 3))) << got;
    else
      EXPECT_EQ(got, b.result);
  }
}

// A host's 1 MB error page is quoted cut, in the message and in the log line alike.
TEST(Failures, ErrorBodiesAreQuotedCut) {
  HttpTestServer server;
  server.reply("/x", Reply::with(500, std::string(1 << 20, 'e'), {}));
  const std::string expected =
      "Whisper API request failed with status 500 Internal Server Error: " + std::string(2048, 'e') + "…";
  // Has to exist before the call, or the error line would be logged without being captured.
  testing::LogCapture log;
  EXPECT_EQ(outcome(whisper_at(server.url("/x"))), "error: " + expected);
  EXPECT_TRUE(log.contains("[murvelle_lib::api_transcription][ERROR] " + expected));
}

TEST(Failures, NoResponseGivesTheSendFailureWithTheClientsText) {
  HttpTestServer server;
  server.reply("/hang", Reply::hanging());
  server.reply("/closed", Reply::closing());
  server.reply("/cut", Reply::cut(R"({"text":"a long transcript"})", 5));
  RequestOptions quick;
  // Ends the hanging case quickly; the same 300 ms must show up in its error text.
  quick.idle_timeout = 300ms;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";
  // An address that cannot be parsed is reported without a URL, while the ftp one parses and is
  // refused for its scheme, so its URL is quoted. Failures before the reply's head carry the
  // family's "Failed to send" words.
  const struct {
    std::string url, expected;
  } cases[] = {
      {closed, "error: Failed to send Whisper API request: error sending request for url (" + closed + "): "},
      {"http://exa mple/v1", "error: Failed to send Whisper API request: builder error: "},
      {"ftp://127.0.0.1/v1", "error: Failed to send Whisper API request: builder error for url (ftp://127.0.0.1/v1): URL scheme is not allowed"},
      {server.url("/hang"), "error: Failed to send Whisper API request: error sending request for url (" + server.url("/hang") +
                                "): no data received for 300 ms: operation timed out"},
      {server.url("/closed"), "error: Failed to send Whisper API request: error sending request for url (" + server.url("/closed") + "): "},
      // The head came: the client's own text, without the family's words.
      {server.url("/cut"), "error: error reading a body from connection for url (" + server.url("/cut") + "): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Only the start is compared, since the rest can be the system's own wording. The second call,
    // after <<, runs only when the check fails, to show the full text.
    EXPECT_TRUE(outcome(whisper_at(c.url, "k", quick)).starts_with(c.expected)) << outcome(whisper_at(c.url, "k", quick));
  }
}

// A reply that keeps coming is ended by its size or by the whole exchange's time, even
// though bytes never stop moving.
TEST(Failures, AReplyWithoutEndIsCutOffBySizeOrTotalTime) {
  HttpTestServer server;
  // Sixteen chunks of 4096 bytes make exactly 65536, the limit set below, so the next byte is too
  // many.
  server.reply("/flood", Reply::endless(std::string(4096, 'x')));
  // One byte every 20 ms is about 30 bytes in 600 ms, far under the size limit, and the gaps are
  // far under the default idle timeout. Only the total time can end this reply.
  server.reply("/trickle", Reply::endless("x", 20ms));
  RequestOptions bounded;
  bounded.max_reply_bytes = 64 * 1024;
  bounded.total_timeout = 600ms;
  const struct {
    std::string path, ending;
  } cases[] = {
      {"/flood", ": the body is larger than 65536 bytes"},
      {"/trickle", ": operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = outcome(whisper_at(server.url(c.path), "k", bounded));
    EXPECT_TRUE(got.starts_with("error: error reading a body from connection for url (" + server.url(c.path) + "): "))
        << got;
    EXPECT_TRUE(got.ends_with(c.ending)) << got;
  }
}

TEST(Failures, CertificatesAreChecked) {
  testing::TempDir dir;
  const auto certs = testing::make_test_certificates(dir.path());
  HttpTestServer good({certs.leaf_pem, certs.leaf_key_pem});
  HttpTestServer wrong_name({certs.wrong_pem, certs.wrong_key_pem});
  HttpTestServer rogue({certs.rogue_pem, certs.rogue_key_pem});
  // All three give the same good reply, so a refusal can come only from the certificate.
  for (auto* s : {&good, &wrong_name, &rogue}) s->reply("/x", Reply::with(200, R"({"text":"over tls"})", {}));
  RequestOptions trusting;
  trusting.ca_file = certs.ca_cert.string();
  EXPECT_EQ(outcome(whisper_at(good.url("/x"), "k", trusting)), "text: over tls");
  // The last entry is the good server without ca_file: the certificate accepted above must fail
  // when its issuer is not trusted.
  const struct {
    std::string url;
    RequestOptions options;
  } refused[] = {{wrong_name.url("/x"), trusting}, {rogue.url("/x"), trusting}, {good.url("/x"), {}}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    EXPECT_TRUE(outcome(whisper_at(c.url, "k", c.options))
                    .starts_with("error: Failed to send Whisper API request: error sending request for url (" + c.url + "): "))
        << outcome(whisper_at(c.url, "k", c.options));
  }
  // Only the trusted call was recorded. The refused ones ended in the TLS handshake, before any
  // request with the key or the audio went out.
  EXPECT_EQ(good.requests().size(), 1u);
  EXPECT_TRUE(wrong_name.requests().empty());
  EXPECT_TRUE(rogue.requests().empty());

  // SSL_CERT_FILE names the trusted certificates for batch requests as for every client.
  ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
  // No ca_file is passed, so trust comes from the variable alone. Earlier calls in this process
  // ran without it, which means it cannot be read once and remembered. It applies to the whole
  // process and is removed again so that later tests do not inherit it.
  EXPECT_EQ(outcome(whisper_at(good.url("/x"))), "text: over tls");
  EXPECT_TRUE(outcome(whisper_at(rogue.url("/x"))).starts_with("error: Failed to send Whisper API request: "));
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(good.requests().size(), 2u);
}

TEST(Failures, KeysTravelByteExactOrNotAtAll) {
  HttpTestServer server;
  server.reply("/x", Reply::with(200, R"({"text":"ok"})", {}));
  for (std::string key : {"a b", "\"quoted\"", "+/=", "schlüssel", " lead"}) {
    ASSERT_EQ(outcome(transcribe(LlmProviderType::Elevenlabs, key, server.url("/x"), "", "", "", "", kSamples)), "text: ok");
    // Leading spaces are not part of an HTTP header value, so " lead" arrives as "lead". Inner
    // spaces, quotes and the UTF-8 bytes of ü must arrive unchanged.
    EXPECT_EQ(server.requests().back().header("xi-api-key"), key.substr(key.find_first_not_of(' ')));
  }
  const size_t sent = server.requests().size();
  // A line break would let the key start a header of its own. The key with a zero byte is built
  // with an explicit length, because a plain literal would stop at "a". Tab is refused as well,
  // although HTTP allows it inside a header value.
  for (const std::string& key : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3), "a\tb", "a\x7f", "a\x1b"}) {
    for (auto provider : {LlmProviderType::Custom, LlmProviderType::Groq, LlmProviderType::Elevenlabs,
                          LlmProviderType::Deepgram, LlmProviderType::Assemblyai}) {
      auto r = transcribe(provider, key, server.url("/x"), "m", "", "", "", kSamples);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("failed to parse header value"), std::string::npos) << r.error();
      // AssemblyAI fails at its first step, the upload, and so uses different words from the
      // single-request families.
      EXPECT_TRUE(r.error().starts_with("Failed to send") || r.error().starts_with("Failed to upload audio to AssemblyAI"))
          << r.error();
    }
  }
  // Six keys times five providers make thirty attempts, and none reached the server.
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(Failures, RedirectsAreFollowedOnlyWithinTheOrigin) {
  // The servers share a host but listen on different ports, which is enough to make them different
  // origins.
  HttpTestServer service, elsewhere;
  elsewhere.reply("/steal", Reply::with(200, R"({"text":"stolen"})", {}));
  // Status 307 keeps the method and body, so the audio form has to be posted again. The relative
  // address stays on this server.
  service.reply("/moved", Reply::with(307, "", {{"Location", "/v1/audio"}}));
  service.reply("/v1/audio", Reply::with(200, R"({"text":"here"})", {}));
  service.reply("/away", Reply::with(307, "", {{"Location", elsewhere.url("/steal")}}));

  EXPECT_EQ(outcome(whisper_at(service.url("/moved"), "sk-1")), "text: here");
  auto r = service.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].method, "POST");
  // The key goes along on the second request because the origin has not changed.
  EXPECT_EQ(r[1].header("authorization"), "Bearer sk-1");
  // The form is sent again whole (under a boundary of its own).
  EXPECT_EQ(r[1].body.size(), r[0].body.size());
  EXPECT_NE(r[1].body.find(R"(name="model")"), std::string::npos);

  // The message quotes the redirect's target, not the address first called.
  EXPECT_EQ(outcome(whisper_at(service.url("/away"), "sk-1")),
            "error: Failed to send Whisper API request: error following redirect for url (" + elsewhere.url("/steal") +
                "): redirect to another origin refused");
  // The refusal comes before contact, so neither key nor audio reaches the other server.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(Failures, TheKeyReachesNoLogLineAndNoMessage) {
  const std::string key = "sk-LEAK-7f3a9";
  HttpTestServer server;
  // The host repeats the key in its error body, which would normally be quoted in the message.
  server.reply("/echo", Reply::with(401, "bad key " + key, {}));
  // One body holds fields for more than one family, such as text for Whisper and upload_url, id
  // and status for AssemblyAI; unknown fields are ignored.
  server.reply("/ok", Reply::with(200, R"({"text":"fine","choices":[{"message":{"content":"x"}}],"upload_url":"u","id":"i","status":"error","error":")" + key + R"("})", {}));
  server.reply("/ok/upload", Reply::with(200, R"({"upload_url":"https://cdn/)" + key + R"("})", {}));
  server.reply("/ok/transcript", Reply::with(200, R"({"id":"i","status":"queued"})", {}));
  // The job's own error text is the key, so the path through the poll failure is covered too.
  server.reply("/ok/transcript/i", Reply::with(200, R"({"id":"i","status":"error","error":")" + key + R"("})", {}));
  RequestOptions t;
  t.poll_interval = 1ms;
  testing::LogCapture capture;
  std::vector<std::string> texts;
  for (auto provider : {LlmProviderType::Gemini, LlmProviderType::Whisper, LlmProviderType::Elevenlabs,
                        LlmProviderType::Deepgram, LlmProviderType::Assemblyai})
    for (const std::string& endpoint : std::vector<std::string>{server.url("/echo"), server.url("/ok"), server.url("/ok?key=" + key),
                                        "http://" + key + "@127.0.0.1:" + std::to_string(testing::closed_port())})
      texts.push_back(outcome(transcribe(provider, key, endpoint, "m", "", "", "", kSamples, t)));
  for (const auto& line : capture.lines()) texts.push_back(line);
  // Five providers times four endpoints give 20 outcomes, so more than 40 texts means at least 21
  // captured log lines. Without this the check below could pass on an empty log.
  ASSERT_GT(texts.size(), 40u);
  // Searches for the middle of the key, so a key that was only partly masked is found as well.
  for (const auto& text : texts) EXPECT_EQ(text.find("LEAK"), std::string::npos) << text;
}

}  // namespace
}  // namespace murvelle::api_transcription
