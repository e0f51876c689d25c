// The model commands on a real registry and real folder trees: downloads through scripted
// transfers (real archive extraction), cancellation, the rescan, the status commands and
// deletion in the models folder and the hub cache.
#include "commands/models/model_commands.hpp"
#include "managers/transcription/switch_model.hpp"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "lib/log_capture.hpp"
#include "managers/model/download/archive_fixtures.hpp"
#include "managers/model/download/extract.hpp"
#include "managers/model/download/transfers.hpp"
#include "managers/model/model_fixtures.hpp"
#include "managers/transcription/model_manager_directory.hpp"
#include "managers/transcription/model_state_events.hpp"
#include "managers/transcription/engine_runs.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace murvelle::commands::models {
namespace {

namespace fs = std::filesystem;
namespace dl = managers::model::download;
using managers::model::ModelManager;
using managers::model::testing::add_hub_file;
using managers::model::testing::file_model;
using managers::model::testing::write_file;
using managers::model::testing::write_text;

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// fails when the file is absent.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// URL transfers as scripted steps; extraction is the real one, optionally held first.
class ScriptedTransfers final : public dl::Transfers {
 public:
  enum class Step { Finish, WaitForCancel, Error };
  // One step for each transfer call, with the last one repeated for later calls. The list must not
  // be empty.
  std::vector<Step> script{Step::Finish};
  // Twenty bytes, all different, so a transfer that resumes at the wrong place gives a file that
  // does not match.
  std::string content = "0123456789abcdefghij";
  std::string error = "server returned HTTP 503";
  std::vector<std::uint64_t> resumed_from;  // the partial file's size at each call
  Result<void> hub_result;
  std::vector<std::string> hub_calls;  // "repo@revision"
  // Runs where the real hub transfer is between the marking and its token's registration.
  std::function<void()> before_hub_registers;
  // Makes the extraction wait until release_extraction() is called, which gives a test a fixed
  // moment to act while a model counts as being extracted.
  bool hold_extraction = false;

  // Plays one scripted step against the real partial file, so the command's own handling of
  // placing, keeping and resuming files is what gets tested. The address, the expected size and
  // the checksum are ignored.
  Result<dl::DownloadOutcome> download_with_resume(std::weak_ptr<platform::Shell>, const std::string&, const std::string&,
                                                   const fs::path& partial, std::optional<std::uint64_t>,
                                                   std::optional<std::string>, std::stop_token cancel,
                                                   std::uint64_t) override {
    std::error_code ec;
    // The error-code overloads make an absent partial count as 0 bytes instead of throwing.
    const auto have = fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
    Step step;
    {
      std::lock_guard lock(m_);
      // The number of earlier calls picks the step, so this has to come before the push_back. With
      // two steps, call 0 takes the first, call 1 the second, and call 2 stays on the second.
      step = script[std::min(resumed_from.size(), script.size() - 1)];
      resumed_from.push_back(have);
      cv_.notify_all();
    }
    if (step == Step::Error) return fail(error);
    // Append mode keeps what an earlier transfer left, as a resumed download does.
    std::ofstream out(partial, std::ios::binary | std::ios::app);
    if (step == Step::Finish) {
      // Writes just the part that is still to come: with 4 bytes on disk, the remaining 16 are
      // added to make 20. The min() turns a partial that is longer than the content into an empty
      // addition, where substr() would throw.
      out << content.substr(std::min<size_t>(have, content.size()));
      return dl::DownloadOutcome::Completed;
    }
    // Writes the first 10 of the 20 bytes and closes the file before the signal below, so a test
    // that wakes up finds these bytes on disk and not in a buffer.
    out << content.substr(0, content.size() / 2);
    out.close();
    {
      std::lock_guard lock(m_);
      transferring_ = true;
      cv_.notify_all();
    }
    std::unique_lock lock(m_);
    // The condition is false for good, so a stop request is the one thing that ends this wait, and
    // one made before the wait began ends it at once. It needs condition_variable_any, because the
    // plain condition variable takes no stop token.
    cv_any_.wait(lock, cancel, [] { return false; });
    transferring_ = false;
    return dl::DownloadOutcome::Cancelled;
  }
  Result<void> download_hf_model(ModelManager&, const catalog::ModelInfo&, const std::string& repo,
                                 const std::string& revision) override {
    {
      // Held just for the list. The hook below calls back into the commands, and a nested download
      // that got as far as this method would lock the same mutex again.
      std::lock_guard lock(m_);
      hub_calls.push_back(repo + "@" + revision);
    }
    if (before_hub_registers) before_hub_registers();
    return hub_result;
  }
  Result<void> extract_model_archive(std::weak_ptr<platform::Shell> app, ModelManager& manager, const std::string& id,
                                     const std::string& filename) override {
    // The block around the insertion frees the manager's lock before the wait, so other calls can
    // look at the extracting ids meanwhile. The wait itself ignores cancellation, so a test has to
    // call release_extraction() or the download thread stays here.
    if (hold_extraction) {
      {
        // Where the real extraction marks it first; held here so a test can act meanwhile.
        std::lock_guard set_lock(manager.extracting_models()->mutex);
        manager.extracting_models()->ids.insert(id);
      }
      std::unique_lock lock(m_);
      extracting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return dl::extract_model_archive(std::move(app), manager, id, filename);
  }
  // Events go through the real emitters, so the names and payloads that the tests compare are
  // those of the application.
  void emit_model_event(platform::Shell& app, std::string_view event, std::string_view id) override {
    dl::emit_model_event(app, event, id);
  }
  void emit_failure_event(platform::Shell& app, std::string_view event, std::string_view id,
                          std::string_view error) override {
    dl::emit_failure_event(app, event, id, error);
  }

  // The flag is checked under the lock, so a transfer that reached its wait before this call is
  // noticed as well.
  void wait_transferring() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return transferring_; });
  }
  void wait_extracting() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return extracting_; });
  }
  // The flag is not set back, so later extractions pass the hold without waiting.
  void release_extraction() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Counts URL transfers; hub transfers are recorded in hub_calls instead.
  size_t calls() {
    std::lock_guard lock(m_);
    return resumed_from.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable_any cv_any_;
  bool transferring_ = false, extracting_ = false, released_ = false;
};

