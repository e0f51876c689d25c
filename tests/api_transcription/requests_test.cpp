// Each service's request shape as a loopback stand-in of it receives it, and what its
// replies turn into; then the failures every family shares.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_transcription/api_transcription.hpp"
#include "api_transcription/upload_audio.hpp"
#include "lib/log_capture.hpp"
#include "support/http_test_server.hpp"
#include "support/multipart.hpp"

namespace murvelle::api_transcription {
namespace {

using namespace std::chrono_literals;
using settings::LlmProviderType;
using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Reply;

// Sends a short five-sample recording through transcribe to a loopback server and compares what
// arrives with what each provider expects. Three request shapes are covered: a multipart form, a
// JSON chat body with base64 audio, and a raw WAV body with its options in the URL. A test sets
// the reply for a path first, then calls transcribe, then reads the recorded requests. The helpers
// reduce a request to comparable text by replacing the audio and the random boundary. The last
// test covers the checks made before anything is sent.
const std::vector<float> kSamples{0.0f, 0.5f, -0.5f, 1.0f, -1.0f};
// Encoded anew on each call, which works as a reference because the same samples give the same
// bytes. A failed conversion is not handled here.
std::string wav() { return *samples_to_wav_bytes(kSamples); }

Reply json_reply(std::string body, int status = 200) {
  return Reply::with(status, std::move(body), {{"Content-Type", "application/json"}});
}

// What a multipart request carried: parts as "name[filename|type]=data" with the WAV shown as <wav>.
std::vector<std::string> form_of(const RecordedRequest& r) {
  std::string error;
  auto form = testing::parse_form_data(r.header("content-type").value_or(""), r.body, &error);
  // A body that does not parse is reported here, and the empty list returned below then fails the
  // caller's comparison as well.
  EXPECT_TRUE(form) << error;
  std::vector<std::string> out;
  if (!form) return out;
  for (const auto& p : form->parts) {
    std::string line = p.name;
    // The bracket appears when either value is present, with "-" for the one missing, so a plain
    // text field shows as "model=m".
    if (p.filename || p.content_type) line += "[" + p.filename.value_or("-") + "|" + p.content_type.value_or("-") + "]";
    // Replacing the audio keeps failure messages readable and still proves the bytes, since
    // anything else would be printed raw.
    line += "=" + (p.data == wav() ? std::string("<wav>") : p.data);
    out.push_back(line);
  }
  return out;
}

// The request without the boundary, which is fresh every time.
std::string without_boundary(const RecordedRequest& r) {
  auto form = testing::parse_form_data(r.header("content-type").value_or(""), r.body);
  std::string text = r.method + " " + r.target + "\n";
  for (const auto& [name, value] : r.headers)
    if (name != "host") text += name + ": " + value + "\n";
  text += r.body;
  // A body that is not a form has no boundary to replace and is compared as it arrived.
  if (!form) return text;
  // The boundary occurs in the content-type header as well as around each part, so the replacement
  // runs over the joined text until none is left.
  for (size_t at; (at = text.find(form->boundary)) != std::string::npos;) text.replace(at, form->boundary.size(), "B");
  return text;
}

// "auto" and an empty language leave the field out, but the match is case-sensitive: "Auto" is
// sent as it stands. Elevenlabs shortens zh-Hans and zh-Hant to zh, while Whisper and Groq get the
// full tag. An empty model becomes scribe_v1 for Elevenlabs only; Groq sends an empty field, and a
// single space counts as a model.
TEST(MultipartRequests, FormFieldsHeadersAndLanguages) {
  HttpTestServer server;
  server.reply("/v1/audio", json_reply(R"({"text":"  hallo welt \n"})"));
  const struct {
    LlmProviderType provider;
    std::string model, language;
    std::vector<std::string> form;
  } cases[] = {
      {LlmProviderType::Whisper, "whisper-1", "de", {"file[audio.wav|audio/wav]=<wav>", "model=whisper-1", "language=de"}},
      {LlmProviderType::Groq, "", "auto", {"file[audio.wav|audio/wav]=<wav>", "model="}},
      {LlmProviderType::Whisper, "m", "", {"file[audio.wav|audio/wav]=<wav>", "model=m"}},
      {LlmProviderType::Whisper, "m", "Auto", {"file[audio.wav|audio/wav]=<wav>", "model=m", "language=Auto"}},
      {LlmProviderType::Groq, "m", "zh-Hans", {"file[audio.wav|audio/wav]=<wav>", "model=m", "language=zh-Hans"}},
      {LlmProviderType::Elevenlabs, "", "de", {"file[audio.wav|audio/wav]=<wav>", "model_id=scribe_v1", "language_code=de"}},
      {LlmProviderType::Elevenlabs, " ", "zh-Hans", {"file[audio.wav|audio/wav]=<wav>", "model_id= ", "language_code=zh"}},
      {LlmProviderType::Elevenlabs, "scribe_v2", "zh-Hant", {"file[audio.wav|audio/wav]=<wav>", "model_id=scribe_v2", "language_code=zh"}},
      {LlmProviderType::Elevenlabs, "m", "Auto", {"file[audio.wav|audio/wav]=<wav>", "model_id=m", "language_code=Auto"}},
      {LlmProviderType::Elevenlabs, "m", "auto", {"file[audio.wav|audio/wav]=<wav>", "model_id=m"}},
  };
  // The server keeps the requests of earlier rows, so the expected total grows by one with each
  // row. An extra request would break the count.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(settings::to_string(c.provider)) + " " + c.model + " " + c.language);
    auto text = transcribe(c.provider, "sk-k", server.url("/v1/audio"), c.model, "p", "w", c.language, kSamples);
    ASSERT_TRUE(text) << text.error();
    // The outer spaces and the newline of the reply are trimmed, the inner space is kept.
    EXPECT_EQ(*text, "hallo welt");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), ++seen);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/audio");
    EXPECT_EQ(form_of(r), c.form);
    EXPECT_TRUE(r.header("content-type")->starts_with("multipart/form-data; boundary="));
    // An Expect header would make the client wait for an interim answer before sending the body.
    EXPECT_FALSE(r.header("expect"));
    // The key must travel in exactly one header, so the other provider family's header is checked
    // to be absent.
    if (c.provider == LlmProviderType::Elevenlabs) {
      EXPECT_EQ(r.header("xi-api-key"), "sk-k");
      EXPECT_FALSE(r.header("authorization"));
    } else {
      EXPECT_EQ(r.header("authorization"), "Bearer sk-k");
      EXPECT_FALSE(r.header("xi-api-key"));
    }
    // Text fields carry no type of their own; the file part carries its name and type.
    auto form = testing::parse_form_data(*r.header("content-type"), r.body);
    ASSERT_TRUE(form);
    // Starts at 1 to skip the file part. One header means a text field has its disposition and
    // nothing more.
    for (size_t i = 1; i < form->parts.size(); ++i) EXPECT_EQ(form->parts[i].headers.size(), 1u);
    EXPECT_EQ(form->parts[0].headers[0].second, R"(form-data; name="file"; filename="audio.wav")");
  }
}

