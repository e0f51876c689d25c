// Cloud attempts before the local model: order, fallback, panics, and what each request
// carries; then the same through the manager's batch transcription.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lib/log_capture.hpp"
#include "managers/transcription/cloud_attempt.hpp"
#include "managers/transcription/engine_runs.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::transcription {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using settings::LlmConfig;
using settings::LlmProviderType;

LlmConfig config(std::string name, bool enabled = true, LlmProviderType type = LlmProviderType::Groq) {
  LlmConfig c;
  c.id = "id-" + name;
  c.name = std::move(name);
  c.provider_type = type;
  c.endpoint = "https://" + c.name + ".invalid/v1";
  c.api_key = "key-" + c.name;
  c.model = "model-" + c.name;
  c.prompt = "prompt-" + c.name;
  c.keywords = "words-" + c.name;
  c.enabled = enabled;
  return c;
}

// Scripted providers keyed by endpoint: "ok:<text>", "err:<message>" or "throw:<message>".
// Records every request it gets.
struct ScriptedCloud {
  // The thread is kept beside the request, so that a test can tell whether the attempt ran apart
  // from its caller.
  struct Call {
    CloudAttemptRequest request;
    std::thread::id thread;
  };
  std::map<std::string, std::string> script;
  std::vector<Call> calls;
  std::mutex mutex;

  // The returned function keeps a pointer to this object, so the object must outlive every attempt
  // and must not be moved. Fill in script before the first call.
  CloudTranscribeFn fn() {
    return [this](LlmProviderType provider, const std::string& key, const std::string& endpoint,
                  const std::string& model, const std::string& prompt, const std::string& keywords,
                  const std::string& language, const std::vector<float>& samples) -> Result<std::string> {
      std::string action;
      {
        // Attempts arrive on other threads, so recording and lookup share the mutex. It is
        // released before the action is carried out.
        std::lock_guard lock(mutex);
        calls.push_back({CloudAttemptRequest{samples, key, endpoint, model, prompt, keywords, language, provider},
                         std::this_thread::get_id()});
        // An endpoint missing from the script makes at() throw, which then counts as a crashed
        // attempt, not as a provider error. The call is already recorded by then.
        action = script.at(endpoint);
      }
      // Splits at the first colon only, so the text may contain more of them. "ok:" gives an empty
      // text. With no colon at all, find returns npos and npos + 1 wraps to 0, so both parts hold
      // the whole action.
      const auto colon = action.find(':');
      const std::string kind = action.substr(0, colon), rest = action.substr(colon + 1);
      if (kind == "ok") return rest;
      if (kind == "throw") throw std::runtime_error(rest);
      return fail(rest);
    };
  }
  // Reads calls without the mutex, so use it after the attempts have returned.
  std::vector<std::string> endpoints() {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.request.endpoint);
    return out;
  }
};

// One run of the loop: the configs in order, what each provider answers, and the outcome expected.
// Names stand in for endpoints in script and tried; the test expands them the way config() does.
struct Case {
  const char* label;
  std::vector<LlmConfig> configs;
  std::map<std::string, std::string> script;  // by config name
  CloudOutcome::Kind kind;
  std::string text;
  std::vector<std::string> tried;  // config names, in order
  // Compared as a whole, so an empty string demands silence on standard error.
  std::string stderr_text;
};

class CloudLoopTest : public ::testing::TestWithParam<Case> {};

TEST_P(CloudLoopTest, TriesCandidatesInOrderAndFallsBack) {
  const Case& c = GetParam();
  settings::AppSettings s;
  s.llm_configs = c.configs;
  ScriptedCloud cloud;
  // Has to match the endpoint format in config(), or the lookup in ScriptedCloud throws and the
  // case ends as a panic.
  for (const auto& [name, action] : c.script) cloud.script["https://" + name + ".invalid/v1"] = action;

  // Google Test allows one capture of standard error at a time, so each CaptureStderr needs its
  // GetCapturedStderr before the next begins.
  CaptureStderr();
  const auto outcome = try_cloud_transcription(s, {0.1f, 0.2f}, std::chrono::steady_clock::now(), cloud.fn());
  const std::string err = GetCapturedStderr();

  EXPECT_EQ(outcome.kind, c.kind);
  EXPECT_EQ(outcome.text, c.text);
  std::vector<std::string> tried;
  for (const auto& name : c.tried) tried.push_back("https://" + name + ".invalid/v1");
  // Comparing the whole list checks three things together: the order, that skipped configs got no
  // request, and that nothing was tried after a success or a panic.
  EXPECT_EQ(cloud.endpoints(), tried);
  EXPECT_EQ(err, c.stderr_text);
}