// Loads every model at once.
class InstantLoader final : public transcription::EngineBackend {
 public:
  // Ignores the request, so a test can make a model current without any usable model file on disk.
  Result<transcription::LoadedEngine> load(const transcription::EngineLoadRequest&) override {
    return transcription::LoadedEngine{transcription::TranscribeCppEngine{}};
  }
  transcription::EngineRunOutcome run(transcription::LoadedEngine&, const transcription::EngineRunRequest&) override {
    return {std::string(), {}, {}, false, false, {}};
  }
};

// Runs the command functions on a real ModelManager in a temporary tree, with the transfers
// scripted. Most checks compare four things that have to agree: the files, the model's flags, the
// events since mark_ and the log lines. The model "tiny" is registered for every test, but its
// file is not there.
class ModelCommands : public managers::model::testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // The log capture starts before the manager is made, so messages from its creation on are
    // caught.
    logs_.emplace();
    manager_ = make_manager();
    ASSERT_TRUE(manager_);
    manager_->set_transfers(transfers_);
    url_model("tiny", "tiny.bin");
    // Set last, so events sent during the set-up do not appear in events().
    mark_ = shell_->emitted().size();
  }
  void TearDown() override {
    // Releases this fixture's manager before the log capture ends and before the base fixture
    // tears down the rest.
    manager_.reset();
    logs_.reset();
    ManagerTest::TearDown();
  }

  void url_model(const std::string& id, const std::string& filename, bool directory = false, bool custom = false) {
    // The .invalid ending is reserved and resolves to no host, and the scripted transfer does not
    // use the address anyway.
    auto m = file_model(id, filename, catalog::UrlSource{"https://example.invalid/" + filename, std::nullopt});
    m.is_directory = directory;
    m.is_custom = custom;
    manager_->insert_or_replace(m);
  }
  void hub_model(const std::string& id, const std::string& repo, const std::string& filename,
                 const std::string& revision = "main") {
    manager_->insert_or_replace(file_model(id, filename, catalog::HuggingFaceSource{repo, revision}));
  }
  catalog::ModelInfo info(const std::string& id) { return manager_->get_model_info(id).value(); }

  // Returns when the whole download has ended. A test that has to act while it runs therefore
  // starts it on another thread with std::async.
  Result<Json> download(const std::string& id) { return download_model(*shell_, *manager_, id); }
  // The transcription manager is optional here; just the test of the selected model passes one.
  Result<Json> remove(const std::string& id, transcription::TranscriptionManager* tm = nullptr) {
    return delete_model(*shell_, *manager_, tm, id);
  }
  // "name:payload" of every event since the set-up, progress left out.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const auto all = shell_->emitted();
    // Model state events are what this filter drops, and a test that needs them reads the shell's
    // list itself. Moving mark_ forward hides the events before it, which lets a loop check each
    // case alone.
    for (size_t i = mark_; i < all.size(); ++i)
      if (all[i].event != transcription::kModelStateChangedEvent) out.push_back(all[i].event + ":" + all[i].payload.dump());
    return out;
  }
  // The whole record: target, level and message.
  bool logged(const std::string& level, const std::string& message,
              const std::string& target = "murvelle_lib::managers::model") {
    // Builds the full record, such as "[murvelle_lib::managers::model][WARN] No active download
    // found for: tiny", so a message under another level or target does not count.
    return logs_->contains("[" + target + "][" + level + "] " + message);
  }
  std::string selected_now() { return settings::load_settings(*shell_).selected_model; }

  std::optional<murvelle::testing::LogCapture> logs_;
  std::shared_ptr<ScriptedTransfers> transfers_ = std::make_shared<ScriptedTransfers>();
  std::shared_ptr<ModelManager> manager_;
  size_t mark_ = 0;
};