TEST(MultipartRequests, SameFieldsGiveTheSameRequestForEachPairOfProviders) {
  HttpTestServer server;
  // One body serves both families: the form-based providers read "text" and the chat-based ones
  // read "choices".
  server.reply("/x", json_reply(R"({"text":"t","choices":[{"message":{"content":"t"}}]})"));
  const std::pair<LlmProviderType, LlmProviderType> pairs[] = {{LlmProviderType::Groq, LlmProviderType::Whisper},
                                                               {LlmProviderType::Gemini, LlmProviderType::Custom}};
  for (const auto& [a, b] : pairs) {
    ASSERT_TRUE(transcribe(a, "k", server.url("/x"), "m", "", "kw", "de", kSamples));
    ASSERT_TRUE(transcribe(b, "k", server.url("/x"), "m", "", "kw", "de", kSamples));
    auto r = server.requests();
    ASSERT_GE(r.size(), 2u);
    // The last two requests are the ones this pass made. Method, target, headers apart from host,
    // and body must all agree.
    EXPECT_EQ(without_boundary(r[r.size() - 2]), without_boundary(r.back()));
  }
  auto r = server.requests();
  // The first two requests are the Groq and Whisper forms. Their boundaries must differ, which is
  // also why the comparison above has to replace them.
  EXPECT_NE(testing::parse_form_data(*r[0].header("content-type"), r[0].body)->boundary,
            testing::parse_form_data(*r[1].header("content-type"), r[1].body)->boundary);
}