using K = CloudOutcome::Kind;
// The first case traces the main path: a fails and leaves one line, b answers, c is not asked, and
// the spaces around b's text survive. An empty answer is a success as well and ends the loop.
// Disabled and live configs are passed over without a message; when nothing else is left, the
// result is the same as with no configs. A throw differs from an error: it ends the loop without
// trying b and without a fallback message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudLoopTest,
    ::testing::Values(
        Case{"first_fails_second_wins",
             {config("a"), config("b"), config("c")},
             {{"a", "err:401 Unauthorized"}, {"b", "ok:  Hello there  "}, {"c", "ok:never"}},
             K::Text, "  Hello there  ", {"a", "b"},
             "LLM config 'a' failed: 401 Unauthorized, trying next config...\n"},
        Case{"empty_text_is_a_success", {config("a"), config("b")}, {{"a", "ok:"}, {"b", "ok:x"}}, K::Text, "",
             {"a"}, ""},
        Case{"all_fail",
             {config("a"), config("b")},
             {{"a", "err:boom"}, {"b", "err:timeout"}},
             K::FallBackToLocal, "", {"a", "b"},
             "LLM config 'a' failed: boom, trying next config...\n"
             "LLM config 'b' failed: timeout, trying next config...\n"
             "All LLM configs failed, falling back to local model\n"},
        Case{"skips_disabled_and_live_silently",
             {config("off", false), config("a"), config("live", true, LlmProviderType::GeminiLive), config("b")},
             {{"a", "err:e"}, {"b", "ok:t"}},
             K::Text, "t", {"a", "b"},
             "LLM config 'a' failed: e, trying next config...\n"},
        Case{"only_disabled_and_live",
             {config("off", false), config("live", true, LlmProviderType::GeminiLive)},
             {}, K::FallBackToLocal, "", {},
             "No LLM configs configured, falling back to local model\n"},
        Case{"no_configs", {}, {}, K::FallBackToLocal, "", {},
             "No LLM configs configured, falling back to local model\n"},
        Case{"panic_ends_everything",
             {config("a"), config("b")},
             {{"a", "throw:client crashed"}, {"b", "ok:never"}},
             K::ThreadPanicked, "", {"a"}, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CloudAttempt, EachRequestCarriesItsConfigOnAThreadOfItsOwn) {
  settings::AppSettings s;
  s.selected_language = "auto";
  // Two different provider types, so a type that was fixed or carried over from the first config
  // would show.
  s.llm_configs = {config("a"), config("b", true, LlmProviderType::Deepgram)};
  ScriptedCloud cloud;
  // The first has to fail, or the second config would get no request to inspect.
  cloud.script = {{"https://a.invalid/v1", "err:no"}, {"https://b.invalid/v1", "ok:yes"}};
  const std::vector<float> samples{0.5f, -0.25f, 1.0f};

  CaptureStderr();
  const auto outcome = try_cloud_transcription(s, samples, std::chrono::steady_clock::now(), cloud.fn());
  // Ends the capture and drops the text, which other tests compare.
  GetCapturedStderr();

  ASSERT_EQ(outcome.kind, K::Text);
  // Must stop the test on failure, because the loop below indexes both calls.
  ASSERT_EQ(cloud.calls.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& want = s.llm_configs[i];
    const auto& got = cloud.calls[i].request;
    EXPECT_EQ(got.provider_type, want.provider_type);
    EXPECT_EQ(got.api_key, want.api_key);
    EXPECT_EQ(got.model, want.model);
    EXPECT_EQ(got.prompt, want.prompt);
    EXPECT_EQ(got.keywords, want.keywords);
    EXPECT_EQ(got.language, "auto");  // passed on unchanged; the provider decides
    EXPECT_EQ(got.samples, samples);
    // An attempt runs apart from the caller's thread, whose id is the one compared here.
    EXPECT_NE(cloud.calls[i].thread, std::this_thread::get_id());
  }
}

TEST(CloudAttempt, LogsEachTryAndTheWinnerWithoutKeys) {
  settings::AppSettings s;
  s.llm_configs = {config("a"), config("b")};
  ScriptedCloud cloud;
  cloud.script = {{"https://a.invalid/v1", "err:no"}, {"https://b.invalid/v1", "ok:yes"}};
  murvelle::testing::LogCapture logs;
  CaptureStderr();
  (void)try_cloud_transcription(s, {0.1f}, std::chrono::steady_clock::now(), cloud.fn());
  GetCapturedStderr();

  const std::string prefix = "[murvelle_lib::managers::transcription][DEBUG] ";
  // Positions count from one, and the total is the number of configs that can be tried.
  EXPECT_TRUE(logs.contains(prefix + "Trying LLM config 1 of 2: a (id-a)"));
  EXPECT_TRUE(logs.contains(prefix + "Trying LLM config 2 of 2: b (id-b)"));
  bool completed = false;
  for (const auto& line : logs.lines()) {
    // The keys made by config() are "key-a" and "key-b", so this one fragment finds either of them
    // in any captured line.
    EXPECT_EQ(line.find("key-"), std::string::npos) << line;
    const std::string head = prefix + "API transcription with 'b' completed in ";
    // The duration differs from run to run, so only the text before it and the closing "s" are
    // compared.
    if (line.rfind(head, 0) == 0 && line.back() == 's') completed = true;
  }
  EXPECT_TRUE(completed);
}

// Two threads hand over in a fixed order: the provider reports that it was entered and blocks, and
// the releaser lets it go only after that. The text "late" can therefore come back only if the
// caller waited for the blocked attempt.
TEST(CloudAttempt, WaitsForASlowProvider) {
  settings::AppSettings s;
  s.llm_configs = {config("slow")};
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Captures locals by reference, which holds because the call below returns after the provider
  // has answered.
  CloudTranscribeFn slow = [&](auto, auto&, auto&, auto&, auto&, auto&, auto&, auto&) -> Result<std::string> {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, which the releaser needs in order to set the flag. The
    // predicates on both sides cover a notification sent before the other thread began to wait.
    cv.wait(lock, [&] { return released; });
    return std::string("late");
  };
  std::thread releaser([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
    released = true;
    cv.notify_all();
  });
  const auto outcome = try_cloud_transcription(s, {0.1f}, std::chrono::steady_clock::now(), slow);
  // Join before the mutex and flags go out of scope; destroying a thread that is still joinable
  // would end the process.
  releaser.join();
  EXPECT_EQ(outcome.kind, K::Text);
  EXPECT_EQ(outcome.text, "late");
}

TEST(CloudAttempt, ApiKeyNeverReachesStandardError) {
  settings::AppSettings s;
  auto c = config("leaky");
  c.api_key = "sk-SECRET123";
  s.llm_configs = {c};
  CloudTranscribeFn echo = [](auto, const std::string& key, auto&, auto&, auto&, auto&, auto&,
                              auto&) -> Result<std::string> {
    // The key appears twice, so replacing just the first occurrence would be noticed.
    return fail("GET https://x.invalid/?key=" + key + " failed; key " + key);
  };
  CaptureStderr();
  (void)try_cloud_transcription(s, {0.1f}, std::chrono::steady_clock::now(), echo);
  const std::string err = GetCapturedStderr();
  // Looks for a fragment, which also catches a key that was hidden only in part.
  EXPECT_EQ(err.find("SECRET123"), std::string::npos) << err;
  EXPECT_EQ(err,
            "LLM config 'leaky' failed: GET https://x.invalid/?key=<redacted> failed; key <redacted>, trying next "
            "config...\n"
            "All LLM configs failed, falling back to local model\n");
}

// Without an injected client the build's own one answers: the key check, then the request
// (to an endpoint that the client refuses before anything is sent).
TEST(CloudAttempt, BuiltInClientReportsItsRefusals) {
  settings::AppSettings s;
  auto no_key = config("nokey");
  no_key.api_key.clear();
  auto keyed = config("keyed");
  // A scheme the client refuses while building the request, so the test needs no network.
  keyed.endpoint = "ftp://keyed.invalid/v1";
  s.llm_configs = {no_key, keyed};
  CaptureStderr();
  // Leaving out the last argument selects the built-in client.
  const auto outcome = try_cloud_transcription(s, {0.1f}, std::chrono::steady_clock::now());
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(outcome.kind, K::FallBackToLocal);
  EXPECT_EQ(err,
            "LLM config 'nokey' failed: API key is not configured, trying next config...\n"
            "LLM config 'keyed' failed: Failed to send Whisper API request: builder error for url "
            "(ftp://keyed.invalid/v1): URL scheme is not allowed, trying next config...\n"
            "All LLM configs failed, falling back to local model\n");

  CloudAttemptRequest live;
  live.samples = {0.1f};  // with nothing recorded every provider answers "" at once
  live.api_key = "k";
  // Called directly, because the loop skips live configs and would not reach this refusal.
  live.provider_type = LlmProviderType::GeminiLive;
  EXPECT_EQ(cloud_attempt_thread(live).error(),
            "GeminiLive provider uses WebSocket streaming and cannot be used for batch transcription");
}

// ------------------------------------------------------------------------------------------
// Through TranscriptionManager::transcribe.

class OneModel final : public ModelDirectory {
 public:
  // Knows the single id "local" and reports it as downloaded; any other id, the empty one
  // included, is unknown.
  std::optional<catalog::ModelInfo> get_model_info(const std::string& id) const override {
    if (id != "local") return std::nullopt;
    catalog::ModelInfo m;
    m.id = m.name = m.filename = "local";
    m.is_downloaded = true;
    return m;
  }
  // The path need not exist, because CountingBackend ignores the load request.
  Result<std::filesystem::path> resolve_model_path(const std::string&) override { return "/nonexistent"; }
  void update_model_capabilities(const std::string&, bool, bool, bool, std::vector<std::string>) override {}
};

// Replaces the engine and counts its use, so a test can prove that the local model was left alone
// or was loaded exactly once.
class CountingBackend final : public EngineBackend {
 public:
  // Atomic, so the test can read the counts whichever thread the manager loads or runs on.
  std::atomic<int> loads{0}, runs{0};
  Result<LoadedEngine> load(const EngineLoadRequest&) override {
    ++loads;
    return LoadedEngine{TranscribeCppEngine{}};
  }
  EngineRunOutcome run(LoadedEngine&, const EngineRunRequest&) override {
    ++runs;
    // A fixed text that no cloud script returns, so the result tells which side answered.
    return EngineRunOutcome{std::string("local text"), {}, {}, false, false, {}};
  }
};

class CloudManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    shell_ = platform::FakeShell::create(root_);
    // Stored before make() builds the manager. The config names a and b fix the endpoints that the
    // tests' scripts have to use.
    ASSERT_TRUE(settings::update_settings(*shell_, [](settings::AppSettings& s) {
      s.transcription_source = settings::TranscriptionSource::Api;
      s.selected_model = "local";
      s.model_unload_timeout = settings::ModelUnloadTimeout::Never;
      s.llm_configs = {config("a"), config("b")};
    }));
  }
  void TearDown() override {
    // Destroys the manager while the shell, the backend and the scripted cloud it works with still
    // exist.
    manager_.reset();
  }
  // Builds the manager with the scripted cloud and the counting backend. Changes to the settings
  // that a test needs go before this call. The reference stays valid until TearDown or another
  // make().
  TranscriptionManager& make(std::map<std::string, std::string> script) {
    cloud_.script = std::move(script);
    ManagerOptions options;
    options.backend = backend_;
    options.cloud_transcribe = cloud_.fn();
    manager_.emplace(TranscriptionManager::create(shell_, std::make_shared<OneModel>(), std::move(options)));
    return *manager_;
  }

  murvelle::testing::AppTempDir temp_{"murvelle_cloud"};
  std::filesystem::path root_;
  std::shared_ptr<platform::FakeShell> shell_;
  std::shared_ptr<CountingBackend> backend_ = std::make_shared<CountingBackend>();
  ScriptedCloud cloud_;
  // Declared after cloud_, whose function it holds, so it is also destroyed first.
  std::optional<TranscriptionManager> manager_;
};