TEST_F(ModelCommands, RefusedDownloadsFailWithTheirEvent) {
  // This model is known but has no source to download from, whereas "nope" is not known at all.
  // Both have to give their own error.
  manager_->insert_or_replace(file_model("here", "here.bin"));
  struct Case {
    std::string id, error;
  } cases[] = {{"nope", "Model not found: nope"}, {"here", "No download source for model"}};
  for (const auto& c : cases) {
    // Starts the event list afresh, so each case has to send exactly one failure event. Its keys
    // are in alphabetical order, as the JSON text writes them.
    mark_ = shell_->emitted().size();
    auto r = download(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(events(), std::vector<std::string>{"model-download-failed:{\"error\":\"" + c.error +
                                                 "\",\"model_id\":\"" + c.id + "\"}"});
    EXPECT_TRUE(logged("ERROR", "Model download failed for " + c.id + ": " + c.error, "murvelle_lib::commands::models")) << c.id;
  }
  EXPECT_EQ(transfers_->calls(), 0u);
}

TEST_F(ModelCommands, WithoutTransfersUrlAndHubDownloadsAreUnavailable) {
  // Takes the transfers away to show that a download then fails cleanly, without leaving the model
  // marked as downloading.
  manager_->set_transfers(nullptr);
  hub_model("hubm", "org/m", "m.gguf");
  for (const std::string id : {"tiny", "hubm"}) {
    auto r = download(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "model downloads are not available in this build");
    EXPECT_FALSE(info(id).is_downloading);
  }
  // One failure event for each of the two models.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(ModelCommands, PresentModelDropsAStalePartialQuietly) {
  // With the finished file in place, the call succeeds without a transfer or an event and just
  // removes the leftover partial.
  write_text(models() / "tiny.bin", "done");
  write_text(models() / "tiny.bin.partial", "old");
  ASSERT_TRUE(download("tiny"));
  EXPECT_FALSE(fs::exists(models() / "tiny.bin.partial"));
  EXPECT_TRUE(info("tiny").is_downloaded);
  EXPECT_FALSE(manager_->is_download_active("tiny"));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(transfers_->calls(), 0u);
}

TEST_F(ModelCommands, FinishedDownloadIsPlacedAndAnnounced) {
  // The four bytes match the start of the content. The transfer has to see a size of 4 and add the
  // other 16, and a copy that started again in the same file would not equal the content.
  write_text(models() / "tiny.bin.partial", "0123");  // resumed, not restarted
  auto r = download("tiny");
  ASSERT_TRUE(r) << r.error();
  // The command returns null, and the outcome reaches the pages through the event.
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(read(models() / "tiny.bin"), transfers_->content);
  EXPECT_FALSE(fs::exists(models() / "tiny.bin.partial"));
  const auto m = info("tiny");
  EXPECT_TRUE(m.is_downloaded);
  EXPECT_FALSE(m.is_downloading);
  EXPECT_EQ(m.partial_size, 0u);
  EXPECT_FALSE(manager_->is_download_active("tiny"));
  EXPECT_EQ(transfers_->resumed_from, std::vector<std::uint64_t>{4});
  EXPECT_EQ(events(), std::vector<std::string>{"model-download-complete:\"tiny\""});
}

TEST_F(ModelCommands, FailedTransferClearsEverything) {
  transfers_->script = {ScriptedTransfers::Step::Error};
  auto r = download("tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server returned HTTP 503");
  EXPECT_FALSE(info("tiny").is_downloading);
  EXPECT_FALSE(info("tiny").is_downloaded);
  // Besides the flag, the entry that marks the download as active has to go too, or the next call
  // would be skipped as a duplicate.
  EXPECT_FALSE(manager_->is_download_active("tiny"));
  EXPECT_EQ(events(), std::vector<std::string>{
                          R"(model-download-failed:{"error":"server returned HTTP 503","model_id":"tiny"})"});
}

TEST_F(ModelCommands, CancelKeepsThePartialAndTheNextCallResumes) {
  transfers_->script = {ScriptedTransfers::Step::WaitForCancel, ScriptedTransfers::Step::Finish};
  // The download blocks until it is cancelled, so it runs on its own thread, and
  // wait_transferring() holds the test until half of the content is on disk.
  auto first = std::async(std::launch::async, [&] { return download("tiny"); });
  transfers_->wait_transferring();
  EXPECT_TRUE(info("tiny").is_downloading);
  // A second click while it runs: the skip line, nothing else.
  ASSERT_TRUE(download("tiny"));
  EXPECT_TRUE(logged("INFO", "Model tiny is already being downloaded; skipping duplicate call"));
  EXPECT_EQ(transfers_->calls(), 1u);

  manager_->cancel_download("tiny");
  // Waits for the first call to end, so the flags and files below are final. A cancelled download
  // counts as a success with a null reply, not as an error.
  auto r = first.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(read(models() / "tiny.bin.partial"), transfers_->content.substr(0, 10));
  EXPECT_FALSE(info("tiny").is_downloading);
  EXPECT_FALSE(manager_->is_download_active("tiny"));
  EXPECT_TRUE(logged("INFO", "Download cancelled for: tiny"));
  EXPECT_EQ(events(), std::vector<std::string>{"model-download-cancelled:\"tiny\""});

  ASSERT_TRUE(download("tiny"));
  // The first transfer started at 0 and the second at the 10 bytes that the cancellation kept.
  EXPECT_EQ(transfers_->resumed_from, (std::vector<std::uint64_t>{0, 10}));
  EXPECT_EQ(read(models() / "tiny.bin"), transfers_->content);
}

TEST_F(ModelCommands, ACallRightAfterACancelWaitsForTheEndingTransfer) {
  // Unlike the test above, the second download starts without waiting for the first result. A
  // start size of 10 shows that it found the partial file as the first transfer left it.
  transfers_->script = {ScriptedTransfers::Step::WaitForCancel, ScriptedTransfers::Step::Finish};
  auto first = std::async(std::launch::async, [&] { return download("tiny"); });
  transfers_->wait_transferring();
  manager_->cancel_download("tiny");
  // Whether or not the first has ended yet, the second resumes after it, never beside it.
  ASSERT_TRUE(download("tiny"));
  ASSERT_TRUE(first.get());
  EXPECT_EQ(transfers_->resumed_from, (std::vector<std::uint64_t>{0, 10}));
  EXPECT_EQ(read(models() / "tiny.bin"), transfers_->content);
}

TEST_F(ModelCommands, CancelWithoutATransferStillAnnounces) {
  // The event goes out even though there was nothing to cancel, so a page that still shows a
  // download can clear it. The log has a warning in place of the usual line.
  manager_->cancel_download("tiny");
  EXPECT_TRUE(logged("WARN", "No active download found for: tiny"));
  EXPECT_EQ(events(), std::vector<std::string>{"model-download-cancelled:\"tiny\""});
}

// Adds a model whose download is an archive. The scripted transfer delivers a real .tgz, so the
// extraction code has a true file to unpack.
class ArchiveDownload : public ModelCommands {
 protected:
  void SetUp() override {
    ModelCommands::SetUp();
    url_model("folder", "folder-model", true);
    const fs::path tgz = root_ / "a.tgz";
    // The files lie under one top folder, "top/", as in many archives. The tests expect its
    // contents to land directly in the model folder.
    dl::testing::write_tgz(tgz, {{dl::testing::TarEntry::Folder, "top/"},
                                 {dl::testing::TarEntry::File, "top/model.onnx", "weights"}});
    transfers_->content = read(tgz);
  }
};

TEST_F(ArchiveDownload, BecomesTheModelFolder) {
  // A working folder left by an earlier extraction has to be cleared, and must not end up inside
  // the model.
  fs::create_directories(models() / "folder-model.extracting" / "stale");
  ASSERT_TRUE(download("folder"));
  // The path has no "top" in it, so the archive's single outer folder was dropped.
  EXPECT_EQ(read(models() / "folder-model" / "model.onnx"), "weights");
  EXPECT_FALSE(fs::exists(models() / "folder-model.extracting"));
  EXPECT_FALSE(fs::exists(models() / "folder-model.partial"));
  EXPECT_TRUE(info("folder").is_downloaded);
  EXPECT_EQ(events(), (std::vector<std::string>{"model-extraction-started:\"folder\"",
                                                "model-extraction-completed:\"folder\"",
                                                "model-download-complete:\"folder\""}));
}

TEST_F(ArchiveDownload, CancelWhileExtractingStillFinishes) {
  transfers_->hold_extraction = true;
  auto first = std::async(std::launch::async, [&] { return download("folder"); });
  transfers_->wait_extracting();
  // While the model is being extracted, a further call takes another early return than during the
  // transfer, with a log line of its own.
  ASSERT_TRUE(download("folder"));
  EXPECT_TRUE(logged("INFO", "Model folder is already being extracted; skipping duplicate download call"));
  // Too late to stop the download: the transfer is over and extraction does not watch for
  // cancellation. The cancelled event comes first in the list because the hold is in front of the
  // real extraction, which sends the started event.
  manager_->cancel_download("folder");
  transfers_->release_extraction();
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(fs::is_directory(models() / "folder-model"));
  EXPECT_TRUE(info("folder").is_downloaded);
  EXPECT_EQ(events(), (std::vector<std::string>{"model-download-cancelled:\"folder\"",
                                                "model-extraction-started:\"folder\"",
                                                "model-extraction-completed:\"folder\"",
                                                "model-download-complete:\"folder\""}));
}

TEST_F(ArchiveDownload, FailedExtractionLeavesItDownloadable) {
  // The transfer completes, but its bytes cannot be unpacked, so the failure comes from the
  // extraction step.
  transfers_->content = "not an archive";
  auto r = download("folder");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to extract archive: ")) << r.error();
  EXPECT_FALSE(info("folder").is_downloading);
  EXPECT_FALSE(manager_->is_download_active("folder"));
  EXPECT_TRUE(manager_->extracting_models()->ids.empty());
  // The unusable partial has to go. If it stayed, the next transfer would resume behind the bad
  // bytes and the new archive would be broken as well.
  EXPECT_FALSE(fs::exists(models() / "folder-model.partial"));
  // Accepted again: a new transfer starts.
  const fs::path tgz = root_ / "b.tgz";
  // This archive has no outer folder, and its file still lands directly in the model folder.
  dl::testing::write_tgz(tgz, {{dl::testing::TarEntry::File, "model.onnx", "w"}});
  transfers_->content = read(tgz);
  ASSERT_TRUE(download("folder"));
  EXPECT_EQ(read(models() / "folder-model" / "model.onnx"), "w");
}

TEST_F(ModelCommands, HubModelsGoToTheHubTransfer) {
  hub_model("hubm", "org/m", "m.gguf", "v2");
  // The scripted hub transfer succeeds without writing a file, so the model stays undownloaded and
  // the second call is sent to the hub again with the same repository and revision.
  ASSERT_TRUE(download("hubm"));
  transfers_->hub_result = fail("Download failed from Hugging Face (x) and 0 mirror(s)");
  auto r = download("hubm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download failed from Hugging Face (x) and 0 mirror(s)");
  EXPECT_EQ(transfers_->hub_calls, (std::vector<std::string>{"org/m@v2", "org/m@v2"}));
  EXPECT_FALSE(info("hubm").is_downloading);
}

TEST_F(ModelCommands, AHubDownloadStartingIsNotStartedTwiceByARefreshMeanwhile) {
  hub_model("hubm", "org/m", "m.gguf", "v2");
  bool still_shown = false;
  // Runs on the same thread inside the first download, at the point where the model is marked as
  // downloading but no cancel token is registered yet. A refresh at that moment must keep the
  // mark; if it cleared it, the nested download would start a second hub transfer.
  transfers_->before_hub_registers = [&] {
    transfers_->before_hub_registers = nullptr;
    manager_->update_download_status();
    still_shown = info("hubm").is_downloading;
    EXPECT_TRUE(download("hubm"));  // skipped: the first is still starting
  };
  ASSERT_TRUE(download("hubm"));
  EXPECT_TRUE(still_shown);
  EXPECT_EQ(transfers_->hub_calls.size(), 1u);
  EXPECT_FALSE(info("hubm").is_downloading);
  // Once the download is over, a refresh must not bring the mark back.
  manager_->update_download_status();
  EXPECT_FALSE(info("hubm").is_downloading);
}

TEST_F(ModelCommands, ConcurrentRescansSendOneEvent) {
  write_text(models() / "fresh-model.gguf", "x");  // not a valid GGUF: discovery names it by file
  std::vector<std::future<Result<Json>>> runs;
  // The flag is set as a running rescan would hold it; every call meanwhile returns at once.
  manager_->rescan_in_progress()->store(true);
  for (int i = 0; i < 3; ++i) runs.push_back(std::async(std::launch::async, [&] { return rescan_local_models(*manager_); }));
  for (auto& r : runs) EXPECT_EQ(r.get().value(), Json(nullptr));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logged("DEBUG", "Model rescan already in progress; skipping"));
  // Without this the rescan below would be skipped too.
  manager_->rescan_in_progress()->store(false);

  // Kept to show that a rescan adds new models and leaves the name of a known one alone.
  const auto before = manager_->get_model_info("tiny");
  ASSERT_TRUE(rescan_local_models(*manager_));
  EXPECT_EQ(events(), std::vector<std::string>{"models-updated:null"});
  // The flag has to be clear afterwards, or later rescans would all be skipped.
  EXPECT_FALSE(manager_->rescan_in_progress()->load());
  EXPECT_EQ(manager_->get_model_info("tiny")->name, before->name);
  bool found = false;
  for (const auto& m : manager_->get_available_models()) found |= m.filename == "fresh-model.gguf";
  EXPECT_TRUE(found);
  EXPECT_TRUE(logged("INFO", "Model rescan discovered 1 new model(s)"));
}