// The language is worked into the instruction only when the prompt is blank or exactly the default
// text. Any other prompt is used unchanged, with its leading spaces. Even the default with one
// space added counts as the user's own, so "de" is then not mentioned.
TEST(ChatRequest, BodyIsExactAndTheInstructionFollowsPromptAndLanguage) {
  HttpTestServer server;
  server.reply("/v1beta/openai/chat/completions",
               json_reply(R"({"choices":[{"message":{"role":"assistant","content":" Hallo.\n"}}]})"));
  const std::string kDefault = "Transcribe this audio. Return only the transcribed text without any additional commentary.";
  const std::string kGerman = "Transcribe this audio in de. Return only the transcribed text without any additional commentary.";
  const struct {
    std::string prompt, language, instruction;
  } cases[] = {
      {"", "de", kGerman},
      {"   \t", "de", kGerman},
      {kDefault, "de", kGerman},
      {kDefault, "auto", kDefault},
      {"", "", kDefault},
      {kDefault + " ", "de", kDefault + " "},
      {"  Write it down, \"exactly\".", "de", "  Write it down, \"exactly\"."},
      {"", "zh-Hans", "Transcribe this audio in zh-Hans. Return only the transcribed text without any additional commentary."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + "|" + c.language);
    EXPECT_EQ(chat_instruction(c.prompt, c.language), c.instruction);
  }

  // The key holds a space, a quote and a non-ASCII letter, and must reach the header without
  // escaping.
  auto text = transcribe(LlmProviderType::Gemini, "AIza key+/=\"é", server.url("/v1beta/openai/chat/completions"), "",
                         "", "", "de", kSamples);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hallo.");
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("authorization"), "Bearer AIza key+/=\"é");
  // A string comparison also fixes the order of the JSON keys. The empty model is sent as "", with
  // no default put in its place.
  EXPECT_EQ(r.body, R"({"model":"","messages":[{"role":"user","content":[{"type":"text","text":")" + kGerman +
                        R"("},{"type":"input_audio","input_audio":{"data":")" + base64_encode(wav()) +
                        R"(","format":"wav"}}]}]})");
}

// Only the first choice counts. No choices, or a first choice with null or absent content, is an
// error, whereas an empty string is a valid, empty transcription. Trimming covers Unicode spaces
// such as U+3000 and U+2003.
TEST(ChatRequest, ReplyShapes) {
  const struct {
    std::string body;
    std::string result;  // "error: ..." for a failure
  } cases[] = {
      {R"({"choices":[]})", "error: No transcription in chat API response"},
      {R"({"choices":[{"message":{"content":null}}]})", "error: No transcription in chat API response"},
      {R"({"choices":[{"message":{}}]})", "error: No transcription in chat API response"},
      {R"({"choices":[{"message":{"content":""}}]})", ""},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first"},
      {R"({"choices":[{"message":{"content":"\u3000 wide \u2003"}}]})", "wide"},
      {R"({"choices":{}})", "error: Failed to parse chat API response: invalid type: map, expected a sequence at line 1 column 12"},
  };
  HttpTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each row sets a new reply for the same path before its own call.
    server.reply("/chat", json_reply(c.body));
    auto text = transcribe(LlmProviderType::Custom, "k", server.url("/chat"), "m", "", "", "", kSamples);
    // Folds success and failure into one string, so both kinds of row share a column.
    EXPECT_EQ(text ? *text : "error: " + text.error(), c.result);
  }
}

