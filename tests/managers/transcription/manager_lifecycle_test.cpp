// Loading, unloading, idle and immediate unload, batch transcription and the races
// between them, on a fake shell with scripted engine folders.
#include <atomic>
#include <future>
#include <thread>

#include "lib/log_capture.hpp"
#include "manager_support.hpp"

namespace murvelle::transcription::testing {
namespace {

using settings::AppSettings;
using settings::ModelUnloadTimeout;

const std::string kGigaText = "ok приветвет";  // what the scripted GigaAM folder says
const std::string kLog = "[murvelle_lib::managers::transcription]";
const std::string kPanic =
    "Transcription engine panicked: bad tensor. The model has been unloaded and will reload on next attempt.";

using LoadTest = ManagerTest;

TEST_F(LoadTest, AnnouncesStartAndCompletionAndFillsTheSlot) {
  auto& m = make();
  EXPECT_FALSE(m.is_model_loaded());
  EXPECT_FALSE(m.get_current_model());
  ASSERT_TRUE(m.load_model("ga"));
  EXPECT_TRUE(m.is_model_loaded());
  EXPECT_EQ(m.get_current_model(), "ga");
  const std::vector<ModelStateEvent> expected{{"loading_started", "ga", std::nullopt, std::nullopt},
                                              {"loading_completed", "ga", "Model ga", std::nullopt}};
  EXPECT_EQ(events(), expected);
  {
    // The slot carries the lock on the engine, so this block gives it up before the unload below,
    // which has to empty the same slot.
    auto slot = m.lock_engine();
    ASSERT_TRUE(slot.engine);
    EXPECT_EQ(engine_type_of(*slot.engine), catalog::EngineType::GigaAM);
  }
  m.unload_model();
  EXPECT_FALSE(m.is_model_loaded());
  EXPECT_FALSE(m.get_current_model());
  EXPECT_EQ(events().back(), (ModelStateEvent{"unloaded", std::nullopt, std::nullopt, std::nullopt}));
}

// The cases fail at different depths, from an unknown id to an exception thrown while loading.
// Only the unknown id yields an event without a name, as there is no entry to take one from.
TEST_F(LoadTest, EveryFailureAfterTheStartEndsWithAFailureEventAndAnEmptySlot) {
  models_->add(model("gone", catalog::EngineType::GigaAM), root_ / "no-such-folder");
  auto& m = make();
  struct Case { std::string id; std::optional<std::string> name; std::string error; bool throw_in_load; };
  const Case cases[] = {
      {"nope", std::nullopt, "Model not found: nope", false},
      {"absent", "Model absent", "Model not downloaded", false},
      {"gone", "Model gone", "Complete model directory not found: gone", false},
      {"broken", "Model broken",
       "Failed to load gigaam model broken: model not found: " + (fixture("ga_no_vocab") / "vocab.txt").string(),
       false},
      {"ga", "Model ga", "Failed to load gigaam model ga: out of memory", true},
  };
  for (const auto& c : cases) {
    backend_->before_load = nullptr;
    // A working model is loaded first, so the checks below show that a failed load also clears the
    // engine that was there before. The hook is reset ahead of it, since one left from an earlier
    // round would make this load throw.
    ASSERT_TRUE(m.load_model("sv"));
    if (c.throw_in_load) backend_->before_load = [] { throw std::runtime_error("out of memory"); };
    const auto before = events().size();
    auto r = m.load_model(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
    const auto all = events();
    ASSERT_EQ(all.size(), before + 2) << c.id;
    EXPECT_EQ(all[before], (ModelStateEvent{"loading_started", c.id, std::nullopt, std::nullopt}));
    EXPECT_EQ(all[before + 1], (ModelStateEvent{"loading_failed", c.id, c.name, c.error}));
    EXPECT_FALSE(m.is_model_loaded()) << c.id;
    EXPECT_FALSE(m.get_current_model()) << c.id;
  }
}

TEST_F(LoadTest, EachFamilyNamesItselfWhenItsFilesAreMissing) {
  const auto empty = root_ / "empty";
  std::filesystem::create_directories(empty);
  const std::pair<catalog::EngineType, std::string> cases[] = {
      {catalog::EngineType::Parakeet, "Failed to load parakeet model m: "},
      {catalog::EngineType::Moonshine, "Failed to load moonshine model m: "},
      {catalog::EngineType::MoonshineStreaming, "Failed to load moonshine streaming model m: "},
      {catalog::EngineType::SenseVoice, "Failed to load SenseVoice model m: "},
      {catalog::EngineType::GigaAM, "Failed to load gigaam model m: "},
      {catalog::EngineType::Canary, "Failed to load canary model m: "},
      {catalog::EngineType::Cohere, "Failed to load cohere model m: "},
      {catalog::EngineType::TranscribeCpp, "Failed to load whisper model m: "},
  };
  auto& m = make();
  for (const auto& [type, prefix] : cases) {
    // The same id is registered again with another engine type, so each round's load goes to a
    // different family. The folder exists but is empty, so the error names the family instead of
    // reporting a missing directory.
    models_->add(model("m", type), empty);
    auto r = m.load_model("m");
    ASSERT_FALSE(r) << prefix;
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  }
}

// The hook holds the first load inside the backend, which gives the test a fixed moment at which a
// load is running. The gate stays open once released, so the reload later passes straight through.
TEST_F(LoadTest, BackgroundLoadsAreReservedOnceAndHonourReloadAndSource) {
  Gate release, entered;
  backend_->before_load = [&] {
    entered.open();
    release.wait();
  };
  auto& m = make();
  m.initiate_model_load();
  ASSERT_TRUE(entered.wait_for(std::chrono::seconds(20)));
  m.initiate_model_load();  // a load is running: no second one
  EXPECT_FALSE(m.try_reserve_load());
  release.open();
  // The model can be in the slot before the loading reservation ends, so both are awaited.
  ASSERT_TRUE(eventually([&] { return m.is_model_loaded() && m.try_reserve_load().has_value(); }));
  m.initiate_model_load();  // loaded, no reload pending
  m.set_needs_reload(true);
  m.initiate_model_load();
  ASSERT_TRUE(eventually([&] { return !m.needs_reload() && event_types().size() == 4; }));
  // Waits for the second load to let go of its reservation; otherwise the check after the switch
  // to the Api source could meet that one and fail.
  ASSERT_TRUE(eventually([&] { return m.try_reserve_load().has_value(); }));
  EXPECT_EQ(backend_->loads.load(), 2);

  change_settings([](AppSettings& s) { s.transcription_source = settings::TranscriptionSource::Api; });
  m.unload_model();
  m.initiate_model_load();
  EXPECT_TRUE(m.try_reserve_load().has_value());
  EXPECT_EQ(backend_->loads.load(), 2);
  const std::vector<std::string> expected{"loading_started", "loading_completed", "loading_started",
                                          "loading_completed", "unloaded"};
  EXPECT_EQ(event_types(), expected);
}

// An unload asked for while a load runs is the user's last word: the load's model is dropped.
TEST_F(LoadTest, AnUnloadDuringALoadDropsWhatTheLoadBrings) {
  murvelle::testing::LogCapture log;
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "the background load" : "a load on the caller's thread");
    Gate release, entered;
    backend_->before_load = [&] {
      entered.open();
      release.wait();
    };
    auto& m = make();
    const size_t before = event_types().size();
    std::future<Result<void>> load;
    if (background)
      m.initiate_model_load();
    else
      load = std::async(std::launch::async, [&m] { return m.load_model("ga"); });
    ASSERT_TRUE(entered.wait_for(std::chrono::seconds(20)));
    m.unload_model();
    release.open();
    // Either load is followed to its end before the slot is examined. The direct call still
    // reports success although its model is dropped: the unload is not an error of the load.
    if (background)
      m.wait_for_load();
    else
      EXPECT_TRUE(load.get());
    EXPECT_FALSE(m.is_model_loaded());
    EXPECT_FALSE(m.get_current_model());
    EXPECT_TRUE(log.contains(kLog + "[INFO] Model ga was unloaded while it loaded; the loaded model is dropped"));
    // The next load is not affected.
    backend_->before_load = nullptr;
    ASSERT_TRUE(m.load_model("ga"));
    EXPECT_TRUE(m.is_model_loaded());
    const auto types = event_types();
    // The dropped load has a start but no completion event; the unload's own event stands between
    // it and the next load.
    const std::vector<std::string> expected{"loading_started", "unloaded", "loading_started", "loading_completed"};
    EXPECT_EQ(std::vector<std::string>(types.begin() + static_cast<std::ptrdiff_t>(before), types.end()), expected);
    manager_.reset();
  }
}

TEST_F(LoadTest, DroppingTheLoadingGuardWakesAWaitingTranscription) {
  auto& m = make();
  ASSERT_TRUE(m.load_model("ga"));
  auto guard = m.try_reserve_load();
  ASSERT_TRUE(guard);
  // The model is loaded already, so only the held reservation can keep this call waiting. The
  // timeout below shows that it does wait, and resetting the guard lets it through.
  auto pending = std::async(std::launch::async, [&] { return m.transcribe(tone(16000)); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  guard.reset();
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kGigaText);
}

using TranscribeTest = ManagerTest;

TEST_F(TranscribeTest, LoadsTheSelectedModelWhenNoneIsLoadedAndPutsTheEngineBack) {
  auto& m = make();
  auto r = m.transcribe(tone(16000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kGigaText);
  EXPECT_TRUE(m.is_model_loaded());
  EXPECT_EQ(m.get_current_model(), "ga");
  EXPECT_EQ((std::vector<std::string>{"loading_started", "loading_completed"}), event_types());

  change_settings([](AppSettings& s) { s.selected_model = "broken"; });
  m.unload_model();
  auto failed = m.transcribe(tone(16000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to load model for fallback: Failed to load gigaam model broken: ", 0), 0u)
      << failed.error();

  // No samples give an empty text and success, even though the slot is empty and the selected
  // model cannot load: the call does not get as far as needing an engine.
  auto empty = m.transcribe({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(TranscribeTest, SenseVoiceIsAskedForTheResolvedLanguage) {
  change_settings([](AppSettings& s) { s.selected_model = "sv"; });
  auto& m = make();
  // The scripted SenseVoice folder spells the language id it was given as its first token.
  struct Case { std::string selected; std::string resolved; std::string first_token; };
  // `de` resolves to `auto` for this model and so gives the same first token, k0. `zh-Hant` keeps
  // its full tag when resolved and still selects a language of its own, k3.
  const Case cases[] = {{"en", "en", "k4"}, {"zh-Hant", "zh-Hant", "k3"}, {"de", "auto", "k0"}, {"auto", "auto", "k0"}};
  for (const auto& c : cases) {
    change_settings([&](AppSettings& s) { s.selected_language = c.selected; });
    auto r = m.transcribe(tone(16000));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->substr(0, r->find(' ')), c.first_token) << c.selected;
    std::lock_guard l(backend_->m);
    EXPECT_EQ(backend_->resolved.back(), c.resolved);
  }
}

TEST_F(TranscribeTest, ImmediateUnloadFollowsSuccessEmptyAudioAndCancellationButNotFailure) {
  change_settings([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  auto& m = make();
  ASSERT_TRUE(m.transcribe(tone(16000)));
  EXPECT_FALSE(m.is_model_loaded());
  EXPECT_EQ(event_types().back(), "unloaded");

  for (const char* reason : {"empty audio", "cancellation"}) {
    ASSERT_TRUE(m.load_model("ga"));
    if (std::string(reason) == "empty audio")
      ASSERT_TRUE(m.transcribe({}));
    else
      m.maybe_unload_immediately(reason);
    EXPECT_FALSE(m.is_model_loaded()) << reason;
  }

  ASSERT_TRUE(m.load_model("ga"));
  backend_->run_error = "GigaAM transcription failed: inference error: scripted";
  auto failed = m.transcribe(tone(16000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *backend_->run_error);
  EXPECT_TRUE(m.is_model_loaded());  // the engine went back and stays
  EXPECT_EQ(event_types().back(), "loading_completed");
}

// A thrown exception, unlike a returned error, costs the model: the engine is not put back and the
// unload event carries the reason. The next call finds the slot empty and loads again, which makes
// two loads in total.
TEST_F(TranscribeTest, AThrowingEngineUnloadsTheModelAndTheNextCallReloads) {
  murvelle::testing::LogCapture log;
  auto& m = make();
  ASSERT_TRUE(m.load_model("ga"));
  backend_->before_run = [] { throw std::runtime_error("bad tensor"); };
  auto r = m.transcribe(tone(16000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPanic);
  EXPECT_EQ(events().back(), (ModelStateEvent{"unloaded", std::nullopt, std::nullopt, "Engine panicked: bad tensor"}));
  EXPECT_FALSE(m.is_model_loaded());
  EXPECT_FALSE(m.get_current_model());
  EXPECT_TRUE(log.contains(kLog + "[ERROR] Transcription engine panicked: bad tensor. Model has been unloaded."));

  backend_->before_run = nullptr;
  auto again = m.transcribe(tone(16000));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, kGigaText);
  EXPECT_EQ(backend_->loads.load(), 2);
}

// A transcription held inside its engine run while the test changes the slot.
class RaceTest : public ManagerTest {
 protected:
  // Returns once the run is inside the engine, so the caller can change the slot knowing the
  // engine is checked out. The caller must open release_ before the future is destroyed, since a
  // future from std::async waits for its task. The hook shares ownership of its gates, so
  // replacing them later leaves this run's pair alive.
  std::future<Result<std::string>> start_blocked_run(TranscriptionManager& m) {
    entered_ = std::make_shared<Gate>();
    release_ = std::make_shared<Gate>();
    backend_->before_run = [entered = entered_, release = release_] {
      entered->open();
      release->wait();
    };
    auto f = std::async(std::launch::async, [&m] { return m.transcribe(tone(16000)); });
    EXPECT_TRUE(entered_->wait_for(std::chrono::seconds(20)));
    return f;
  }
  std::shared_ptr<Gate> entered_, release_;
};

// The run keeps its own engine, so the unload does not disturb it and the text still arrives. When
// the engine comes back there is no current model to match it, so it is dropped.
TEST_F(RaceTest, UnloadDuringARunDropsTheReturnedEngine) {
  murvelle::testing::LogCapture log;
  auto& m = make();
  ASSERT_TRUE(m.load_model("ga"));
  auto run = start_blocked_run(m);
  EXPECT_FALSE(m.is_model_loaded());  // checked out by the batch run
  m.unload_model();
  release_->open();
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kGigaText);
  EXPECT_FALSE(m.is_model_loaded());
  EXPECT_FALSE(m.get_current_model());
  EXPECT_TRUE(log.contains(kLog + "[INFO] Model changed/unloaded during transcription; dropping stale engine (was 'ga')"));
}

// In both rounds the run is made by a GigaAM engine. After `ga` is loaded again the slot holds a
// GigaAM engine; after `sv` is loaded the returning one is stale and must not replace the
// SenseVoice engine.
TEST_F(RaceTest, LoadsDuringARunKeepTheEngineOfTheCurrentModel) {
  struct Case { std::string reload; catalog::EngineType kept; };
  for (const Case& c : {Case{"ga", catalog::EngineType::GigaAM}, Case{"sv", catalog::EngineType::SenseVoice}}) {
    auto& m = make();
    ASSERT_TRUE(m.load_model("ga"));
    auto run = start_blocked_run(m);
    ASSERT_TRUE(m.load_model(c.reload));
    release_->open();
    auto r = run.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, kGigaText);
    EXPECT_EQ(m.get_current_model(), c.reload);
    auto slot = m.lock_engine();
    ASSERT_TRUE(slot.engine) << c.reload;
    EXPECT_EQ(engine_type_of(*slot.engine), c.kept);
    // The slot object outlives the next line, so its lock is released by hand; otherwise the
    // manager would be dropped with its engine still locked.
    slot.lock.unlock();
    manager_.reset();
  }
}

// Idle unload with a test clock and a short tick; the recording hook counts the ticks.
class IdleTest : public ManagerTest {
 protected:
  // Idle time is measured on now_, which the test moves, while the watcher wakes every 2 ms of
  // real time. A tick is counted only when the watcher asks about a recording.
  TranscriptionManager& make_idle() {
    ManagerOptions o;
    o.idle_tick = std::chrono::milliseconds(2);
    o.wall_clock_ms = [this] { return now_.load(); };
    o.recording_in_progress = [this] {
      ++ticks_;
      return recording_.load();
    };
    return make(std::move(o));
  }
  // More than one tick is needed to be sure that a whole one started after the caller's last
  // change, as the first may already have been under way. A failed assertion here leaves this
  // helper only, not the test.
  void wait_ticks(int n) {
    const int target = ticks_.load() + n;
    ASSERT_TRUE(eventually([&] { return ticks_.load() >= target; }));
  }
  std::atomic<uint64_t> now_{1'000'000};
  std::atomic<int> ticks_{0};
  std::atomic<bool> recording_{false};
};

// The idle time must be greater than the limit: with 15 s, 15,000 ms keeps the model and 15,001 ms
// unloads it. The log shows whole seconds, so 15,001 ms reads as 15s.
TEST_F(IdleTest, UnloadsOnlyOnceTheLimitIsExceeded) {
  murvelle::testing::LogCapture log;
  struct Case { ModelUnloadTimeout timeout; uint64_t idle_ms; bool recording; bool unloads; };
  const Case cases[] = {
      {ModelUnloadTimeout::Sec15, 15'000, false, false},  // equal to the limit
      {ModelUnloadTimeout::Sec15, 15'001, false, true},
      {ModelUnloadTimeout::Min2, 119'000, false, false},
      {ModelUnloadTimeout::Min2, 120'001, false, true},
      {ModelUnloadTimeout::Sec15, 60'000, true, false},  // a recording keeps it
      {ModelUnloadTimeout::Never, 86'400'000, false, false},
  };
  auto& m = make_idle();
  for (const auto& c : cases) {
    change_settings([&](AppSettings& s) { s.model_unload_timeout = c.timeout; });
    // Set before the clock moves, or a tick in between could see 60 s of idle time with no
    // recording and unload.
    recording_ = c.recording;
    ASSERT_TRUE(m.load_model("ga"));
    // A load counts as activity, so each case starts from zero whatever the last one left on the
    // clock.
    EXPECT_EQ(m.last_activity(), now_.load());
    now_ += c.idle_ms;
    if (c.unloads) {
      ASSERT_TRUE(eventually([&] { return event_types().back() == "unloaded"; })) << c.idle_ms;
      EXPECT_FALSE(m.is_model_loaded());
    } else {
      wait_ticks(3);
      EXPECT_TRUE(m.is_model_loaded()) << c.idle_ms;
    }
    if (c.recording) {
      // The watcher stamped the activity itself; the idle time counts from there.
      recording_ = false;
      wait_ticks(2);
      EXPECT_TRUE(m.is_model_loaded());
      // The 60 s spent recording do not count, so more than a full limit has to pass again from
      // the last stamp.
      now_ += 15'001;
      ASSERT_TRUE(eventually([&] { return !m.is_model_loaded(); }));
    }
  }
  EXPECT_TRUE(log.contains(kLog + "[INFO] Model idle for 15s (limit: 15s), unloading"));
  EXPECT_TRUE(log.contains(kLog + "[INFO] Model idle for 120s (limit: 120s), unloading"));
  // Immediately leaves the watcher out: it does not even look at the recording flag.
  change_settings([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  ASSERT_TRUE(m.load_model("ga"));
  now_ += 86'400'000;
  const int before = ticks_.load();
  // wait_ticks could not succeed here, as no ticks are counted under this setting. A plain sleep
  // of 30 ms gives the 2 ms watcher about fifteen chances to call the hook.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ticks_.load(), before);
  EXPECT_TRUE(m.is_model_loaded());
}

TEST_F(IdleTest, TheWatcherRunsUntilTheLastHandleIsDropped) {
  auto& m = make_idle();
  {
    TranscriptionManager copy = m;
    ASSERT_TRUE(copy.load_model("ga"));
    EXPECT_TRUE(m.is_model_loaded());  // copies share the slot
  }
  wait_ticks(2);  // dropping a copy left the watcher running
  // m must not be used from here on; the rest of the test looks at the fixture's counter alone.
  // The 20 ms sleep would bring about ten more ticks if the watcher still ran.
  manager_.reset();  // joins the watcher
  const int after = ticks_.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks_.load(), after);
}

}  // namespace
}  // namespace murvelle::transcription::testing
