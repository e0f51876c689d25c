/*
 * Drives the hub download end to end against loopback servers that play the hub and its mirrors,
 * then tests the progress reporter and the stall watchdog alone on hand-moved clocks. A fixture
 * points HF_ENDPOINT at the fake hub, registers one model and hands the download a small catalog.
 * Each test scripts the servers' replies, runs the download, and reads back requests, files,
 * events and log lines. Waits are scaled down, except where a test must show that only a cancel or
 * a deletion can end them.
 */
#include "managers/model/download/hub_download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hub/hub_fake.hpp"
#include "lib/logging.hpp"
#include "managers/model/model_fixtures.hpp"

namespace murvelle::managers::model::download {
namespace {

namespace fs = std::filesystem;
using hub::testing::HttpTestServer;
using hub::testing::RecordedRequest;
using hub::testing::Reply;

// Reads in binary so that contents compare byte for byte. A file that can't be opened gives an
// empty string, which shows up as a failed comparison rather than an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Log lines of the run, as the web view would get them.
class LogLines {
 public:
  // The sink captures this and may be called from other threads, hence the mutex. The destructor
  // stops logging before the flag is cleared and the members go, so the object must outlive the
  // run it records.
  LogLines() {
    logging::LoggingConfig config;
    config.console = logging::console_filter_from_value("off", nullptr);
    config.webview = [this](const std::string& line, logging::Level) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    logging::WEBVIEW_LOG_ENABLED = true;
    logging::start_logging(std::move(config));
  }
  ~LogLines() {
    logging::stop_logging();
    logging::WEBVIEW_LOG_ENABLED = false;
  }
  // Stops logging before it collects the lines, so call it once the run under test is over. Calls
  // streamed into an ASSERT are evaluated only when that assertion fails, which leaves the later
  // call in the same test unaffected.
  std::string all() {
    logging::stop_logging();
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Shared setup: one registered model, a hub, a mirror and a catalog that lists the same file. The
// tests change the catalog, the content or the replies before they start the download, since the
// download gets a pointer to the catalog and the handlers read the content when a request arrives.
class HubModelDownload : public model::testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ::setenv("HF_ENDPOINT", hub_.url().c_str(), 1);
    manager_ = make_manager();
    ASSERT_TRUE(manager_);
    catalog::ModelInfo info = model::testing::file_model(kId, "model.bin", catalog::HuggingFaceSource{"org/m", "main"});
    manager_->insert_or_replace(info);
    // The surplus slashes are deliberate: the tests expect the mirror to see
    // /org/m/rev1/model.bin, so trailing slashes have to be trimmed before the path is joined on.
    catalog_.mirrors = {mirror_.url() + "//"};
    catalog::CatalogModel model;
    model.id = "org/m";
    // Differs from the model's own revision, main, so a request path shows which one was used: hub
    // URLs carry main, mirror URLs carry rev1.
    model.revision = "rev1";
    // No digest by default. Tests that need one, such as those where the mirror's file is
    // accepted, fill in the size and the SHA-256 themselves.
    model.files.push_back({"model.bin", "q", content_.size(), std::nullopt});
    catalog_.models.push_back(model);
  }
  // The variable belongs to the whole process, so it is removed here to keep later tests from
  // contacting a server that has gone.
  void TearDown() override {
    ::unsetenv("HF_ENDPOINT");
    ManagerTest::TearDown();
  }
  HubDownloadOptions options() {
    HubDownloadOptions o;
    o.scale = 0.002;  // 2 s pauses take 4 ms, a minute's stall 120 ms
    o.range_size = 10'000'000;
    o.catalog = &catalog_;
    // Mirror transfers have their own timings, apart from the scale above, so a test that wants
    // real limits there has to set this one too.
    o.url_timings.scale = 0.002;
    return o;
  }
  // The hub answers the one-byte probe, then stalls every transfer after its first 1000 bytes.
  void serve_stalling_hub() {
    // Captures this rather than a copy of the content, so a test may replace content_ after
    // installing the handler and the new bytes are served.
    hub_.handle("/org/m/resolve/main/model.bin", [this](const RecordedRequest& r) {
      Reply reply = Reply::range(content_, r);
      reply.headers.emplace_back("ETag", "t");
      reply.headers.emplace_back("X-Repo-Commit", "c");
      // The probe has to get through, or the attempt would hang before any file data moved and the
      // transfer's own stall handling would not be reached.
      if (r.header("range") != "bytes=0-0") reply.stall_after = 1000;
      return reply;
    });
  }
  // Reads the record afresh on each call, so the flags checked after a download are current. The
  // model must be registered, because the result is dereferenced unchecked.
  catalog::ModelInfo model() { return *manager_->get_model_info(kId); }
  std::vector<std::string> events(const std::string& prefix = "model-") {
    std::vector<std::string> out;
    // Progress events are left out because their number depends on timing; the remaining events
    // have a fixed order that tests can compare whole.
    for (const auto& e : shell_->emitted())
      if (e.event.rfind(prefix, 0) == 0 && e.event != "model-download-progress") out.push_back(e.event);
    return out;
  }
  // Looks in the same token map that the cancelling threads use, under its mutex. An entry left
  // after the download has returned would mean that the model still counts as active.
  bool registered() {
    std::lock_guard lock(manager_->active_downloads()->mutex);
    return manager_->active_downloads()->tokens.count(kId) > 0;
  }