// Parameters come in a fixed order: model, language, smart_format, then one keywords entry per
// word or phrase. The keyword list is split at commas, trimmed, and cleared of empty items, but
// duplicates stay: " foo bar, ,baz," gives foo+bar and baz. An existing query is kept in front and
// a fragment stays at the end. Encoding is that of forms, with a space as "+" and "~" as %7E.
TEST(DeepgramRequest, QueryHeadersAndBody) {
  const struct {
    std::string endpoint, model, language, keywords, url;
  } cases[] = {
      {"https://api.example/v1/listen", "nova-3", "zh-Hant", " foo bar, ,baz,",
       "https://api.example/v1/listen?model=nova-3&language=zh&smart_format=true&keywords=foo+bar&keywords=baz"},
      {"https://api.example/v1/listen", "", "auto", "", "https://api.example/v1/listen?smart_format=true"},
      {"https://api.example/v1/listen?tier=x", "", "", ",, , ", "https://api.example/v1/listen?tier=x&smart_format=true"},
      {"https://api.example/v1/listen", "m", "Auto", "a&b=c#d,a&b=c#d,Ünï",
       "https://api.example/v1/listen?model=m&language=Auto&smart_format=true&keywords=a%26b%3Dc%23d&keywords=a%26b%3Dc%23d"
       "&keywords=%C3%9Cn%C3%AF"},
      {"https://api.example/v1/listen#top", "", "de", "*-._~", "https://api.example/v1/listen?language=de&smart_format=true&keywords=*-._%7E#top"},
  };
  for (const auto& c : cases) {
    auto url = deepgram_url(c.endpoint, c.model, c.language, c.keywords);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.url);
  }
  // An endpoint without a scheme fails while the URL is built, and the error says which setting is
  // wrong.
  EXPECT_EQ(transcribe(LlmProviderType::Deepgram, "k", "api.example/v1/listen", "", "", "", "", kSamples).error(),
            "Invalid Deepgram endpoint URL: relative URL without a base");

  HttpTestServer server;
  server.reply("/v1/listen",
               json_reply(R"({"metadata":{"x":1},"results":{"channels":[{"alternatives":[{"transcript":" ok ","confidence":1}]}]}})"));
  auto text = transcribe(LlmProviderType::Deepgram, "dg-key", server.url("/v1/listen"), "nova-3", "", "foo bar", "de",
                         kSamples);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "ok");
  auto r = server.requests().at(0);
  EXPECT_EQ(r.target, "/v1/listen?model=nova-3&language=de&smart_format=true&keywords=foo+bar");
  // This service takes the word "Token" before the key, where the Whisper and chat requests use
  // "Bearer".
  EXPECT_EQ(r.header("authorization"), "Token dg-key");
  EXPECT_EQ(r.header("content-type"), "audio/wav");
  // The recording is the whole body, with no form or base64 around it.
  EXPECT_EQ(r.body, wav());

  server.reply("/v1/listen", json_reply(R"({"results":{"channels":[]}})"));
  // No channels means nothing was heard and gives an empty text. The chat reply differs here, as
  // its empty choices list is an error.
  EXPECT_EQ(transcribe(LlmProviderType::Deepgram, "k", server.url("/v1/listen"), "", "", "", "", kSamples), "");
  server.reply("/v1/listen", json_reply(R"({"results":{"channels":[{"alternatives":[]}]}})"));
  EXPECT_EQ(transcribe(LlmProviderType::Deepgram, "k", server.url("/v1/listen"), "", "", "", "", kSamples), "");
}

TEST(BatchEntry, ChecksComeFirstAndTheStartLineHidesSecrets) {
  HttpTestServer server;
  for (auto provider : {LlmProviderType::Gemini, LlmProviderType::GeminiLive, LlmProviderType::Groq,
                        LlmProviderType::Whisper, LlmProviderType::Elevenlabs, LlmProviderType::Deepgram,
                        LlmProviderType::Assemblyai, LlmProviderType::Custom}) {
    // No samples gives an empty text even though the key is empty too, so the audio check runs
    // before the key check.
    EXPECT_EQ(transcribe(provider, "", server.url("/"), "m", "", "", "de", {}), "");
    // With samples present the empty key is reported for all providers, GeminiLive included, so
    // this check precedes the refusal of streaming providers.
    EXPECT_EQ(transcribe(provider, "", server.url("/"), "m", "", "", "de", kSamples).error(), "API key is not configured");
  }
  EXPECT_TRUE(server.requests().empty());

  // Must exist before the calls below, since it collects the lines they log.
  testing::LogCapture capture;
  // A single space passes as a key, which lets the call get as far as the start line before it is
  // refused.
  EXPECT_EQ(transcribe(LlmProviderType::GeminiLive, " ", "wss://live.example/ws?key=SECRET", "", "", "", "", kSamples).error(),
            "GeminiLive provider uses WebSocket streaming and cannot be used for batch transcription");
  (void)transcribe(LlmProviderType::Elevenlabs, "", "https://x.example/", "m", "", "", "", kSamples);
  (void)transcribe(LlmProviderType::Assemblyai, "k", "", "", "", "", "", {});
  const auto lines = capture.lines();
  // The other two calls return at the key check and the audio check, before the start line is
  // logged.
  ASSERT_EQ(lines.size(), 1u);
  // The endpoint is logged without its query, where the key sits. The empty model leaves two
  // spaces before "at".
  EXPECT_EQ(lines[0],
            "[murvelle_lib::api_transcription][DEBUG] Starting API transcription with provider: GeminiLive, model:  at "
            "endpoint: wss://live.example/ws");
}

}  // namespace
}  // namespace murvelle::api_transcription
