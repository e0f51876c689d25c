/*
 * Gives manager tests a full set-up in which only the edges are scripted. ManagerTest fills a
 * FakeModels table with fixture folders, writes settings to a fake shell and builds a manager on
 * request through make(). Loads and runs then pass through ScriptedBackend, which counts them,
 * calls the test's hooks and hands over to the real engine code. A Gate inside a hook can hold a
 * load or run in place while the test acts, and the events recorded by the shell show what the
 * manager reported. Hooks and extra models belong before the manager starts work.
 */
#pragma once
// A model table, a scripted engine back end over the real family loaders, and a manager
// on a fake shell, for the transcription manager's tests.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/events.hpp"
#include "ipc/payloads.hpp"
#include "managers/transcription/model_state_events.hpp"
#include "managers/transcription/engine_runs.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::transcription::testing {

// The fixture root is a macro that the build must define; the path is not checked for existence.
inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(MURVELLE_MANAGER_FIXTURES) / name;
}

// A repeatable sine that starts at zero, peaks near 0.3 and repeats about every 126 samples (2π /
// 0.05).
inline std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return s;
}

// A one-shot latch.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep for good. Once open, a gate stays open and later waits return at once.
  void open() {
    { std::lock_guard l(m_); open_ = true; }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }
  // Returns the flag's state, so false means the limit passed with the gate still shut.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One mutex guards both maps, and lookups hand out copies, so a caller on another thread never
// holds a reference into them.
class FakeModels final : public ModelDirectory {
 public:
  void add(catalog::ModelInfo info, std::filesystem::path path) {
    std::lock_guard l(m_);
    // The path is stored first because its key is read from info, which the next line moves from.
    paths_[info.id] = std::move(path);
    infos_[info.id] = std::move(info);
  }
  std::optional<catalog::ModelInfo> get_model_info(const std::string& id) const override {
    std::lock_guard l(m_);
    auto it = infos_.find(id);
    if (it == infos_.end()) return std::nullopt;
    return it->second;
  }
  Result<std::filesystem::path> resolve_model_path(const std::string& id) override {
    std::lock_guard l(m_);
    auto it = paths_.find(id);
    // An unknown id and a path that is not on disk give the same error. The downloaded flag is not
    // consulted, so a model marked as not downloaded still resolves here if its folder exists.
    if (it == paths_.end() || !std::filesystem::exists(it->second))
      return fail("Complete model directory not found: " + id);
    return it->second;
  }
  void update_model_capabilities(const std::string& id, bool streaming, bool translation, bool detection,
                                 std::vector<std::string> languages) override {
    std::lock_guard l(m_);
    // An unknown id throws std::out_of_range instead of silently adding an empty record.
    auto& info = infos_.at(id);
    info.supports_streaming = streaming;
    info.supports_translation = translation;
    info.supports_language_detection = detection;
    info.supported_languages = std::move(languages);
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, catalog::ModelInfo> infos_;
  std::map<std::string, std::filesystem::path> paths_;
};

inline catalog::ModelInfo model(const std::string& id, catalog::EngineType type,
                                std::vector<std::string> languages = {}, bool detects = false) {
  catalog::ModelInfo m;
  m.id = id;
  m.name = "Model " + id;
  m.filename = id;
  m.is_directory = true;
  m.is_downloaded = true;
  m.engine_type = type;
  m.supported_languages = std::move(languages);
  m.supports_language_detection = detects;
  return m;
}

// The real family loaders and runs with hooks a test may set before the manager runs.
class ScriptedBackend final : public EngineBackend {
 public:
  std::function<void()> before_load;  // may block or throw
  std::function<void()> before_run;   // may block or throw
  std::optional<std::string> run_error;  // the run fails with this text
  // Both count attempts: they go up before the hooks, so a call that throws or fails is included.
  std::atomic<int> loads{0}, runs{0};
  std::vector<std::string> resolved;  // resolved language of each run
  // Guards resolved; take it when reading the list while a run may be in progress.
  std::mutex m;

  explicit ScriptedBackend(LibraryPtr library = nullptr) : real_(make_engine_backend(std::move(library))) {}

  Result<LoadedEngine> load(const EngineLoadRequest& request) override {
    ++loads;
    if (before_load) before_load();
    return real_->load(request);
  }
  // The language is recorded and the lock released before the hook, so a test can inspect resolved
  // while a run is blocked. run_error is read after the hook and skips the real engine.
  EngineRunOutcome run(LoadedEngine& engine, const EngineRunRequest& request) override {
    ++runs;
    { std::lock_guard l(m); resolved.push_back(request.resolved_language); }
    if (before_run) before_run();
    if (run_error) return EngineRunOutcome{fail(*run_error), {}, {}, false, false, {}};
    return real_->run(engine, request);
  }

 private:
  std::shared_ptr<EngineBackend> real_;
};

// A manager over a fake shell whose settings choose the local source.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    shell_ = platform::FakeShell::create(root_);
    // Typed events (stream text among them) need the registry set-up mounts.
    ipc::mount_typed_events(*shell_, ipc::collect_typed_events(ipc::typed_events()));
    models_ = std::make_shared<FakeModels>();
    models_->add(model("ga", catalog::EngineType::GigaAM), fixture("ga_plain"));
    models_->add(model("sv", catalog::EngineType::SenseVoice, {"zh", "en", "ja", "ko", "yue"}, true),
                 fixture("sv_regular"));
    models_->add(model("broken", catalog::EngineType::GigaAM), fixture("ga_no_vocab"));
    // Points at a valid fixture, so the cleared flag is the only thing that makes this model
    // unavailable.
    auto missing = model("absent", catalog::EngineType::GigaAM);
    missing.is_downloaded = false;
    models_->add(missing, fixture("ga_plain"));
    backend_ = std::make_shared<ScriptedBackend>();
    change_settings([](settings::AppSettings& s) {
      s.transcription_source = settings::TranscriptionSource::Local;
      s.selected_model = "ga";
      s.model_unload_timeout = settings::ModelUnloadTimeout::Never;
    });
  }
  // Destroys the manager while the shell, models, backend and any members of a derived fixture are
  // still alive.
  void TearDown() override { manager_.reset(); }

  // A backend given in the options wins over the scripted one. On a second call the new manager is
  // created before emplace destroys the old one, so the two briefly overlap.
  TranscriptionManager& make(ManagerOptions options = {}) {
    if (!options.backend) options.backend = backend_;
    manager_.emplace(TranscriptionManager::create(shell_, models_, std::move(options)));
    return *manager_;
  }
  // A failed assertion leaves only this helper; the calling test carries on.
  void change_settings(const std::function<void(settings::AppSettings&)>& f) {
    ASSERT_TRUE(settings::update_settings(*shell_, f));
  }

  std::vector<ModelStateEvent> events() const { return murvelle::testing::model_state_events(*shell_); }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.event_type);
    return out;
  }
  // Waits (bounded) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    // At most 2000 sleeps of 5 ms, about ten seconds, with one last check after the final sleep.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  murvelle::testing::AppTempDir temp_{"murvelle_tm"};
  std::filesystem::path root_;
  std::shared_ptr<platform::FakeShell> shell_;
  std::shared_ptr<FakeModels> models_;
  std::shared_ptr<ScriptedBackend> backend_;
  std::optional<TranscriptionManager> manager_;
};

}  // namespace murvelle::transcription::testing