  static constexpr const char* kId = "org/m/model.bin";
  // Declared before the servers, so it is destroyed after them: their handlers read it through
  // this.
  std::string content_ = hub::testing::pattern(25'000'000);
  HttpTestServer hub_, mirror_;
  catalog::ModelCatalog catalog_;
  std::shared_ptr<ModelManager> manager_;
};

TEST_F(HubModelDownload, TwentyFiveMillionBytesIntoAnEmptyCache) {
  // The token file is there to be found, and the log must name it, yet no request may carry an
  // authorization header.
  model::testing::write_text(root_ / "hf" / "token", "hf_secret");
  hub::testing::serve_hub_file(hub_, {"/org/m/resolve/main/model.bin", content_, "\"etag25\"", "commit1"});
  LogLines logs;
  auto o = options();
  o.scale = 0.1;  // a loaded machine must not look like a stalled one
  auto r = download_hf_model(*manager_, model(), "org/m", "main", o);
  ASSERT_TRUE(r.has_value()) << r.error() << logs.all();

  auto reqs = hub_.requests();
  // One probe plus three ranges: 25,000,000 bytes cut at 10,000,000 give two full ranges and a
  // last one of 5,000,000, ending at byte 24999999. They go into a set because parallel streams
  // may arrive in any order.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=0-0");
  std::set<std::string> ranges;
  for (size_t i = 1; i < reqs.size(); ++i) ranges.insert(*reqs[i].header("range"));
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-9999999", "bytes=10000000-19999999", "bytes=20000000-24999999"}));
  EXPECT_LE(hub_.max_in_flight(), 4u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.path, "/org/m/resolve/main/model.bin");
    EXPECT_EQ(q.header("user-agent").value_or("").rfind("unknown/None; ", 0), 0u);
    EXPECT_FALSE(q.header("authorization"));
  }
  const fs::path repo = hub() / "models--org--m";
  // The hub sent the ETag in quotes; the blob is named without them. The emptied lock file stays
  // behind while the .sync.part file must be gone.
  EXPECT_EQ(read_file(repo / "blobs/etag25"), content_);
  EXPECT_TRUE(fs::exists(repo / "blobs/etag25.lock"));
  EXPECT_EQ(fs::file_size(repo / "blobs/etag25.lock"), 0u);
  EXPECT_FALSE(fs::exists(repo / "blobs/etag25.sync.part"));
  // The link is relative: from snapshots/commit1 two steps up lead to the repository folder, so
  // the cache can be moved as a whole.
  EXPECT_EQ(fs::read_symlink(repo / "snapshots/commit1/model.bin"), fs::path("../../blobs/etag25"));
  EXPECT_EQ(read_file(repo / "refs/main"), "commit1");
  EXPECT_TRUE(model().is_downloaded);
  EXPECT_FALSE(model().is_downloading);
  EXPECT_FALSE(registered());
  EXPECT_EQ(events(), (std::vector<std::string>{"model-download-complete"}));
  auto emitted = shell_->emitted();
  EXPECT_EQ(emitted.front().payload.dump(), R"({"model_id":"org/m/model.bin","downloaded":0,"total":25000000,"percentage":0.0})");
  // The very last event is the completion, so the final progress report is the one before it.
  const auto& last = emitted[emitted.size() - 2].payload;
  EXPECT_EQ(last["downloaded"], 25000000);
  EXPECT_EQ(last["percentage"], 100.0);
  const std::string log = logs.all();
  EXPECT_NE(log.find("Using token file found \"" + (root_ / "hf" / "token").string() + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("HF download attempt 1/4 for org/m/model.bin using 4 concurrent stream(s)"), std::string::npos);
}

// The revision is one path segment in the URL, so its slashes become %2F, but on disk it is a path
// below refs. For refs/pr/1 that gives refs/refs/pr/1, with the first refs being the cache's own
// folder.
TEST_F(HubModelDownload, RevisionsWithSlashesAreEscapedInTheUrlAndNestedInRefs) {
  const std::string small = hub::testing::pattern(1000);
  manager_->insert_or_replace(model::testing::file_model(kId, "model.bin", catalog::HuggingFaceSource{"org/m", "refs/pr/1"}));
  hub::testing::serve_hub_file(hub_, {"/org/m/resolve/refs%2Fpr%2F1/model.bin", small, "t1", "commit2"});
  auto r = download_hf_model(*manager_, model(), "org/m", "refs/pr/1", options());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(hub() / "models--org--m/refs/refs/pr/1"), "commit2");
  EXPECT_EQ(hub_.requests().at(0).target, "/org/m/resolve/refs%2Fpr%2F1/model.bin");
}

// A first attempt with four streams stalls, a second with one stream stalls too, and then the
// mirrors are tried although four attempts are allowed. The messages still speak of 2s and 60s,
// while the scaled waits take 4 ms and 120 ms.
TEST_F(HubModelDownload, StalledAttemptsFallBackToTheMirror) {
  serve_stalling_hub();
  struct Case {
    std::string name;
    bool mirror_ok;
    std::string error;
  } cases[] = {
      {"mirror answers", true, ""},
      {"mirror fails", false, "Download failed from Hugging Face (transfer stalled: no progress for 60s) and 1 mirror(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string small = hub::testing::pattern(3000);
    catalog_.models[0].files[0].size_bytes = small.size();
    // The lambda writes the mirror's bytes to a scratch file and returns its path, so the
    // catalog's digest is computed from exactly what the mirror will serve.
    catalog_.models[0].files[0].sha256 = *hub::sha256_file([&] {
      model::testing::write_text(root_ / "digest-me", small);
      return root_ / "digest-me";
    }());
    // The hub offers 30,000,000 bytes while the catalog describes the 3000-byte mirror file, so
    // the final content tells which source supplied it.
    content_ = hub::testing::pattern(30'000'000);
    // The case before may have placed the file, and a file already there is announced as complete
    // without any request.
    fs::remove(models() / "model.bin");
    if (c.mirror_ok)
      mirror_.reply("/org/m/rev1/model.bin", Reply::with(200, small));
    else
      mirror_.reply("/org/m/rev1/model.bin", Reply::with(404, "no"));
    LogLines logs;
    auto r = download_hf_model(*manager_, model(), "org/m", "main", options());
    const std::string log = logs.all();
    EXPECT_NE(log.find("HF download attempt 1/4 stalled for org/m/model.bin using 4 concurrent stream(s); retrying "
                       "with 1 stream(s) in 2s"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("HF download failed for org/m/model.bin after 2 attempt(s): transfer stalled: no progress for 60s"),
              std::string::npos);
    EXPECT_EQ(mirror_.requests().back().path, "/org/m/rev1/model.bin");
    if (c.mirror_ok) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // A mirror's file lands directly in the models folder, not in the hub cache with its blobs
      // and snapshots.
      EXPECT_EQ(read_file(models() / "model.bin"), small);
      EXPECT_TRUE(model().is_downloaded);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(model().is_downloading);
    }
    EXPECT_FALSE(registered());
  }
}

// Four attempts leave three pauses, which double: 2, 4 and 8 seconds, or 4, 8 and 16 ms at this
// scale. With no mirror listed, the error names the attempts and carries the last request error in
// its debug form.
TEST_F(HubModelDownload, FailingAttemptsPauseLongerEachTimeAndEndWithoutMirrors) {
  catalog_.mirrors.clear();
  hub_.reply("/org/m/resolve/main/model.bin", Reply::with(404, "gone"));
  LogLines logs;
  auto r = download_hf_model(*manager_, model(), "org/m", "main", options());
  ASSERT_FALSE(r.has_value());
  const std::string url = hub_.url("/org/m/resolve/main/model.bin");
  const std::string debug = "RequestError(\"HTTP status client error (404 Not Found) for url (" + url + ")\")";
  EXPECT_EQ(r.error(), "Hugging Face download failed after 4 attempt(s): " + debug);
  const std::string log = logs.all();
  for (const char* pause : {"; retrying with 1 stream(s) in 2s", "; retrying with 1 stream(s) in 4s",
                            "; retrying with 1 stream(s) in 8s"})
    EXPECT_NE(log.find(pause), std::string::npos) << pause << "\n" << log;
  // Each attempt fails on its probe, so four attempts make exactly four requests.
  EXPECT_EQ(hub_.requests().size(), 4u);
  EXPECT_FALSE(model().is_downloading);
  EXPECT_FALSE(registered());
}

TEST_F(HubModelDownload, AMirrorThatFailsHandsOverToTheNextOne) {
  hub_.reply("/org/m/resolve/main/model.bin", Reply::with(503, "down"));
  HttpTestServer second;
  // One base URL without a trailing slash and one with it; both must lead to the same path. The
  // order matters, since the first is meant to fail.
  catalog_.mirrors = {mirror_.url(), second.url() + "/"};
  const std::string small = hub::testing::pattern(2000);
  model::testing::write_text(root_ / "digest-me", small);
  catalog_.models[0].files[0].size_bytes = small.size();
  catalog_.models[0].files[0].sha256 = *hub::sha256_file(root_ / "digest-me");
  mirror_.reply("/org/m/rev1/model.bin", Reply::with(404, "no"));
  second.reply("/org/m/rev1/model.bin", Reply::with(200, small));
  LogLines logs;
  auto r = download_hf_model(*manager_, model(), "org/m", "main", options());
  ASSERT_TRUE(r.has_value()) << r.error() << logs.all();
  // One request each: the 404 is not retried on the same mirror, and the list is walked in order.
  EXPECT_EQ(mirror_.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(read_file(models() / "model.bin"), small);
  EXPECT_FALSE(fs::exists(models() / "model.bin.partial"));
  EXPECT_TRUE(model().is_downloaded);
  const std::string log = logs.all();
  EXPECT_NE(log.find("Mirror download failed for org/m/model.bin from " + mirror_.url("/org/m/rev1/model.bin") +
                     ": server returned HTTP 404 Not Found"),
            std::string::npos)
      << log;
  // The mirror route announces its verification, unlike the hub download in the first test, which
  // sends only the completion.
  EXPECT_EQ(events(), (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                                "model-download-complete"}));
}

TEST_F(HubModelDownload, CancelDuringAPauseEndsQuietly) {
  hub_.reply("/org/m/resolve/main/model.bin", Reply::with(500, "busy"));
  auto o = options();
  // Even scaled by 0.002 this is 200 seconds, so a cancel that failed to wake the pause would show
  // as a very slow test.
  o.backoff_base = std::chrono::seconds(100'000);  // the pause lasts until the cancel
  std::thread canceller([&] {
    hub_.wait_for(1);
    // Tries again until the download's token is in the map. The lock is released at the end of
    // each turn, which lets the download take the mutex in between.
    for (;;) {
      std::lock_guard lock(manager_->active_downloads()->mutex);
      auto& tokens = manager_->active_downloads()->tokens;
      if (auto it = tokens.find(kId); it != tokens.end()) {
        it->second.request_stop();
        return;
      }
    }
  });
  auto r = download_hf_model(*manager_, model(), "org/m", "main", o);
  canceller.join();
  // A cancelled download returns success, not an error. The checks below show that it also skips
  // the second attempt, the mirrors and every model event other than progress.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(hub_.requests().size(), 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(model().is_downloading);
  EXPECT_FALSE(registered());
  EXPECT_TRUE(mirror_.requests().empty());
}

// Real limits (a minute's stall, curl's waits): only the cancel can end these waits.
TEST_F(HubModelDownload, ACancelEndsEveryWaitAndLeavesNothingLocked) {
  // Each row places the wait in a different stage. The cancel is sent once the stalling server has
  // seen the given number of requests: two for the ranged transfer, because the probe comes first.
  struct Case {
    std::string name;
    std::function<Reply(const RecordedRequest&)> hub;
    bool mirror_stalls;    // the hub fails at once; the mirror's transfer is the wait
    size_t cancel_after;   // requests seen by the server that stalls
  } cases[] = {
      {"metadata probe", [](const RecordedRequest&) { return Reply::hanging(); }, false, 1},
      {"ranged transfer",
       [this](const RecordedRequest& r) {
         Reply reply = Reply::range(content_, r);
         reply.headers.emplace_back("ETag", "t1");
         reply.headers.emplace_back("X-Repo-Commit", "c");
         if (r.header("range") != "bytes=0-0") reply.stall_after = 1000;
         return reply;
       },
       false, 2},
      {"mirror transfer", [](const RecordedRequest&) { return Reply::with(404, "no"); }, true, 1},
  };
  const std::string small = hub::testing::pattern(3000);
  model::testing::write_text(root_ / "digest-me", small);
  catalog_.models[0].files[0].size_bytes = small.size();
  catalog_.models[0].files[0].sha256 = *hub::sha256_file(root_ / "digest-me");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh servers for each case start the request counts at zero, which wait_for relies on. The
    // manager was made earlier, so the download has to pick up the changed HF_ENDPOINT when it
    // runs.
    HttpTestServer hub_server, mirror_server;
    ::setenv("HF_ENDPOINT", hub_server.url().c_str(), 1);
    catalog_.mirrors = {mirror_server.url()};
    hub_server.handle("/org/m/resolve/main/model.bin", c.hub);
    Reply stalling = Reply::with(200, small);
    stalling.stall_after = 100;
    mirror_server.reply("/org/m/rev1/model.bin", stalling);
    auto o = options();
    o.url_timings.scale = 1.0;
    // Only the hub cases get the real minute. In the mirror case the hub's 404s have to be got
    // through first, and real pauses of 2, 4 and 8 seconds would only delay the part under test.
    if (!c.mirror_stalls) o.scale = 1.0;
    std::thread canceller([&] {
      (c.mirror_stalls ? mirror_server : hub_server).wait_for(c.cancel_after, std::chrono::seconds(60));
      std::lock_guard lock(manager_->active_downloads()->mutex);
      auto& tokens = manager_->active_downloads()->tokens;
      if (auto it = tokens.find(kId); it != tokens.end()) it->second.request_stop();
    });
    auto r = download_hf_model(*manager_, model(), "org/m", "main", o);
    canceller.join();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(model().is_downloaded);
    EXPECT_FALSE(model().is_downloading);
    EXPECT_FALSE(registered());
    EXPECT_FALSE(fs::exists(models() / "model.bin"));
    for (const auto& e : shell_->emitted()) EXPECT_NE(e.event, "model-download-complete");
    // Whoever comes next gets the blob's lock at once.
    const fs::path lock_file = hub() / "models--org--m/blobs/t1.lock";
    // In the first case the probe is never answered, so there is no ETag and no lock file yet. The
    // check after the loop makes sure that the file did appear, so this branch is known to have
    // run.
    if (fs::exists(lock_file)) {
      const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // flock belongs to the open file description, so this new descriptor conflicts with a lock
      // still held elsewhere in the same process. LOCK_NB turns that conflict into an immediate
      // failure instead of a wait.
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      ::close(fd);
    }
  }
  EXPECT_TRUE(fs::exists(hub() / "models--org--m/blobs/t1.lock"));
}

// A whole file that fails its digest would fail it again: one attempt, a plain message.
TEST_F(HubModelDownload, ADigestMismatchEndsAtOnce) {
  catalog_.mirrors.clear();
  content_ = hub::testing::pattern(3000);
  model::testing::write_text(root_ / "digest-me", content_);
  const std::string actual = *hub::sha256_file(root_ / "digest-me");
  // As long as a real SHA-256 in hex, 64 digits, so it fails by value and not by form.
  const std::string wrong(64, 'a');
  catalog_.models[0].files[0].sha256 = wrong;
  hub_.handle("/org/m/resolve/main/model.bin", [this](const RecordedRequest& r) {
    Reply reply = Reply::range(content_, r);
    reply.headers.emplace_back("ETag", "t");
    reply.headers.emplace_back("X-Repo-Commit", "c");
    return reply;
  });
  auto r = download_hf_model(*manager_, model(), "org/m", "main", options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Hugging Face download failed after 1 attempt(s): downloaded model.bin has SHA-256 " + actual +
                           ", expected " + wrong);
  // Counts probes rather than requests, since each attempt begins with one probe while the number
  // of range requests depends on the file's size.
  size_t probes = 0;
  for (const auto& request : hub_.requests()) probes += request.header("range") == "bytes=0-0";
  EXPECT_EQ(probes, 1u);
  EXPECT_FALSE(model().is_downloading);
}

// Deleting a model while it downloads ends the transfer, drops its partial blob and is a
// success.
TEST_F(HubModelDownload, DeletingWhileDownloadingDropsThePartial) {
  serve_stalling_hub();
  auto o = options();
  o.scale = 1.0;  // no stall ends the attempt: only the deletion does
  // The task refers to locals of the test. The future is declared after the options, and its
  // destructor waits for the task, so they remain valid until the download has returned.
  auto running = std::async(std::launch::async, [&] { return download_hf_model(*manager_, model(), "org/m", "main", o); });
  const fs::path part = hub() / "models--org--m/blobs/t.sync.part";
  hub_.wait_for(2, std::chrono::seconds(60));
  // The server seeing the second request doesn't mean that the file exists yet, so this polls for
  // up to 10 seconds, 1000 times 10 ms.
  for (int i = 0; i < 1000 && !fs::exists(part); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(part));
  auto deleted = manager_->delete_model(kId);
  EXPECT_TRUE(deleted.has_value()) << deleted.error();
  // Waits for the download to return before looking at the disk and the events; model-deleted must
  // then still be the last one, with nothing sent after it by the ended transfer.
  ASSERT_TRUE(running.get().has_value());
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(model().is_downloading);
  EXPECT_EQ(events().back(), "model-deleted");
}

// One byte stands in for a file listed with 25,000,000: presence alone is enough here, without a
// comparison of size.
TEST_F(HubModelDownload, AFileAlreadyThereIsAnnouncedWithoutARequest) {
  model::testing::write_text(models() / "model.bin", "x");
  LogLines logs;
  auto r = download_hf_model(*manager_, model(), "org/m", "main", options());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(events(), (std::vector<std::string>{"model-download-complete"}));
  EXPECT_EQ(logs.all().find("Downloading HF model"), std::string::npos);
}

// The shell keeps the manager in its state; a hub transfer under way must not keep the shell
// alive, and a cancel still ends it.
TEST_F(HubModelDownload, TheShellGoesWhileATransferRuns) {
  serve_stalling_hub();
  shell_->manage(manager_);
  auto o = options();
  o.scale = 1.0;  // the stalled streams are not given up while the test looks
  auto running = std::async(std::launch::async, [&] { return download_hf_model(*manager_, model(), "org/m", "main", o); });
  ASSERT_GE(hub_.wait_for(2).size(), 2u);  // the probe, then the file itself

  std::weak_ptr<platform::Shell> weak = shell_;
  shell_.reset();
  EXPECT_TRUE(model::testing::expires(weak));
  // Shows that the transfer was still running when the shell went; otherwise its expiry would
  // prove nothing. The fixture's own handle keeps the manager alive for the cancel that follows.
  EXPECT_TRUE(registered());
  manager_->cancel_download(kId);
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(model().is_downloading);
  EXPECT_FALSE(model().is_downloaded);
  EXPECT_FALSE(registered());
}

TEST(HubProgressReporter, ThrottleAndCompletion) {
  using namespace std::chrono_literals;
  auto app = platform::FakeShell::create();
  // Shared and atomic because the reporter's clock function holds a copy of the pointer and the
  // watchdog thread reads it while the test moves the time.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{} + 1h);
  HubProgressReporter reporter(app, "m", [now] { return now->load(); });
  struct Step {
    std::chrono::milliseconds at;  // after the start
    std::uint64_t bytes;
    bool emits;
  } steps[] = {
      {30ms, 10, false}, {60ms, 10, false}, {100ms, 10, true},  // exactly 100 ms is enough
      {130ms, 10, false}, {150ms, 10, false}, {90ms, 10, false},  // a clock going back counts as no time
      {201ms, 10, true},  {202ms, 40, true},                       // reaching the total always emits
  };
  const auto start = now->load();
  reporter.init(100, "f");
  size_t before = app->emitted().size();
  EXPECT_EQ(before, 1u);
  for (const auto& s : steps) {
    now->store(start + s.at);
    // Updates are increments, not totals. After the 201 ms step 70 of 100 bytes are counted, with
    // 101 ms since the last event; 40 more make 110, past the total, and are reported after just 1
    // ms.
    reporter.update(s.bytes);
    const size_t after = app->emitted().size();
    EXPECT_EQ(after - before, s.emits ? 1u : 0u) << s.at.count();
    before = after;
  }
  // Raises the sum from 110 to 115. The final payload lifts the total to match, so the percentage
  // stays at 100.
  reporter.update(5);  // more than announced
  reporter.finish();
  EXPECT_EQ(app->emitted().back().payload.dump(), R"({"model_id":"m","downloaded":115,"total":115,"percentage":100.0})");

  // The watchdog: quiet for more than the limit ends the attempt; 0-byte reports keep it alive.
  std::stop_source attempt, quit;
  now->store(start + 10s);
  // A report of 0 bytes restarts the silence at 10 s, so the clock at 70 s stands exactly on the
  // limit. The clock is set before the watchdog starts, so it can't see an earlier time.
  reporter.update(0);
  now->store(start + 10s + 60s);
  std::jthread dog([&] { hf_stall_watchdog(reporter, attempt, quit.get_token(), 1ms, 60s); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(attempt.stop_requested()) << "exactly 60 s is not a stall";
  now->store(now->load() + 1ms);
  dog.join();
  EXPECT_TRUE(attempt.stop_requested());
}


// A clock the test moves by hand; it counts the reads made off the test's own thread, so a
// test can wait for the watchdog's next checks instead of sleeping.
class HandClock {
 public:
  HandClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)), start_(now_.load()) {}
  // The returned function captures this, so the clock must be declared before the reporter and the
  // watchdog thread that use it. The read is counted before the time is loaded, so a read counted
  // after a call to at sees the new time.
  SteadyClock clock() {
    return [this] {
      if (std::this_thread::get_id() != owner_) reads_.fetch_add(1);
      return now_.load();
    };
  }
  // Sets the time as an offset from the start, not from the previous value, so a test can also
  // move the clock backwards.
  void at(std::chrono::nanoseconds since_start) { now_.store(start_ + since_start); }
  // Returns once the watchdog has looked at the clock `n` more times (or has ended).
  void checks(int n, const std::atomic<bool>& ended) {
    // Waiting for two reads matters: a count rises before the look is evaluated, so with one read
    // per check the second read shows that the first check is finished. The ended flag stops the
    // wait when the watchdog has returned and will read no more.
    const long target = reads_.load() + n;
    while (reads_.load() < target && !ended.load()) std::this_thread::yield();
  }
  long reads() const { return reads_.load(); }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<long> reads_{0};
  std::thread::id owner_ = std::this_thread::get_id();
};

TEST(HubProgressReporter, EdgeTable) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::uint64_t size;
    std::vector<std::uint64_t> updates;  // 1 ms apart, after init
    std::string last;                    // the payload finish sends
    size_t events;                       // init, updates and finish together
  } cases[] = {
      {"size 0", 0, {}, R"({"model_id":"m","downloaded":0,"total":0,"percentage":0.0})", 2},
      {"fewer bytes than announced", 100, {10, 20}, R"({"model_id":"m","downloaded":100,"total":100,"percentage":100.0})",
       2},
      {"more bytes than announced", 10, {6, 6}, R"({"model_id":"m","downloaded":12,"total":12,"percentage":100.0})", 3},
      {"reaching the total 1 ms after an event", 10, {10}, R"({"model_id":"m","downloaded":10,"total":10,"percentage":100.0})",
       3},
      {"sums saturate", 0, {UINT64_MAX, 5},
       R"({"model_id":"m","downloaded":18446744073709551615,"total":18446744073709551615,"percentage":100.0})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = platform::FakeShell::create();
    HandClock clock;
    HubProgressReporter reporter(app, "m", clock.clock());
    reporter.init(c.size, "f");
    // The doubled braces are fmt's escape for literal ones; only the single pair in the total is
    // filled in.
    EXPECT_EQ(app->emitted().front().payload.dump(),
              fmt::format(R"({{"model_id":"m","downloaded":0,"total":{},"percentage":0.0}})", c.size));
    int ms = 0;
    for (auto bytes : c.updates) {
      clock.at(std::chrono::milliseconds(++ms));
      reporter.update(bytes);
    }
    reporter.finish();
    auto events = app->emitted();
    EXPECT_EQ(events.size(), c.events);
    EXPECT_EQ(events.back().payload.dump(), c.last);
    for (const auto& e : events) EXPECT_EQ(e.event, "model-download-progress");
  }
}

TEST(HubStallWatchdog, SilenceOverTheLimitEndsTheAttemptAndNothingElseDoes) {
  using namespace std::chrono_literals;
  struct Step {
    std::chrono::nanoseconds at;  // the clock, from the reporter's creation
    bool report;                  // a 0-byte update at that time
    bool stalled;                 // the attempt is ended after the next checks
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"silence from the start", {{30s, false, false}, {60s, false, false}, {60s + 1ns, false, true}}},
      {"0-byte reports every 50 s",
       {{50s, true, false}, {100s, true, false}, {150s, true, false}, {200s, true, false}, {260s, false, false},
        {260s + 1ms, false, true}}},
      {"a clock reading earlier than the last report", {{50s, true, false}, {10s, false, false}, {110s, false, false}, {110s + 1ns, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock clock;
    // No shell is needed: the watchdog depends only on the times of the reports.
    HubProgressReporter reporter(nullptr, "m", clock.clock());
    std::stop_source attempt, quit;
    std::atomic<bool> ended{false};
    std::jthread dog([&] {
      hf_stall_watchdog(reporter, attempt, quit.get_token(), 1ms, 60s);
      ended = true;
    });
    for (const auto& s : c.steps) {
      // The watchdog may look between this move and the report below. Reports 50 s apart keep such
      // a look under the 60 s limit, so the order causes no false stall.
      clock.at(s.at);
      if (s.report) reporter.update(0);
      clock.checks(2, ended);
      if (s.stalled) dog.join();
      EXPECT_EQ(attempt.stop_requested(), s.stalled) << s.at.count();
    }
    // The thread listens to quit, not to the jthread's own stop token. Without this request, a
    // watchdog still running after a failed expectation would block the jthread's destructor for
    // good.
    quit.request_stop();
  }
}

TEST(HubStallWatchdog, AnAttemptCancelledFromOutsideEndsItWithoutAnotherLook) {
  using namespace std::chrono_literals;
  HandClock clock;
  HubProgressReporter reporter(nullptr, "m", clock.clock());
  std::stop_source attempt;
  std::atomic<bool> ended{false};
  std::jthread dog([&] {
    // The empty stop token can never be triggered, so the attempt's own stop is the only thing
    // that can end the hour's sleep.
    hf_stall_watchdog(reporter, attempt, {}, 1h, 60s);  // asleep until the cancel
    ended = true;
  });
  attempt.request_stop();
  dog.join();
  EXPECT_TRUE(ended);
  // Zero reads show that the watchdog sleeps before its first look and, once woken by the cancel,
  // returns without judging the silence.
  EXPECT_EQ(clock.reads(), 0);
}

}  // namespace
}  // namespace murvelle::managers::model::download
