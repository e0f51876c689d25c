// The streaming services' URLs, headers, frames and transcript reading; the committed-text
// join, URL redaction for logs, and the live start's model table.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_transcription/live_session.hpp"
#include "live_transcription/providers.hpp"
#include "live_transcription/streaming_session.hpp"
#include "utils/url.hpp"

namespace murvelle::live_transcription {
namespace {

using platform::ws::Frame;
using platform::ws::FrameKind;

// Starts with & because the model is the first parameter; a language, when sent, comes after this
// tail.
constexpr const char* kDeepgramQuery =
    "&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&punctuate=true&smart_format=true";

// Deepgram leaves the language out for nullopt and auto, ElevenLabs for an empty string and auto.
// The match on auto is case-sensitive, so Auto goes out as a code of its own. Deepgram's " de " is
// trimmed to de. Whole URLs are compared, which pins the parameter order too.
TEST(StreamingProviders, UrlsCarryModelAndLanguageByTheLanguageRule) {
  struct Case {
    std::string url, expected;
  } cases[] = {
      {DeepgramStreaming("k", "nova-3", "auto").url(),
       std::string("wss://api.deepgram.com/v1/listen?model=nova-3") + kDeepgramQuery},
      {DeepgramStreaming("k", "nova-3", " de ").url(),
       std::string("wss://api.deepgram.com/v1/listen?model=nova-3") + kDeepgramQuery + "&language=de"},
      {DeepgramStreaming("k", "nova-3", std::nullopt).url(),
       std::string("wss://api.deepgram.com/v1/listen?model=nova-3") + kDeepgramQuery},
      {ElevenLabsStreaming("k", "scribe_v2_realtime", "en").url(),
       "wss://api.elevenlabs.io/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&language_code=en"},
      {ElevenLabsStreaming("k", "scribe_v2_realtime", "").url(),
       "wss://api.elevenlabs.io/v1/speech-to-text/realtime?model_id=scribe_v2_realtime"},
      {ElevenLabsStreaming("k", "scribe_v2_realtime", "auto").url(),
       "wss://api.elevenlabs.io/v1/speech-to-text/realtime?model_id=scribe_v2_realtime"},
      {ElevenLabsStreaming("k", "scribe_v2_realtime", "Auto").url(),
       "wss://api.elevenlabs.io/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&language_code=Auto"},
      {AssemblyAiStreaming("k", "universal-3-5-pro").url(),
       "wss://streaming.assemblyai.com/v3/ws?sample_rate=16000&encoding=pcm_s16le&speech_model=universal-3-5-pro"
       "&format_turns=true"},
      // A value cannot add parameters of its own.
      {DeepgramStreaming("k", "nova-3&x=1", "de#y").url(),
       std::string("wss://api.deepgram.com/v1/listen?model=nova-3%26x%3D1") + kDeepgramQuery + "&language=de%23y"},
      {DeepgramStreaming("k", "nova", std::nullopt, "ws://127.0.0.1:9").url(),
       std::string("ws://127.0.0.1:9/v1/listen?model=nova") + kDeepgramQuery},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url, c.expected);
}

// Deepgram needs the word Token before the key; the other two send the bare key. Closing frames
// are compared as exact text and in order: Finalize goes before CloseStream, and ElevenLabs ends
// with an empty audio chunk whose commit flag is true.
TEST(StreamingProviders, HeadersAndClosingFrames) {
  using H = platform::ws::Headers;
  EXPECT_EQ(AssemblyAiStreaming("KEY", "m").headers(), (H{{"Authorization", "KEY"}}));
  EXPECT_EQ(DeepgramStreaming("KEY", "m", std::nullopt).headers(), (H{{"Authorization", "Token KEY"}}));
  EXPECT_EQ(ElevenLabsStreaming("KEY", "m", std::nullopt).headers(), (H{{"xi-api-key", "KEY"}}));

  // Checks the frame kind while collecting payloads. It uses EXPECT because a fatal ASSERT
  // compiles only in a function returning void, and this lambda returns a value.
  auto texts = [](const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      EXPECT_EQ(f.kind, FrameKind::text);
      out.push_back(f.payload);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(AssemblyAiStreaming("k", "m").closing_messages()), (V{R"({"type":"Terminate"})"}));
  EXPECT_EQ(texts(DeepgramStreaming("k", "m", std::nullopt).closing_messages()),
            (V{R"({"type":"Finalize"})", R"({"type":"CloseStream"})"}));
  EXPECT_EQ(texts(ElevenLabsStreaming("k", "m", std::nullopt).closing_messages()),
            (V{R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})"}));
}

// Decodes low byte first by shifting, so the host's byte order does not matter: FF 3F gives
// 0x3FFF, or 16383. The uint8_t cast comes first because char may be signed, and 0xFF would then
// widen to -1 and set the high bits as well.
std::vector<int16_t> values(const std::string& bytes) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
  return out;
}

// Samples are clamped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383. The lowest value is therefore -32767, not -32768. Infinities clamp like other
// out-of-range values, and NaN becomes 0.
TEST(StreamingProviders, AudioBecomesClampedLittleEndianPcm) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> in;
    std::vector<int16_t> out;
  } cases[] = {
      {{1, -1, 2, -2}, {32767, -32767, 32767, -32767}},
      {{1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f}, {32767, -32767, 16383, -16383, 32767, -32767}},
      {{std::nanf(""), -inf, inf, 0.0f}, {0, -32767, 32767, 0}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string bytes = samples_to_pcm16le(c.in);
    EXPECT_EQ(bytes.size(), c.in.size() * 2);
    EXPECT_EQ(values(bytes), c.out);
  }
  // Little-endian on the wire, whatever the machine.
  EXPECT_EQ(samples_to_pcm16le(std::vector<float>{0.5f}), std::string("\xFF\x3F", 2));

  Frame binary = DeepgramStreaming("k", "m", std::nullopt).encode_audio(std::vector<float>{});
  EXPECT_EQ(binary.kind, FrameKind::binary);
  EXPECT_TRUE(binary.payload.empty());
  // 1 and -1 become 32767 and -32767, the bytes FF 7F 01 80, whose base64 is /38BgA==.
  Frame eleven = ElevenLabsStreaming("k", "m", std::nullopt).encode_audio(std::vector<float>{1, -1});
  EXPECT_EQ(eleven.kind, FrameKind::text);
  EXPECT_EQ(eleven.payload,
            R"({"audio_base_64":"/38BgA==","commit":false,"message_type":"input_audio_chunk","sample_rate":16000})");
}

TEST(StreamingProviders, Base64AndPercentEncoding) {
  struct Case {
    std::string in, b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFF\xFE\xFD", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.b64) << c.in;
  // The explicit length keeps the zero byte, where a bare literal would end. That fourth byte
  // opens a new base64 group, hence AA and two padding signs.
  EXPECT_EQ(base64_encode(std::string("\xFF\xFE\xFD\x00", 4)), "//79AA==");
  // Letters, digits and - _ . ~ pass unchanged. A space becomes %20, not +, and a slash is encoded
  // as well.
  EXPECT_EQ(percent_encode("nova-3_x.y~Z9"), "nova-3_x.y~Z9");
  EXPECT_EQ(percent_encode("a&b#c%d+e f/"), "a%26b%23c%25d%2Be%20f%2F");
}

// The provider is a borrowed pointer to a local of the test. An expected nullopt means the frame
// is ignored; otherwise the pair is the text and whether it is final.
struct ParseCase {
  const StreamingProvider* provider;
  Frame frame;
  std::optional<std::pair<std::string, bool>> expected;
};

// Only the JSON boolean true makes a Turn or Results message final; a missing flag, or the string
// "true" in a Turn, leaves it tentative. Empty text yields nothing, even when marked final.
// ElevenLabs decides by message type: committed_transcript is final, while final_transcript,
// despite its name, is tentative. A ping is ignored even when its payload would parse.
TEST(StreamingProviders, ParseTable) {
  AssemblyAiStreaming aai("k", "m");
  DeepgramStreaming dg("k", "m", std::nullopt);
  ElevenLabsStreaming el("k", "m", std::nullopt);
  using P = std::pair<std::string, bool>;
  const ParseCase cases[] = {
      {&aai, Frame::text(R"({"type":"Turn","transcript":"hi","end_of_turn":true})"), P{"hi", true}},
      {&aai, Frame::text(R"({"type":"Turn","transcript":"hi"})"), P{"hi", false}},
      {&aai, Frame::text(R"({"type":"Turn","transcript":"hi","end_of_turn":"true"})"), P{"hi", false}},
      {&aai, Frame::text(R"({"type":"turn","transcript":"hi","end_of_turn":true})"), std::nullopt},
      {&aai, Frame::text(R"({"type":"Turn","transcript":""})"), std::nullopt},
      {&aai, Frame::text(R"({"type":"Turn","transcript":5})"), std::nullopt},
      {&dg, Frame::text(R"({"type":"Results","channel":{"alternatives":[{"transcript":"hi"}]},"is_final":true})"),
       P{"hi", true}},
      {&dg, Frame::text(R"({"type":"Results","channel":{"alternatives":[{"transcript":"hi"}]}})"), P{"hi", false}},
      {&dg, Frame::text(R"({"type":"Results","channel":{"alternatives":[{"transcript":""}]},"is_final":true})"),
       std::nullopt},
      {&dg, Frame::text(R"({"type":"Results","channel":{"alternatives":[]},"is_final":true})"), std::nullopt},
      {&dg, Frame::text(R"({"type":"Metadata","channel":{"alternatives":[{"transcript":"hi"}]}})"), std::nullopt},
      {&el, Frame::text(R"({"message_type":"final_transcript","text":"hi"})"), P{"hi", false}},
      {&el, Frame::text(R"({"message_type":"partial_transcript","text":"hi"})"), P{"hi", false}},
      {&el, Frame::text(R"({"message_type":"committed_transcript","text":"hi"})"), P{"hi", true}},
      {&el, Frame::text(R"({"message_type":"session_started","text":"hi"})"), std::nullopt},
      // Binary frames count when they are UTF-8 text; everything else is ignored.
      {&el, Frame::binary(R"({"message_type":"committed_transcript","text":"hi"})"), P{"hi", true}},
      {&el, Frame::binary("\xFF\xFE{"), std::nullopt},
      {&el, Frame::text("not json"), std::nullopt},
      {&el, Frame::text("[1,2]"), std::nullopt},
      {&el, Frame{FrameKind::ping, R"({"message_type":"committed_transcript","text":"hi"})", std::nullopt},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.provider->parse_message(c.frame);
    std::optional<P> as_pair;
    if (got) as_pair = P{got->text, got->is_final};
    EXPECT_EQ(as_pair, c.expected) << c.frame.payload;
  }
}

// append_final adds a space only when neither side of the join has white space, and U+3000 and
// U+00A0 count as white space. The first final gets no separator and keeps its own leading space.
// With no_space set, the texts are joined directly.
TEST(CommittedText, OneSpaceBetweenFinalsUnlessWhiteSpaceIsThere) {
  struct Case {
    std::vector<std::string> finals;
    bool no_space;
    std::string expected;
  } cases[] = {
      {{"Hello", "world."}, false, "Hello world."},
      {{"Hello ", "world"}, false, "Hello world"},
      {{"Hello", " world"}, false, "Hello world"},
      {{"你好", "世界"}, false, "你好 世界"},
      {{"你好", "世界"}, true, "你好世界"},
      {{" lead"}, false, " lead"},
      {{"a\u3000", "b"}, false, "a\u3000b"},
      {{"a", "\u00A0b"}, false, "a\u00A0b"},
      {{"Hi.", "hello there"}, false, "Hi. hello there"},
  };
  for (const auto& c : cases) {
    std::string committed;
    for (const auto& f : c.finals) append_final(committed, f, c.no_space);
    EXPECT_EQ(committed, c.expected);
  }
}

// Names match whole and in either case, so Key and TOKEN are hidden but monkey and apikey are not.
// A second ? also separates parameters and comes back as &, which is why y=2 survives after the
// hidden TOKEN value. An empty value is replaced too.
TEST(RedactUrl, HidesKeyAndTokenValuesAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"wss://h/p?key=a&monkey=1&TOKEN=b?y=2", "wss://h/p?key=<redacted>&monkey=1&TOKEN=<redacted>&y=2"},
      {"wss://h/p?apikey=x&Key=y", "wss://h/p?apikey=x&Key=<redacted>"},
      {"wss://h/p", "wss://h/p"},
      {"key=abc", "key=<redacted>"},
      {"wss://h/p?a&&token=", "wss://h/p?a&&token=<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out);
  // The other family member keeps its form: no query at all.
  EXPECT_EQ(utils::redact_url("https://u:p@h/p?key=a#f"), "https://h/p");
}

// gemini_live passes its model through untouched, spaces included; the other services' names are
// trimmed. A blank model gives the default for ElevenLabs and Deepgram, and scribe_v1 and plain
// universal-streaming are replaced as well. Provider names are case-sensitive, and one without a
// live model here gives nullopt.
TEST(LiveStart, ModelTable) {
  struct Case {
    std::string provider, model;
    std::optional<std::string> used;
  } cases[] = {
      {"gemini_live", " models-x ", " models-x "},
      {"elevenlabs", "", "scribe_v2_realtime"},
      {"elevenlabs", "scribe_v1", "scribe_v2_realtime"},
      {"elevenlabs", " my_realtime ", "my_realtime"},
      {"deepgram", "   ", "nova-3"},
      {"deepgram", " nova-2 ", "nova-2"},
      {"assemblyai", "universal-streaming-english ", "universal-streaming-english"},
      {"assemblyai", "universal-streaming", "universal-3-5-pro"},
      {"assemblyai", "universal-streaming-multilingual", "universal-streaming-multilingual"},
      {"groq", "whisper", std::nullopt},
      {"gemini", "g", std::nullopt},
      {"Deepgram", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(live_model(c.provider, c.model), c.used) << c.provider << "/" << c.model;
}

}  // namespace
}  // namespace murvelle::live_transcription
