// Switching the active model: refusals, the stored selection, the events and the rollback,
// on a real model registry with a scripted engine loader.
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "commands/models/model_commands.hpp"
#include "managers/transcription/switch_model.hpp"
#include "managers/transcription/model_state_events.hpp"
#include "lib/log_capture.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/engine_runs.hpp"
#include "managers/transcription/model_manager_directory.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::commands::models {
namespace {

using transcription::ModelDirectory;
using transcription::TranscriptionManager;
using transcription::set_active_model;
using transcription::switch_active_model;
using transcription::tray_switch_model_task;

namespace fs = std::filesystem;
using managers::model::ModelManager;
using settings::ModelUnloadTimeout;
using transcription::ModelStateEvent;

// Loads anything except "broken"; a load of "slow" waits until released.
class ScriptedLoader final : public transcription::EngineBackend {
 public:
  // Atomic because a load can run on another thread while the test reads the count.
  std::atomic<int> loads{0};

  Result<transcription::LoadedEngine> load(const transcription::EngineLoadRequest& request) override {
    // Counted before the outcome is decided, so a failing load counts as well.
    ++loads;
    if (request.info.id == "broken") return fail("Failed to load whisper model broken: bad header");
    if (request.info.id == "slow") {
      // The wait gives up the mutex while it sleeps, which lets wait_entered() and release() take
      // it. The flag is set before the notification, so a woken test thread sees that the load has
      // begun.
      std::unique_lock lock(m_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    // Succeeds without opening the model file, so the one-byte files written by add() are enough.
    return transcription::LoadedEngine{transcription::TranscribeCppEngine{}};
  }
  transcription::EngineRunOutcome run(transcription::LoadedEngine&, const transcription::EngineRunRequest&) override {
    return {std::string(), {}, {}, false, false, {}};
  }
  void wait_entered() {
    std::unique_lock lock(m_);
    // The flag stays set, so this returns at once if the load got there first.
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(m_);
    // Changed under the mutex; otherwise the loader could test the flag, miss the notification and
    // sleep on.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Both are guarded by m_ and only go from false to true, so after one release a further load of
  // "slow" would not wait. Each test gets a fresh loader with its fixture.
  bool entered_ = false, released_ = false;
};

// Runs the switch against a real registry and transcription manager, with only the engine loader
// replaced. Set-up goes from the registry and its entries to the directory, then to the manager
// built on it, then to the stored settings. Tests act through switch_to() or the commands and read
// the outcome from stored(), events(), the loader's count and the log.
class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(root_ / "hf");
    // Logging starts before, and stops after, every thread of the managers.
    logs_.emplace();
    setenv("HF_HOME", (root_ / "hf").c_str(), 1);  // an empty hub cache
    shell_ = platform::FakeShell::create(root_);
    auto created = ModelManager::create(shell_);
    ASSERT_TRUE(created) << created.error();
    registry_ = *created;
    fs::create_directories(registry_->models_dir());
    add("tiny");
    add("other");
    add("broken");
    add("slow");
    // Known to the registry but with no file, which separates "not downloaded" from "not found".
    add("absent", false);
    directory_ = transcription::model_directory(registry_);
    transcription::ManagerOptions options;
    // The fixture keeps its own handle to the loader, so tests can steer it and read its count
    // after the manager has taken the options.
    options.backend = loader_;
    manager_.emplace(transcription::TranscriptionManager::create(shell_, directory_, std::move(options)));
    set([](settings::AppSettings& s) {
      // The starting point differs from a successful switch in both fields: the model is not the
      // one being switched to, and onboarding is not completed. A missing write or a missing
      // rollback therefore shows.
      s.selected_model = "other";
      s.onboarding_completed = false;
      s.model_unload_timeout = ModelUnloadTimeout::Never;
    });
    // Taken last, so events() leaves out whatever the set-up emitted.
    mark_ = shell_->emitted().size();
  }
  void TearDown() override {
    manager_.reset();
    logs_.reset();
    unsetenv("HF_HOME");
  }

  // Keeps the downloaded flag and the file on disk in agreement. The name "Model " plus id appears
  // in expected events, and the file name id plus ".bin" is checked after the failed delete.
  void add(const std::string& id, bool downloaded = true) {
    catalog::ModelInfo m;
    m.id = id;
    m.name = "Model " + id;
    m.filename = id + ".bin";
    m.is_downloaded = downloaded;
    registry_->insert_or_replace(m);
    if (downloaded) std::ofstream(registry_->models_dir() / m.filename) << "x";
  }
  // A failed assertion returns from this helper only; the calling test carries on, marked as
  // failed.
  void set(const std::function<void(settings::AppSettings&)>& f) { ASSERT_TRUE(settings::update_settings(*shell_, f)); }
  settings::AppSettings stored() { return settings::load_settings(*shell_); }
  Result<void> switch_to(const std::string& id) { return switch_active_model(*shell_, *directory_, *manager_, id); }

  std::vector<ModelStateEvent> events() const {
    return murvelle::testing::model_state_events(*shell_, mark_);
  }

  // Declared first and so destroyed last, after the shell and registry that work in this folder.
  murvelle::testing::AppTempDir temp_{"murvelle_switch"};
  fs::path root_;
  std::optional<murvelle::testing::LogCapture> logs_;
  std::shared_ptr<platform::FakeShell> shell_;
  std::shared_ptr<ModelManager> registry_;
  std::shared_ptr<transcription::ModelDirectory> directory_;
  std::shared_ptr<ScriptedLoader> loader_ = std::make_shared<ScriptedLoader>();
  // Optional so that SetUp can build it once the registry is filled and TearDown can destroy it
  // before the log capture ends.
  std::optional<transcription::TranscriptionManager> manager_;
  size_t mark_ = 0;  // events before this index belong to the set-up
};

TEST_F(SwitchTest, RefusalsChangeNothingAndReleaseTheReservation) {
  struct Case {
    std::string id;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"nope", "Model not found: nope"},
                                         {"TINY", "Model not found: TINY"},  // ids are case-sensitive
                                         {"absent", "Model not downloaded: absent"}}) {
    SCOPED_TRACE(c.id);
    auto r = switch_to(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(stored().selected_model, "other");
    EXPECT_FALSE(stored().onboarding_completed);
    EXPECT_TRUE(events().empty());
    // The guard obtained here is a temporary that goes at the end of the check, so probing does
    // not block the next case.
    EXPECT_TRUE(manager_->try_reserve_load().has_value());  // the guard was let go
  }
  // Every refusal comes before the loader is asked for anything.
  EXPECT_EQ(loader_->loads.load(), 0);
}

TEST_F(SwitchTest, RefusedWhileALoadIsReserved) {
  // Lives until the end of the test, so the reservation covers the whole attempted switch.
  auto held = manager_->try_reserve_load();
  ASSERT_TRUE(held);
  auto r = switch_to("tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Model load already in progress");
  EXPECT_EQ(stored().selected_model, "other");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(loader_->loads.load(), 0);
}

TEST_F(SwitchTest, SecondSwitchFailsAtOnceWhileTheFirstIsLoading) {
  // The async policy forces a separate thread. A deferred call would not start before get(), and
  // wait_entered() would hang.
  auto first = std::async(std::launch::async, [&] { return switch_to("slow"); });
  loader_->wait_entered();
  // Made once the first load is known to be inside the loader. The release comes only afterwards,
  // so a switch that queued instead of failing would hang here.
  auto second = switch_to("tiny");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Model load already in progress");
  loader_->release();
  // Waits for the first switch to finish, so the checks below read settled state.
  ASSERT_TRUE(first.get());
  EXPECT_EQ(stored().selected_model, "slow");
  EXPECT_EQ(manager_->get_current_model(), "slow");
  EXPECT_EQ(loader_->loads.load(), 1);
}

TEST_F(SwitchTest, SuccessfulSwitchStoresTheChoiceAndLoadsIt) {
  ASSERT_TRUE(switch_to("tiny"));
  EXPECT_EQ(stored().selected_model, "tiny");
  EXPECT_TRUE(stored().onboarding_completed);
  EXPECT_EQ(manager_->get_current_model(), "tiny");
  // The start event carries only the id; the display name comes with completion.
  EXPECT_EQ(events(), (std::vector<ModelStateEvent>{{"loading_started", "tiny", std::nullopt, std::nullopt},
                                                     {"loading_completed", "tiny", "Model tiny", std::nullopt}}));
}

TEST_F(SwitchTest, FailedLoadPutsThePreviousChoiceBack) {
  set([](settings::AppSettings& s) { s.always_on_microphone = true; });  // unrelated field survives
  // This id passes the registry checks and fails only in the loader, after loading_started, so the
  // earlier selection has to be put back.
  auto r = switch_to("broken");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to load whisper model broken: bad header");
  const auto s = stored();
  EXPECT_EQ(s.selected_model, "other");
  EXPECT_FALSE(s.onboarding_completed);
  EXPECT_TRUE(s.always_on_microphone);
  // Stops here on a mismatch, since the next line reads the second event.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].event_type, "loading_failed");
  // A failed load must give up the reservation too, or each later switch would be refused.
  EXPECT_TRUE(manager_->try_reserve_load().has_value());
}

TEST_F(SwitchTest, ImmediateUnloadOnlyRecordsTheChoice) {
  // Puts a real model in memory, so that the loaded and the selected model can differ after the
  // switch.
  ASSERT_TRUE(manager_->load_model("other"));
  set([](settings::AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  // Moves the mark past the events of the load above.
  mark_ = shell_->emitted().size();
  const int loads = loader_->loads.load();

  ASSERT_TRUE(switch_to("tiny"));
  EXPECT_EQ(stored().selected_model, "tiny");
  EXPECT_TRUE(stored().onboarding_completed);
  EXPECT_EQ(events(), (std::vector<ModelStateEvent>{{"selection_changed", "tiny", "Model tiny", std::nullopt}}));
  EXPECT_EQ(loader_->loads.load(), loads);
  EXPECT_EQ(manager_->get_current_model(), "other");  // what was loaded stays loaded
  // The escaped bytes are the UTF-8 form of the dash in the message; the space after them ends the
  // last hex escape.
  EXPECT_TRUE(logs_->contains("[murvelle_lib::commands::models][INFO] Model selection changed to tiny (not loading "
                            "\xE2\x80\x94 unload set to Immediately)."));
}

TEST_F(SwitchTest, CommandRepliesNullOrTheMessageAndReloadsTheSameModel) {
  auto ok = set_active_model(*shell_, *directory_, *manager_, "tiny");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_null());
  ASSERT_TRUE(set_active_model(*shell_, *directory_, *manager_, "tiny"));  // no "already selected" shortcut
  EXPECT_EQ(loader_->loads.load(), 2);

  auto bad = set_active_model(*shell_, *directory_, *manager_, "absent");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Model not downloaded: absent");
}

// A choice the settings file cannot keep is the reply's error, and the command changes
// nothing: no event, no load or unload, no file removed, the stored record as it was.
template <typename T>
std::optional<std::string> error_of(const Result<T>& reply) {
  // Brings replies of different result types to one shape, so a single table can hold all the
  // calls. An empty optional means success.
  if (reply) return std::nullopt;
  return reply.error();
}

TEST_F(SwitchTest, ACommandWhoseSaveFailsChangesNothing) {
  // "other" is now both selected and loaded, so the delete case aims at the model in use.
  ASSERT_TRUE(manager_->load_model("other"));
  const auto file = *settings::settings_store_path(*shell_);
  struct Case {
    const char* what;
    ModelUnloadTimeout unload;
    // Stored rather than run while the table is built, because the settings file must be blocked
    // first.
    std::function<std::optional<std::string>()> call;  // the reply's error, if any
  };
  const std::vector<Case> cases{
      {"set_active_model, loading", ModelUnloadTimeout::Never,
       [&] { return error_of(set_active_model(*shell_, *directory_, *manager_, "tiny")); }},
      {"set_active_model, recording the choice only", ModelUnloadTimeout::Immediately,
       [&] { return error_of(set_active_model(*shell_, *directory_, *manager_, "tiny")); }},
      {"delete_model of the selected model", ModelUnloadTimeout::Never,
       [&] { return error_of(delete_model(*shell_, *registry_, &*manager_, "other")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set([&](settings::AppSettings& s) { s.model_unload_timeout = c.unload; });
    // The baseline is taken after the timeout is stored and before the file is blocked, so it
    // includes this case's own setting.
    const auto before = stored().serialize();
    const size_t emitted = shell_->emitted().size();
    const int loads = loader_->loads.load();
    // The file's place is taken by a folder: no write can replace it.
    fs::remove(file);
    // The inner folder keeps the path from being cleared as an empty directory.
    fs::create_directories(file / "occupied");
    const auto error = c.call();
    ASSERT_TRUE(error);
    // Finding the text at position 0 makes this a prefix test; the rest of the message is left
    // open.
    EXPECT_EQ(error->rfind("Failed to save settings to disk: ", 0), 0u) << *error;
    // Read while a folder still sits at the settings path, so the matching record cannot come from
    // a file there.
    EXPECT_EQ(stored().serialize(), before);
    EXPECT_EQ(shell_->emitted().size(), emitted);
    EXPECT_EQ(loader_->loads.load(), loads);
    EXPECT_EQ(manager_->get_current_model(), "other");
    EXPECT_TRUE(fs::exists(registry_->models_dir() / "other.bin"));
    EXPECT_TRUE(manager_->try_reserve_load().has_value());
    // Frees the path so that the next case can store its timeout.
    fs::remove_all(file);
  }
}

// The tray path reaches the managers through the application's managed state. The managers
// are built on a second shell over the same folders, so the application shell holding them
// makes no reference cycle.
TEST_F(SwitchTest, TrayTaskSwitchesThroughManagedStateAndLogs) {
  // Shares root_ with shell_, which is why stored(), reading through shell_, sees a choice made
  // through this shell.
  auto app = platform::FakeShell::create(root_);
  app->manage<ModelManager>(registry_);
  // Managed state takes a shared pointer while the fixture holds the manager in an optional, so a
  // copy is wrapped.
  app->manage<transcription::TranscriptionManager>(
      std::make_shared<transcription::TranscriptionManager>(*manager_));

  tray_switch_model_task(app, "tiny");
  tray_switch_model_task(app, "absent");
  tray_switch_model_task(platform::FakeShell::create(root_), "tiny");  // no managers: logged, no throw

  // Checked after the refused switch to "absent" as well, so that attempt must not have replaced
  // "tiny".
  EXPECT_EQ(stored().selected_model, "tiny");
  EXPECT_TRUE(logs_->contains("[murvelle_lib][INFO] Model switched to tiny via tray."));
  EXPECT_TRUE(logs_->contains("[murvelle_lib][ERROR] Failed to switch model via tray: Model not downloaded: absent"));
}

}  // namespace
}  // namespace murvelle::commands::models
