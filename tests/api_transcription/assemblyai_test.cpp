// AssemblyAI's upload, job creation and polling against a scripted stand-in, with the poll
// interval scaled down.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_transcription/api_transcription.hpp"
#include "api_transcription/upload_audio.hpp"
#include "support/http_test_server.hpp"

namespace murvelle::api_transcription {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::Reply;

// Runs transcribe_assemblyai against a local HTTP server with scripted replies, then checks the
// returned text or error and the requests the server recorded. The fixture scripts a good upload
// and job creation for each test; a test adds the poll replies with polls() and then starts the
// flow with run(). Scripting a path again replaces its replies, so one test can walk through
// several failures. The request record grows over a server's life, so tests that run the flow
// repeatedly look at its end or compare counts.
const std::vector<float> kSamples{0.25f, -0.25f, 0.75f};

// Shortens only the wait between polls. The attempt limit keeps its default of 30, so a full
// timeout costs about 60 ms instead of 15 s.
RequestOptions scaled() {
  RequestOptions t;
  t.poll_interval = 2ms;
  return t;
}

Reply json_reply(std::string body, int status = 200) {
  return Reply::with(status, std::move(body), {{"Content-Type", "application/json"}});
}

class AssemblyAI : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.reply("/v2/upload", json_reply(R"({"upload_url":"https://cdn.example/u/1?sig=abc"})"));
    // The id must be percent-encoded to stay one path segment: space becomes %20, the slash %2F
    // and the two UTF-8 bytes of ä %C3%A4. The "error" status here must not end the flow, since
    // only poll replies decide the result.
    server_.reply("/v2/transcript", json_reply(R"({"id":"job 1/ä","status":"error","error":"ignored"})"));
  }
  // Replies are served in order and the last one repeats, so a single body can answer any number
  // of polls.
  void polls(std::vector<std::string> bodies) {
    std::vector<Reply> replies;
    for (auto& b : bodies) replies.push_back(json_reply(std::move(b)));
    server_.replies("/v2/transcript/job%201%2F%C3%A4", std::move(replies));
  }
  // Takes language before keywords, the reverse of transcribe_assemblyai. The surplus slashes in
  // the base URL must be trimmed for the scripted paths to match.
  Result<std::string> run(const std::string& language = "", const std::string& keywords = "") {
    return transcribe_assemblyai(kSamples, "aai key", server_.url("/v2///"), keywords, language, scaled());
  }
  HttpTestServer server_;
};

TEST_F(AssemblyAI, UploadsCreatesAndPollsUntilCompleted) {
  // Status is compared with case: "Completed" counts as unfinished, so a third poll is needed.
  // With upload and creation that makes five requests.
  polls({R"({"id":"j","status":"queued"})", R"({"id":"j","status":"Completed"})",
         R"({"id":"j","status":"completed","text":"  done. \n"})"});
  // The language is cut to "zh"; the keywords are split at commas, trimmed and stripped of empty
  // entries, leaving "a" and "b".
  auto text = run("zh-Hans", " a, ,b,");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "done.");
  auto r = server_.requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].method + " " + r[0].target, "POST /v2/upload");
  EXPECT_EQ(r[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(r[0].body, *samples_to_wav_bytes(kSamples));
  EXPECT_EQ(r[1].method + " " + r[1].target, "POST /v2/transcript");
  EXPECT_EQ(r[1].header("content-type"), "application/json");
  EXPECT_EQ(r[1].body, R"({"audio_url":"https://cdn.example/u/1?sig=abc","language_code":"zh","word_boost":["a","b"]})");
  for (size_t i = 2; i < r.size(); ++i) {
    // The path uses the id from the creation reply, not the "j" in the poll bodies.
    EXPECT_EQ(r[i].method + " " + r[i].target, "GET /v2/transcript/job%201%2F%C3%A4");
    EXPECT_TRUE(r[i].body.empty());
  }
  for (const auto& req : r) EXPECT_EQ(req.header("authorization"), "aai key");
}

TEST_F(AssemblyAI, CreationBodyHoldsOnlyWhatIsSet) {
  // Only lowercase "auto" leaves the language out; "Auto" is sent as it stands. Repeated keywords
  // are kept.
  const struct {
    std::string language, keywords, body;
  } cases[] = {
      {"", "", R"({"audio_url":"https://cdn.example/u/1?sig=abc"})"},
      {"auto", " , ,", R"({"audio_url":"https://cdn.example/u/1?sig=abc"})"},
      {"Auto", "x,x", R"({"audio_url":"https://cdn.example/u/1?sig=abc","language_code":"Auto","word_boost":["x","x"]})"},
      {"zh-Hant", "", R"({"audio_url":"https://cdn.example/u/1?sig=abc","language_code":"zh"})"},
      {"en", "", R"({"audio_url":"https://cdn.example/u/1?sig=abc","language_code":"en"})"},
  };
  // A completed job without a text field gives an empty transcript, not an error.
  polls({R"({"id":"j","status":"completed"})"});
  for (const auto& c : cases) {
    auto text = run(c.language, c.keywords);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "");
    // Each run ends with creation and one poll, so creation is second from the end.
    EXPECT_EQ(server_.requests().end()[-2].body, c.body);
  }
}

TEST_F(AssemblyAI, FailuresEndTheFlowAtTheirStep) {
  const struct {
    std::string what, poll, error;
  } cases[] = {
      {"job error", R"({"id":"j","status":"error","error":"audio too short"})",
       "AssemblyAI transcription failed: audio too short"},
      {"null error", R"({"id":"j","status":"error","error":null})", "AssemblyAI transcription failed: Unknown error"},
      {"absent error", R"({"id":"j","status":"error"})", "AssemblyAI transcription failed: Unknown error"},
      {"unreadable poll", R"({"id":"j"})", "Failed to parse AssemblyAI poll response: missing field `status` at line 1 column 10"},
  };
  // The steps are broken from last to first, so the replies before the tested step are still good.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    polls({c.poll});
    EXPECT_EQ(run().error(), c.error);
  }

  // A failed status ends polling at once; a second poll would read "{}" and give a parse error
  // instead.
  server_.replies("/v2/transcript/job%201%2F%C3%A4", {Reply::with(503, "busy", {}), json_reply("{}")});
  EXPECT_EQ(run().error(), "AssemblyAI poll failed with status 503 Service Unavailable: busy");

  server_.reply("/v2/transcript", json_reply(R"({"error":"no id"})"));
  EXPECT_EQ(run().error(), "Failed to parse AssemblyAI transcript response: missing field `id` at line 1 column 17");
  server_.reply("/v2/transcript", Reply::with(400, R"({"error":"bad"})", {}));
  EXPECT_EQ(run().error(), R"(AssemblyAI transcript creation failed with status 400 Bad Request: {"error":"bad"})");

  // Taken before the three upload failures, each of which may add just one request.
  const size_t before = server_.requests().size();
  server_.reply("/v2/upload", Reply::with(401, R"({"error":"Invalid API key"})", {}));
  EXPECT_EQ(run().error(), R"(AssemblyAI upload failed with status 401 Unauthorized: {"error":"Invalid API key"})");
  server_.reply("/v2/upload", Reply::with(500, std::string(1 << 20, 'e'), {}));
  EXPECT_EQ(run().error(), "AssemblyAI upload failed with status 500 Internal Server Error: " + std::string(2048, 'e') + "…");
  server_.reply("/v2/upload", json_reply(R"({"url":"x"})"));
  EXPECT_EQ(run().error(), "Failed to parse AssemblyAI upload response: missing field `upload_url` at line 1 column 11");
  // No upload failure created a job.
  auto r = server_.requests();
  ASSERT_EQ(r.size(), before + 3);
  EXPECT_EQ(r.back().target, "/v2/upload");
}

TEST_F(AssemblyAI, AJobThatNeverEndsIsPolledExactlyThirtyTimes) {
  polls({R"({"id":"j","status":"queued"})"});
  // The text names the production time, 30 times 500 ms, although this run waits only 2 ms between
  // polls.
  EXPECT_EQ(run().error(), "AssemblyAI transcription timed out after 15 seconds");
  size_t gets = 0;
  for (const auto& r : server_.requests()) gets += r.method == "GET";
  EXPECT_EQ(gets, 30u);
}

TEST(AssemblyAIEndpoint, OnlyTrailingSlashesGoAndOddIdsAreRefused) {
  HttpTestServer server;
  server.reply("/upload", json_reply(R"({"upload_url":"u"})"));
  // Percent-encoding leaves dots alone, so ".." would act as a step up in the path. It is refused
  // before any poll, hence two requests.
  server.reply("/transcript", json_reply(R"({"id":"..","status":"queued"})"));
  EXPECT_EQ(transcribe_assemblyai(kSamples, "k", server.url(), "", "", scaled()).error(),
            R"(AssemblyAI returned an unusable transcript id: "..")");
  auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].target, "/upload");
}

// What the application runs with: connect 10 s, 60 s without traffic, 10 minutes and 8 MiB
// of reply at most, 30 polls 500 ms apart.
TEST(RequestOptions, ProductionValues) {
  const RequestOptions t;
  EXPECT_EQ(t.connect_timeout, 10s);
  EXPECT_EQ(t.idle_timeout, 60s);
  EXPECT_EQ(t.total_timeout, 10min);
  EXPECT_EQ(t.max_reply_bytes, 8u << 20);
  EXPECT_EQ(t.poll_interval, 500ms);
  // Together with the 500 ms interval this gives the 15 seconds named in the timeout message, so
  // the values and that text belong together.
  EXPECT_EQ(t.poll_attempts, 30);
}

}  // namespace
}  // namespace murvelle::api_transcription