// --- deletion ---------------------------------------------------------------------------

TEST_F(ModelCommands, DeletionEdgeCasesInTheModelsFolder) {
  url_model("part", "part.bin");
  url_model("none", "none.bin");
  url_model("dir", "dir-model", true);
  url_model("custom", "custom.bin", false, true);
  write_text(models() / "part.bin.partial", "half");
  write_text(models() / "dir-model", "a plain file");
  write_text(models() / "custom.bin", "c");
  // A lone partial file is enough for a deletion to succeed. A folder model whose name is taken by
  // a plain file counts as having no files, and that file stays. A failed case sends no event.
  struct Case {
    std::string id;
    std::optional<std::string> error;
  } cases[] = {{"part", std::nullopt},
               {"none", "No model files found to delete"},
               {"dir", "No model files found to delete"},
               {"custom", std::nullopt},
               {"ghost", "Model not found: ghost"}};
  for (const auto& c : cases) {
    mark_ = shell_->emitted().size();
    auto r = remove(c.id);
    if (c.error) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_TRUE(events().empty()) << c.id;
    } else {
      ASSERT_TRUE(r) << c.id << ": " << r.error();
      EXPECT_EQ(events(), std::vector<std::string>{"model-deleted:\"" + c.id + "\""});
    }
  }
  EXPECT_FALSE(fs::exists(models() / "part.bin.partial"));
  // Deleting the files keeps a listed model in the registry, so it can be downloaded again. The
  // custom model is dropped, as the check below shows.
  EXPECT_TRUE(manager_->get_model_info("part"));
  EXPECT_EQ(read(models() / "dir-model"), "a plain file");
  EXPECT_FALSE(manager_->get_model_info("custom"));
}