TEST_F(CloudManagerTest, CloudTextIsReturnedAsIsWithoutTouchingTheEngine) {
  auto& m = make({{"https://a.invalid/v1", "ok:  um, raw cloud text "}, {"https://b.invalid/v1", "ok:b"}});
  CaptureStderr();
  auto text = m.transcribe({0.1f, 0.2f});
  GetCapturedStderr();
  ASSERT_TRUE(text) << text.error();
  // The spaces and the "um" are still there: cloud text gets neither trimming nor filler removal.
  EXPECT_EQ(*text, "  um, raw cloud text ");
  // Zero loads also shows that the local model isn't loaded in advance while the cloud may still
  // answer.
  EXPECT_EQ(backend_->loads.load(), 0);
  EXPECT_EQ(backend_->runs.load(), 0);
}

TEST_F(CloudManagerTest, EveryConfigFailingFallsBackToTheLocalModel) {
  auto& m = make({{"https://a.invalid/v1", "err:x"}, {"https://b.invalid/v1", "err:y"}});
  CaptureStderr();
  auto text = m.transcribe({0.1f, 0.2f});
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "local text");
  EXPECT_EQ(cloud_.calls.size(), 2u);
  // The single load happens on the way to the fallback, after both attempts have failed.
  EXPECT_EQ(backend_->loads.load(), 1);
  EXPECT_NE(err.find("All LLM configs failed, falling back to local model\n"), std::string::npos);
}

