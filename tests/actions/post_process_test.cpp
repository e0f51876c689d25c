// Post-processing against a loopback provider "custom": the structured and legacy requests,
// the checks before any request, the replies that must not replace the dictation, and the
// Chinese script conversion through the real OpenCC data.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/post_process.hpp"
#include "lib/log_capture.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"
#include "support/http_test_server.hpp"

namespace murvelle::actions {
namespace {

using murvelle::testing::HttpTestServer;
using murvelle::testing::Reply;
using nlohmann::json;

constexpr const char* kPath = "/v1/chat/completions";
constexpr const char* kPrompt = "Clean this up: ${output}";

// The text goes through json(text).dump(), which quotes and escapes it, so a text that is itself
// JSON arrives as a string inside "content" and not as a nested object: {"transcription":"Hello."}
// travels as "{\"transcription\":\"Hello.\"}" and has to be parsed a second time.
Reply content(const std::string& text) {
  return Reply::with(200, R"({"choices":[{"message":{"content":)" + json(text).dump() + "}}]}");
}

class PostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = platform::FakeShell::create(temp_.path());
    configure([](settings::AppSettings&) {});
  }
  // A provider on the loopback server with a model and a selected prompt: "custom", which
  // the program knows to answer plain text only, or "openai", which it asks for structured
  // output.
  void configure(const std::function<void(settings::AppSettings&)>& more, bool structured = false,
                 HttpTestServer* server = nullptr) {
    const std::string id = structured ? "openai" : "custom";
    // ASSERT_TRUE returns from this helper only, so a failed update marks the test as failed but
    // the caller still runs on.
    ASSERT_TRUE(settings::update_settings(*app_, [&](settings::AppSettings& s) {
      settings::PostProcessProvider p;
      p.id = id;
      p.label = id;
      // The base ends at "/v1" while the replies are registered under kPath, so the program itself
      // has to add "/chat/completions".
      p.base_url = (server ? server : &server_)->url("/v1");
      p.supports_structured_output = structured;
      s.post_process_providers = {p};
      s.post_process_provider_id = id;
      s.post_process_models = {{id, "local-model"}};
      s.post_process_prompts = {settings::LLMPrompt{"p1", "Clean", kPrompt}};
      s.post_process_selected_prompt_id = "p1";
      // Runs last, so a test's change wins over the complete setup above and can also break one
      // part of it.
      more(s);
    }));
  }
  // Reads the fixture's own server_ only; requests to a server passed to configure() do not show
  // up here. A body that is not JSON makes json::parse throw, which fails the test.
  std::vector<json> bodies() {
    std::vector<json> out;
    for (const auto& r : server_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  // Declared before app_ and therefore destroyed after it: the fixture lets go of the shell before
  // the directory it was created on.
  murvelle::testing::AppTempDir temp_{"murvelle_postproc"};
  HttpTestServer server_;
  std::shared_ptr<platform::FakeShell> app_;
};

TEST_F(PostProcessTest, RepliesAndWhatTheyLeave) {
  struct Case {
    const char* name;
    bool structured;
    std::vector<Reply> replies;
    std::optional<std::string> rewrite;  // absent: the transcript stays, nothing recorded
    // Two only where the structured request itself fails and the legacy one follows.
    size_t requests;
  };
  const std::string hold = "hello world";
  const Case cases[] = {
      {"structured object", true, {content(R"({"transcription":"Hello."})")}, "Hello.", 1},
      {"think block first", true, {content("<think>hm</think>\n{\"transcription\":\"Hi \\u200bthere\"}")},
       "Hi there", 1},
      {"plain text answer", true, {content("Plain rewrite")}, "Plain rewrite", 1},
      {"object without the field", true, {content(R"({"text":"x"})")}, std::nullopt, 1},
      {"field not a string", true, {content(R"({"transcription":5})")}, std::nullopt, 1},
      {"blank field", true, {content(R"({"transcription":"  "})")}, std::nullopt, 1},
      {"no content", true, {Reply::with(200, R"({"choices":[{"message":{}}]})")}, std::nullopt, 1},
      {"structured fails, legacy answers", true, {Reply::with(500, "down"), content("Legacy.")}, "Legacy.", 2},
      {"both fail", true, {Reply::with(500, "down"), Reply::with(500, "down")}, std::nullopt, 2},
      {"legacy answers", false, {content("Rewritten")}, "Rewritten", 1},
      {"legacy blank answer", false, {content(" \n ")}, std::nullopt, 1},
      {"legacy fails", false, {Reply::with(503, "busy")}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request count starts at zero and no reply is left over
    // from the case before.
    HttpTestServer server;
    server.replies(kPath, c.replies);
    configure([](settings::AppSettings&) {}, c.structured, &server);
    auto r = postprocess_transcription(*app_, hold, true);
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.rewrite) {
      EXPECT_EQ(r.final_text, *c.rewrite);
      EXPECT_EQ(r.post_processed_text, *c.rewrite);
      // The prompt is recorded as the template, with ${output} still in it, not as the filled text
      // that was sent.
      EXPECT_EQ(r.post_process_prompt, kPrompt);
    } else {
      EXPECT_EQ(r.final_text, hold);
      EXPECT_EQ(r.post_processed_text, std::nullopt);
      EXPECT_EQ(r.post_process_prompt, std::nullopt);
    }
  }
}

// An endpoint that gives no answer is asked once, and the whole step ends within its limit
// with the transcript as it was.
TEST_F(PostProcessTest, AnEndpointWithoutAnAnswerIsAskedOnceWithinTheLimit) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // none: nothing listens on the port
    // Counted from the log, because a refused connection leaves no request on any server.
    size_t attempts;
  };
  const Case cases[] = {
      {"accepts and never answers", {Reply::hanging()}, 1},
      {"answers the head, then stalls", {[] {
         Reply r = Reply::with(200, content("late").body);
         // With zero body bytes let through, the client sees a 200 status and then waits for a
         // body that does not come.
         r.stall_after = 0;
         return r;
       }()},
       1},
      {"refuses the connection", {}, 1},
      {"fails, then the legacy request hangs", {Reply::with(500, "down"), Reply::hanging()}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    murvelle::testing::LogCapture log;
    HttpTestServer server;
    server.replies(kPath, c.replies);
    configure([&](settings::AppSettings& s) {
      if (c.replies.empty())
        s.post_process_providers[0].base_url = "http://127.0.0.1:" + std::to_string(murvelle::testing::closed_port());
    }, true, &server);
    // The 400 ms cover the whole step and not each request: in the last case the failed structured
    // request and the hanging legacy one share them.
    auto r = postprocess_transcription(*app_, "keep me", true, {}, std::chrono::milliseconds(400));
    EXPECT_EQ(r.final_text, "keep me");
    EXPECT_EQ(r.post_processed_text, std::nullopt);
    size_t attempts = 0;
    // The comparison adds 1 for a line that holds the message and 0 for any other.
    for (const auto& l : log.lines()) attempts += l.find("Sending chat completion request to: ") != std::string::npos;
    EXPECT_EQ(attempts, c.attempts);
    // Without replies the provider points at the closed port, so this server has nothing to count.
    if (!c.replies.empty()) {
      EXPECT_EQ(server.requests().size(), c.attempts);
    }
  }
}

TEST_F(PostProcessTest, StructuredThenLegacyRequestBodies) {
  configure([](settings::AppSettings&) {}, true);
  // The 500 forces the fallback, so a single call yields both kinds of body, in the order they
  // were sent.
  server_.replies(kPath, {Reply::with(500, "down"), content("ok")});
  auto r = postprocess_transcription(*app_, "two words", true);
  EXPECT_EQ(r.final_text, "ok");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // Structured: the prompt without its placeholder as system text, the transcript as user.
  EXPECT_EQ(sent[0]["messages"], json::parse(R"([{"role":"system","content":"Clean this up:"},
                                                  {"role":"user","content":"two words"}])"));
  // On a mutable json, operator[] creates missing keys as null, so a request without the schema
  // fails this comparison instead of crashing the test.
  EXPECT_EQ(sent[0]["response_format"]["json_schema"]["schema"], json(transcription_output_schema()));
  EXPECT_FALSE(sent[0].contains("reasoning_effort"));  // only "custom" and openrouter are told not to reason
  // Legacy: the filled prompt alone.
  EXPECT_EQ(sent[1]["messages"], json::parse(R"([{"role":"user","content":"Clean this up: two words"}])"));
  EXPECT_FALSE(sent[1].contains("response_format"));
}

TEST_F(PostProcessTest, APromptWithoutPlaceholderStillCarriesTheTranscript) {
  configure([](settings::AppSettings& s) { s.post_process_prompts[0].prompt = "Fix grammar."; });
  server_.reply(kPath, content("Fixed."));
  EXPECT_EQ(postprocess_transcription(*app_, "me go home", true).final_text, "Fixed.");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  // With no ${output} to fill, the transcript is appended after an empty line.
  EXPECT_EQ(sent[0]["messages"][0]["content"], "Fix grammar.\n\nme go home");
  EXPECT_EQ(sent[0]["reasoning_effort"], "none");
}

TEST_F(PostProcessTest, NoRequestWithoutEverythingItNeeds) {
  // A usable answer is ready, so a request sent by mistake would also show up as "never" in the
  // final text.
  server_.reply(kPath, content("never"));
  // Each change spoils one thing in an otherwise complete setup. The null entry changes no setting
  // and stands for the switched-off flag.
  const std::vector<std::pair<const char*, std::function<void(settings::AppSettings&)>>> cases = {
      {"flag off", nullptr},
      {"no prompt selected", [](auto& s) { s.post_process_selected_prompt_id.reset(); }},
      {"unknown prompt", [](auto& s) { s.post_process_selected_prompt_id = "gone"; }},
      {"blank prompt", [](auto& s) { s.post_process_prompts[0].prompt = " \t"; }},
      {"no model", [](auto& s) { s.post_process_models.clear(); }},
      {"blank model", [](auto& s) { s.post_process_models["custom"] = "  "; }},
      {"unknown provider", [](auto& s) { s.post_process_provider_id = "nobody"; }},
  };
  for (const auto& [name, change_case] : cases) {
    SCOPED_TRACE(name);
    const auto& change = change_case;  // a lambda may not capture a structured binding (Clang 14)
    configure([&](settings::AppSettings& s) {
      if (change) change(s);
    });
    // False only for the null entry, so every other case fails on its setting and not on the flag.
    auto r = postprocess_transcription(*app_, "keep me", change != nullptr);
    EXPECT_EQ(r.final_text, "keep me");
    EXPECT_EQ(r.post_processed_text, std::nullopt);
    EXPECT_EQ(r.post_process_prompt, std::nullopt);
  }
  // One count after the loop is enough, since all the cases share server_.
  EXPECT_EQ(server_.requests().size(), 0u);
  // A blank transcript is never sent either.
  configure([](settings::AppSettings&) {});
  // The blank text comes back with its three spaces, not trimmed.
  EXPECT_EQ(postprocess_transcription(*app_, "   ", true).final_text, "   ");
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(PostProcessTest, ChineseScriptOfTheEffectiveLanguage) {
  struct Case {
    const char* language;
    const char* transcript;
    bool flag;
    const char* final_text;
    // Set only when the conversion changed the text; a transcript already in the wanted script
    // records nothing.
    std::optional<std::string> recorded;
  };
  // The provider fails, so with the flag only the conversion remains, and the history keeps it.
  server_.reply(kPath, Reply::with(500, "down"));
  // Only the exact tags "zh-Hant" and "zh-Hans" convert here: "zh", "zh-TW" and the lower-case
  // "zh-hant" leave the simplified text alone. The case with the flag on shows that a failed
  // request does not stop the conversion, which then works on the original transcript.
  const Case cases[] = {
      {"zh-Hant", "简体中文", false, "簡體中文", "簡體中文"},
      {"zh-Hans", "簡體中文", false, "简体中文", "简体中文"},
      {"zh-Hans", "簡體中文", true, "简体中文", "简体中文"},
      {"zh-Hant", "簡體中文", false, "簡體中文", std::nullopt},  // already traditional
      {"zh", "简体中文", false, "简体中文", std::nullopt},
      {"zh-TW", "简体中文", false, "简体中文", std::nullopt},
      {"zh-hant", "简体中文", false, "简体中文", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.transcript);
    configure([&](settings::AppSettings& s) { s.selected_language = c.language; });
    auto r = postprocess_transcription(*app_, c.transcript, c.flag);
    EXPECT_EQ(r.final_text, c.final_text);
    EXPECT_EQ(r.post_processed_text, c.recorded);
    // Absent even with the flag on, because the recorded text comes from the conversion and not
    // from a prompt.
    EXPECT_EQ(r.post_process_prompt, std::nullopt);
  }
}

}  // namespace
}  // namespace murvelle::actions
