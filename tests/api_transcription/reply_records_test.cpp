// Strict reading of the services' replies: what is accepted, and the detail of a refusal.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api_transcription/reply_records.hpp"

namespace murvelle::api_transcription {
namespace {

// Turns each parsed reply into one line of text so that a single table can check several record
// types by string comparison. Each reader wrapper passes a body to its parse function and hands
// the result to shown, which prints either the record or the error detail. The test then walks the
// table and compares the line with the expected one. Optional fields print in quotes or as a bare
// none, so an empty string and an absent value stay distinct.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

// Each record as one line, or "error: <detail>".
template <class R>
std::string shown(const Result<R>& r, std::function<std::string(const R&)> show) {
  // A failed result is not passed to show, so the printers may read the record's fields without
  // checking.
  return r ? show(*r) : "error: " + r.error();
}

// Prints the content of every choice, so the table can tell an empty list ("choices:") from a
// choice without content ("choices: none").
std::string chat(std::string_view body) {
  // The record type is given explicitly because the compiler cannot deduce it through a
  // std::function parameter from a lambda.
  return shown<ChatCompletionResponse>(read_chat_completion_response(body), [](const auto& r) {
    std::string out = "choices:";
    for (const auto& c : r.choices) out += " " + opt(c.message.content);
    return out;
  });
}
std::string whisper(std::string_view body) {
  // The text is printed untrimmed: " hi " becomes "text  hi " with two spaces in front. The reader
  // must keep the white space, and trimming belongs to a later step.
  return shown<WhisperTranscriptionResponse>(read_whisper_response(body), [](const auto& r) { return "text " + r.text; });
}
std::string elevenlabs(std::string_view body) {
  return shown<ElevenLabsTranscriptionResponse>(read_elevenlabs_response(body),
                                                [](const auto& r) { return "text " + r.text; });
}
// Brackets mark each channel and the alternatives follow inside without a separator. Two
// alternatives print as ["a""b"], a channel with none as [], and a reply without channels as just
// "channels:".
std::string deepgram(std::string_view body) {
  return shown<DeepgramResponse>(read_deepgram_response(body), [](const auto& r) {
    std::string out = "channels:";
    for (const auto& c : r.results.channels) {
      out += " [";
      for (const auto& a : c.alternatives) out += "\"" + a.transcript + "\"";
      out += "]";
    }
    return out;
  });
}
std::string upload(std::string_view body) {
  return shown<AssemblyAIUploadResponse>(read_assemblyai_upload_response(body),
                                         [](const auto& r) { return "upload_url " + r.upload_url; });
}
// Only id and status are required. Error and text go through opt, so a missing field and an
// explicit null both print as none.
std::string transcript(std::string_view body) {
  return shown<AssemblyAITranscriptResponse>(read_assemblyai_transcript_response(body), [](const auto& r) {
    return "id " + r.id + " status " + r.status + " error " + opt(r.error) + " text " + opt(r.text);
  });
}

// One row of the table: a label for failure messages, the wrapper to call, the reply body and the
// line it must produce.
struct Case {
  const char* what;
  // A std::function lets rows with different record types share one array, since every wrapper
  // takes a body and returns a string.
  std::function<std::string(std::string_view)> read;
  std::string body;
  std::string expected;  // exact, or a prefix when it ends in "..."
};

// Unknown keys are ignored, even when repeated inside an ignored object, while a known field given
// twice is refused. Null is accepted for optional fields and refused for required ones. Once the
// value has ended, only white space may follow.
TEST(ReplyRecords, AcceptedAndRefusedBodies) {
  const Case cases[] = {
      // Chat completion.
      {"empty choices", chat, R"({"choices":[]})", "choices:"},
      {"content absent, null, text", chat,
       R"({"choices":[{"message":{}},{"message":{"content":null}},{"message":{"content":"hi","role":"assistant"}}]})",
       R"(choices: none none "hi")"},
      {"extra keys anywhere", chat,
       R"({"id":"x","usage":{"choices":1,"choices":2},"choices":[{"index":0,"message":{"content":"a","extra":[1,{"b":null}]},"logprobs":null}]})",
       R"(choices: "a")"},
      {"no choices", chat, R"({"id":"x"})", "error: missing field `choices` at line 1 column 10"},
      {"choice not an object", chat, R"({"choices":["x"]})",
       R"(error: invalid type: string "x", expected struct Choice at line 1 column 15)"},
      {"message missing", chat, R"({"choices":[{}]})", "error: missing field `message` at line 1 column 14"},
      {"content a number", chat, R"({"choices":[{"message":{"content":5}}]})",
       "error: invalid type: integer `5`, expected a string at line 1 column 35"},
      {"content twice", chat, R"({"choices":[{"message":{"content":null,"content":"a"}}]})",
       "error: duplicate field `content` at line 1 column 48"},
      // Whisper-style and ElevenLabs.
      {"text", whisper, R"({"text":" hi ","segments":[]})", "text  hi "},
      {"empty text", elevenlabs, R"({"text":"","language_code":"en"})", "text "},
      {"text repeated", whisper, R"({"text":"a","text":"b"})", "error: duplicate field `text` at line 1 column 18"},
      {"text missing", elevenlabs, "{\n  \"detail\": \"x\"\n}", "error: missing field `text` at line 3 column 1"},
      {"text null", whisper, R"({"text":null})", "error: invalid type: null, expected a string at line 1 column 12"},
      {"not an object", whisper, R"("text")",
       R"(error: invalid type: string "text", expected struct WhisperTranscriptionResponse at line 1 column 6)"},
      {"second value", whisper, R"({"text":"a"} {"text":"b"})", "error: trailing characters at line 1 column 14"},
      {"second value without space", elevenlabs, R"({"text":"a"}1)", "error: trailing characters at line 1 column 13"},
      {"trailing white space", whisper, "{\"text\":\"a\"}\r\n\t ", "text a"},
      {"not JSON", whisper, "<html>Bad Gateway</html>", "error: ..."},
      {"cut short", whisper, R"({"text":"a)", "error: ..."},
      {"empty body", elevenlabs, "", "error: ..."},
      // Deepgram.
      {"first alternative", deepgram,
       R"({"metadata":{},"results":{"channels":[{"alternatives":[{"transcript":"a","confidence":0.9,"words":[]},{"transcript":"b"}]}]}})",
       R"(channels: ["a""b"])"},
      {"no channels", deepgram, R"({"results":{"channels":[]}})", "channels:"},
      {"no alternatives", deepgram, R"({"results":{"channels":[{"alternatives":[]}]}})", "channels: []"},
      {"no results", deepgram, R"({"metadata":{}})", "error: missing field `results` at line 1 column 15"},
      {"transcript missing", deepgram, R"({"results":{"channels":[{"alternatives":[{"confidence":1}]}]}})",
       "error: missing field `transcript` at line 1 column 57"},
      {"channel a string", deepgram, R"({"results":{"channels":["x"]}})",
       R"(error: invalid type: string "x", expected struct DeepgramChannel at line 1 column 27)"},
      {"channels an object", deepgram, R"({"results":{"channels":{}}})",
       "error: invalid type: map, expected a sequence at line 1 column 24"},
      {"results a number", deepgram, R"({"results":1.5})",
       "error: invalid type: floating point `1.5`, expected struct DeepgramResults at line 1 column 14"},
      // AssemblyAI.
      {"upload", upload, R"({"upload_url":"https://cdn/x"})", "upload_url https://cdn/x"},
      {"upload_url missing", upload, R"({"url":"https://cdn/x"})", "error: missing field `upload_url` at line 1 column 23"},
      {"poll with id and status only", transcript, R"({"id":"j1","status":"queued"})",
       "id j1 status queued error none text none"},
      {"null text and error", transcript, R"({"id":"j1","status":"completed","text":null,"error":null})",
       "id j1 status completed error none text none"},
      {"error text", transcript, R"({"status":"error","error":"bad audio","id":"j"})",
       R"(id j status error error "bad audio" text none)"},
      {"null id", transcript, R"({"id":null,"status":"queued"})",
       "error: invalid type: null, expected a string at line 1 column 10"},
      {"status missing", transcript, R"({"id":"j"})", "error: missing field `status` at line 1 column 10"},
      {"error a boolean", transcript, R"({"id":"j","status":"error","error":true})",
       "error: invalid type: boolean `true`, expected a string at line 1 column 39"},
      {"text twice", transcript, R"({"id":"j","status":"completed","text":"a","text":"a"})",
       "error: duplicate field `text` at line 1 column 48"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, since all rows share the same checks.
    SCOPED_TRACE(c.what);
    const std::string got = c.read(c.body);
    // The view points into the row's own string, which outlives it, so the suffix can be cut
    // without a copy.
    std::string_view want = c.expected;
    // Broken JSON, a cut-off body and an empty body use this form. Their exact wording is left
    // open, but the result must be an error that still gives a position.
    if (want.ends_with("...")) {
      // Drops the three dots, so "error: ..." becomes the prefix "error: ".
      want.remove_suffix(3);
      EXPECT_TRUE(got.starts_with(want)) << got;
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    } else {
      // The other rows must match to the last character, including the column number.
      EXPECT_EQ(got, c.expected);
    }
  }
}

}  // namespace
}  // namespace murvelle::api_transcription