TEST_F(ModelCommands, FolderDeletionRemovesLinksWithoutFollowingThem) {
  url_model("dir", "dir-model", true);
  write_text(root_ / "outside" / "keep.txt", "keep");
  write_text(models() / "dir-model" / "model.onnx", "w");
  // One link to a folder and one to a file, both leading outside. The deletion has to remove the
  // links themselves; following the folder link would empty the outside folder.
  fs::create_directory_symlink(root_ / "outside", models() / "dir-model" / "link-dir");
  fs::create_symlink(root_ / "outside" / "keep.txt", models() / "dir-model" / "link-file");
  ASSERT_TRUE(remove("dir"));
  EXPECT_FALSE(fs::exists(models() / "dir-model"));
  EXPECT_EQ(read(root_ / "outside" / "keep.txt"), "keep");
}

TEST_F(ModelCommands, FailedRemovalRepliesTheSystemText) {
  // A file model whose name is taken by a filled folder: the removal fails as the system says.
  write_text(models() / "tiny.bin" / "inner", "x");
  write_text(models() / "tiny.bin.partial", "half");
  auto r = remove("tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::error_code(ENOTEMPTY, std::generic_category()).message());
  EXPECT_TRUE(fs::exists(models() / "tiny.bin" / "inner"));
  // The partial is still there, so the failed removal ended the deletion before anything else was
  // taken away.
  EXPECT_TRUE(fs::exists(models() / "tiny.bin.partial"));
  EXPECT_TRUE(events().empty());
}

TEST_F(ModelCommands, DeletingTheSelectedModelUnloadsAndClearsItFirst) {
  write_text(models() / "tiny.bin", "w");
  // The file was written behind the manager's back, so the flags have to be refreshed before the
  // model counts as downloaded.
  manager_->update_download_status();
  ASSERT_TRUE(settings::update_settings(*shell_, [](settings::AppSettings& s) { s.selected_model = "tiny"; }));
  auto directory = transcription::model_directory(manager_);
  transcription::ManagerOptions options;
  auto tm = transcription::TranscriptionManager::create(shell_, directory, options);
  ASSERT_TRUE(remove("tiny", &tm));
  EXPECT_EQ(selected_now(), "");
  const auto states = murvelle::testing::model_state_events(*shell_, mark_);
  // One unloaded event is expected although the test has not loaded a model. The two checks below
  // fix the order: the state change comes directly before model-deleted, which is the last event.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].event_type, "unloaded");
  const auto all = shell_->emitted();
  EXPECT_EQ(all.back().event, "model-deleted");
  EXPECT_EQ(all[all.size() - 2].event, transcription::kModelStateChangedEvent);

  // A deletion that fails leaves the model chosen.
  ASSERT_TRUE(settings::update_settings(*shell_, [](settings::AppSettings& s) { s.selected_model = "tiny"; }));
  // The file went with the first deletion, so this one finds nothing to delete. The selection must
  // not be cleared by a deletion that fails.
  ASSERT_FALSE(remove("tiny", &tm));
  EXPECT_EQ(selected_now(), "tiny");
}

TEST_F(ModelCommands, DeletingARunningDownloadCancelsItFirst) {
  transfers_->script = {ScriptedTransfers::Step::WaitForCancel};
  auto first = std::async(std::launch::async, [&] { return download("tiny"); });
  transfers_->wait_transferring();
  // The deletion has to cancel the transfer itself. The scripted step ends just on a stop request,
  // so without one the first download would not return.
  ASSERT_TRUE(remove("tiny"));
  // The transfer had ended before its partial file went.
  EXPECT_FALSE(manager_->is_download_active("tiny"));
  EXPECT_FALSE(fs::exists(models() / "tiny.bin.partial"));
  // The download that was cut short reports success, the same as one cancelled by the user.
  ASSERT_TRUE(first.get());
  EXPECT_FALSE(info("tiny").is_downloading);
}

class HubDeletion : public ModelCommands {
 protected:
  // The hub cache names a repository's folder after its id with each slash written as two dashes,
  // so "org/m" becomes "models--org--m".
  fs::path repo() { return hub() / "models--org--m"; }
};

TEST_F(HubDeletion, OtherQuantisationsAndSharedBlobsStay) {
  hub_model("q8", "org/m", "m-q8.gguf");
  const auto q8 = add_hub_file(hub(), "models--org--m", "c1", "m-q8.gguf");
  const auto q4 = add_hub_file(hub(), "models--org--m", "c1", "m-q4.gguf");
  // An older snapshot that links the same q8 blob, and one more q8 file there.
  fs::create_directories(repo() / "snapshots" / "c0");
  // Copies the text of the existing link, so the snapshot c0 refers to the same blob as c1. The
  // blob may go just when both links are gone.
  fs::create_symlink(fs::read_symlink(q8), repo() / "snapshots" / "c0" / "m-q8.gguf");
  ASSERT_TRUE(remove("q8"));
  // exists() on a path follows links and would call a dangling link absent. symlink_status() looks
  // at the link itself, so a leftover link is noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(q8)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo() / "snapshots" / "c0" / "m-q8.gguf")));
  EXPECT_FALSE(fs::exists(repo() / "blobs" / "blob-c1-m-q8.gguf"));
  // The q4 file shares the repository with the deleted one, so its link, its blob and the refs
  // have to stay.
  EXPECT_TRUE(fs::exists(q4));
  EXPECT_TRUE(fs::exists(repo() / "refs" / "main"));
  EXPECT_EQ(events(), std::vector<std::string>{"model-deleted:\"q8\""});
}

TEST_F(HubDeletion, TheLastFileTakesTheRepositoryAndFoundUnderMain) {
  hub_model("only", "org/m", "m.gguf", "v9");  // refs/v9 is absent: found under "main"
  add_hub_file(hub(), "models--org--m", "c1", "m.gguf");
  ASSERT_TRUE(remove("only"));
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_TRUE(manager_->get_model_info("only"));  // in no catalogue entry: kept, flags refreshed
  EXPECT_FALSE(info("only").is_downloaded);
  // With the repository gone, a second deletion finds no file and fails, though the model is still
  // registered.
  auto r = remove("only");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No model files found to delete");
}

TEST_F(HubDeletion, ALinkOutOfTheBlobsDeletesOnlyTheLink) {
  hub_model("m", "org/m", "m.gguf");
  write_text(root_ / "elsewhere.bin", "precious");
  write_text(repo() / "refs" / "main", "c1");
  fs::create_directories(repo() / "snapshots" / "c1");
  // The snapshot entry points to a file outside the blobs folder. Deleting the target of every
  // link would destroy it, so just the link may go; the repository was left without model files
  // and is removed whole.
  fs::create_symlink(root_ / "elsewhere.bin", repo() / "snapshots" / "c1" / "m.gguf");
  ASSERT_TRUE(remove("m"));
  EXPECT_EQ(read(root_ / "elsewhere.bin"), "precious");
  EXPECT_FALSE(fs::exists(repo()));
}

TEST_F(HubDeletion, RefsThatLeaveTheRepositoryFindNothing) {
  // Both the revision and the content of refs/main try to climb out of the repository by "..". The
  // lookup has to reject them and report nothing found, leaving both the outside file and the
  // repository as they are.
  hub_model("m", "org/m", "m.gguf", "../../x");
  write_text(root_ / "x" / "m.gguf", "precious");
  write_text(repo() / "refs" / "main", "../../../x");
  ASSERT_FALSE(remove("m"));
  EXPECT_TRUE(fs::exists(root_ / "x" / "m.gguf"));
  EXPECT_TRUE(fs::exists(repo()));
}

// --- status and selection ---------------------------------------------------------------

TEST_F(ModelCommands, StatusCommandsThroughTheDispatcher) {
  // The commands get a shell of their own, while the transcription manager is created on shell_.
  // The two have separate settings: the selection set on the bridge below is what
  // get_current_model reads.
  auto bridge = platform::FakeShell::create(root_ / "bridge");
  bridge->manage(manager_);
  auto directory = transcription::model_directory(manager_);
  transcription::ManagerOptions options;
  options.backend = std::make_shared<InstantLoader>();
  auto tm = std::make_shared<transcription::TranscriptionManager>(
      transcription::TranscriptionManager::create(shell_, directory, std::move(options)));
  bridge->manage(tm);
  auto dispatcher = std::make_shared<ipc::Dispatcher>(bridge);
  ASSERT_TRUE(register_model_commands(*dispatcher));
  // The handler is stored in the bridge, so it holds the dispatcher weakly and does not keep it
  // alive. The reply is passed as a copy and can still be used when dispatch() returns false.
  bridge->set_invoke_handler([d = std::weak_ptr(dispatcher)](const platform::InvokeRequest& request,
                                                             platform::InvokeReply reply) {
    if (auto live = d.lock(); !live || !live->dispatch(request, reply)) reply(fail("not found"));
  });
  // With no model loaded the answer is true, so the command tells that no model is ready rather
  // than that a load is running. It turns false after the switch below.
  EXPECT_EQ(bridge->invoke("main", "is_model_loading").value(), Json(true));
  EXPECT_EQ(bridge->invoke("main", "get_transcription_model_status").value(), Json(nullptr));
  EXPECT_EQ(bridge->invoke("main", "get_current_model").value(), Json(""));
  ASSERT_TRUE(settings::update_settings(*bridge, [](settings::AppSettings& s) { s.selected_model = "gone"; }));
  // The selected id is returned as stored, although no model called "gone" is registered.
  EXPECT_EQ(bridge->invoke("main", "get_current_model").value(), Json("gone"));
  EXPECT_EQ(bridge->invoke("main", "cancel_download", {{"modelId", "tiny"}}).value(), Json(nullptr));
  write_text(models() / "tiny.bin", "w");
  manager_->update_download_status();
  // Goes through the real switching code with the instant backend, so a file holding one letter is
  // enough for "tiny" to become the loaded model.
  ASSERT_TRUE(transcription::switch_active_model(*shell_, *directory, *tm, "tiny"));
  EXPECT_EQ(bridge->invoke("main", "is_model_loading").value(), Json(false));
  EXPECT_EQ(bridge->invoke("main", "get_transcription_model_status").value(), Json("tiny"));
  for (const char* command : {"download_model", "delete_model", "cancel_download"}) {
    // A number in place of a string has to be refused for each of the three commands before any
    // work starts, which the transfer count of 0 confirms.
    auto r = bridge->invoke("main", command, {{"modelId", 5}});
    ASSERT_FALSE(r) << command;
    EXPECT_TRUE(r.error().starts_with(std::string("invalid args `modelId` for command `") + command + "`: "))
        << r.error();
  }
  EXPECT_EQ(transfers_->calls(), 0u);
  dispatcher->shutdown();
}

}  // namespace
}  // namespace murvelle::commands::models