// Why the cloud was left reaches the log, not only standard error; with no local model
// chosen the failure says so.
TEST_F(CloudManagerTest, FallbackIsToldInTheLog) {
  // Replaces the "local" that SetUp stored, so the fallback is reached but has no model to load.
  ASSERT_TRUE(settings::update_settings(*shell_, [](settings::AppSettings& s) { s.selected_model.clear(); }));
  auto& m = make({{"https://a.invalid/v1", "err:x"}, {"https://b.invalid/v1", "err:y"}});
  murvelle::testing::LogCapture logs;
  CaptureStderr();
  auto text = m.transcribe({0.1f, 0.2f});
  GetCapturedStderr();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Failed to load model for fallback: no local model is selected");
  const std::string prefix = "[murvelle_lib::managers::transcription][WARN] ";
  EXPECT_TRUE(logs.contains(prefix + "LLM config 'a' failed: x, trying next config..."));
  EXPECT_TRUE(logs.contains(prefix + "LLM config 'b' failed: y, trying next config..."));
  EXPECT_TRUE(logs.contains(prefix + "All LLM configs failed, falling back to local model"));
  // The failure is found before the backend is asked for anything.
  EXPECT_EQ(backend_->loads.load(), 0);
}

TEST_F(CloudManagerTest, PanickedAttemptFailsTheTranscription) {
  auto& m = make({{"https://a.invalid/v1", "throw:bad"}, {"https://b.invalid/v1", "ok:b"}});
  auto text = m.transcribe({0.1f});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Thread panicked");
  // The second config would have succeeded, and the local model could have answered. Neither is
  // used, because a crash ends the whole transcription where an ordinary error moves on.
  EXPECT_EQ(cloud_.calls.size(), 1u);
  EXPECT_EQ(backend_->runs.load(), 0);
}

TEST_F(CloudManagerTest, LocalSourceMakesNoAttempt) {
  // The two configs from SetUp stay enabled, so the absence of calls is due to the source setting
  // and not to an empty list.
  ASSERT_TRUE(settings::update_settings(
      *shell_, [](settings::AppSettings& s) { s.transcription_source = settings::TranscriptionSource::Local; }));
  // With an empty script an attempt would throw as well as being recorded, so it couldn't pass for
  // a local result.
  auto& m = make({});
  CaptureStderr();
  auto text = m.transcribe({0.1f});
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "local text");
  EXPECT_TRUE(cloud_.calls.empty());
  EXPECT_EQ(err.find("LLM"), std::string::npos);
}

}  // namespace
}  // namespace murvelle::transcription
