// ModelManager::download_model with the program's real transfers against a loopback server:
// a finished download, a cancel in a stalled transfer and its resume by range, a refusal.
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "managers/model/download/archive_fixtures.hpp"
#include "managers/model/download/transfers.hpp"
#include "managers/model/download/verify.hpp"
#include "managers/model/model_fixtures.hpp"
#include "support/http_test_server.hpp"

namespace murvelle::managers::model::download {
namespace {

namespace fs = std::filesystem;
using murvelle::testing::HttpTestServer;
using murvelle::testing::RecordedRequest;
using murvelle::testing::Reply;

std::string body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 11 + i / 97) % 26);
  return s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LoopbackDownload : public model::testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    manager_ = make_manager();
    ASSERT_TRUE(manager_);
    manager_->set_transfers(real_transfers());
  }
  void add(const std::string& path, std::optional<std::string> sha256 = std::nullopt) {
    manager_->insert_or_replace(
        model::testing::file_model("net", "net.bin", catalog::UrlSource{server_.url(path), std::move(sha256)}));
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->emitted())
      if (e.event.starts_with("model-") && e.event != kProgressEvent) out.push_back(e.event + ":" + e.payload.dump());
    return out;
  }
  // Bounded wait for the partial file to reach `size`.
  bool partial_reaches(std::uint64_t size) {
    const fs::path p = models() / "net.bin.partial";
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (fs::file_size(p, ec) == size && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  HttpTestServer server_;
  std::shared_ptr<ModelManager> manager_;
  const std::string content_ = body(64 * 1024);
};

TEST_F(LoopbackDownload, FinishedDownloadIsPlaced) {
  server_.reply("/net.bin", Reply::with(200, content_));
  add("/net.bin");
  ASSERT_TRUE(manager_->download_model("net"));
  EXPECT_EQ(read(models() / "net.bin"), content_);
  const auto m = *manager_->get_model_info("net");
  EXPECT_TRUE(m.is_downloaded);
  EXPECT_FALSE(m.is_downloading);
  EXPECT_EQ(m.partial_size, 0u);
  EXPECT_FALSE(manager_->is_download_active("net"));
  EXPECT_EQ(events(), (std::vector<std::string>{"model-verification-started:\"net\"",
                                                "model-verification-completed:\"net\"",
                                                "model-download-complete:\"net\""}));
}

TEST_F(LoopbackDownload, CancelInAStallThenResumeByRange) {
  std::atomic<int> calls{0};
  server_.handle("/net.bin", [&](const RecordedRequest& request) {
    if (calls++ == 0) {
      Reply r = Reply::with(200, content_);
      r.stall_after = 1000;
      return r;
    }
    return Reply::range(content_, request);
  });
  model::testing::write_text(root_ / "digest-source", content_);
  add("/net.bin", *sha256_file(root_ / "digest-source"));

  auto first = std::async(std::launch::async, [&] { return manager_->download_model("net"); });
  ASSERT_TRUE(partial_reaches(1000));
  manager_->cancel_download("net");
  ASSERT_TRUE(first.get());
  EXPECT_EQ(fs::file_size(models() / "net.bin.partial"), 1000u);
  EXPECT_FALSE(manager_->get_model_info("net")->is_downloading);
  EXPECT_FALSE(manager_->is_download_active("net"));

  ASSERT_TRUE(manager_->download_model("net"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range"), "bytes=1000-");
  EXPECT_EQ(read(models() / "net.bin"), content_);
  EXPECT_EQ(events(), (std::vector<std::string>{"model-download-cancelled:\"net\"", "model-verification-started:\"net\"",
                                                "model-verification-completed:\"net\"",
                                                "model-download-complete:\"net\""}));
}

TEST_F(LoopbackDownload, RefusalClearsTheFlags) {
  server_.reply("/net.bin", Reply::with(503, "busy"));
  add("/net.bin");
  auto r = manager_->download_model("net");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server returned HTTP 503 Service Unavailable");
  EXPECT_FALSE(manager_->get_model_info("net")->is_downloading);
  EXPECT_FALSE(manager_->is_download_active("net"));
  EXPECT_FALSE(fs::exists(models() / "net.bin"));
}

// The shell keeps the manager in its state, so the manager's handle back must not keep the
// shell: once the last outside handle goes, the shell is freed and the manager starts nothing.
TEST_F(LoopbackDownload, KeptByTheShellAfterADownloadTheManagerLetsItGo) {
  server_.reply("/net.bin", Reply::with(200, content_));
  add("/net.bin");
  shell_->manage(manager_);
  ASSERT_TRUE(manager_->download_model("net"));
  ASSERT_EQ(events().back(), "model-download-complete:\"net\"");

  std::weak_ptr<platform::Shell> weak = shell_;
  shell_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(manager_->app_handle());
  manager_->insert_or_replace(
      model::testing::file_model("net2", "net2.bin", catalog::UrlSource{server_.url("/net.bin"), std::nullopt}));
  auto refused = manager_->download_model("net2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the application is shutting down");
  EXPECT_FALSE(manager_->get_model_info("net2")->is_downloading);
  EXPECT_FALSE(fs::exists(models() / "net2.bin.partial"));
  EXPECT_EQ(server_.requests().size(), 1u);
  // Without a shell these have no settings to touch and nobody to tell.
  rescan_models_task(*manager_);
  manager_->cancel_download("net");
  EXPECT_TRUE(manager_->delete_model("net"));
  EXPECT_FALSE(fs::exists(models() / "net.bin"));
}

// A transfer under way does not keep the shell either; a cancel still ends it.
TEST_F(LoopbackDownload, TheShellGoesWhileATransferRuns) {
  Reply stalled = Reply::with(200, content_);
  stalled.stall_after = 1000;
  server_.reply("/net.bin", stalled);
  add("/net.bin");
  shell_->manage(manager_);
  auto running = std::async(std::launch::async, [&] { return manager_->download_model("net"); });
  ASSERT_TRUE(partial_reaches(1000));

  std::weak_ptr<platform::Shell> weak = shell_;
  shell_.reset();
  EXPECT_TRUE(model::testing::expires(weak));
  manager_->cancel_download("net");
  ASSERT_TRUE(running.get());
  EXPECT_FALSE(manager_->get_model_info("net")->is_downloading);
  EXPECT_FALSE(manager_->is_download_active("net"));
  EXPECT_EQ(fs::file_size(models() / "net.bin.partial"), 1000u);
}

// A host may not send more than the record's declared size allows: neither a body without a
// length that goes on, nor a stated length past it. The record says 1 MB: 17 MiB are allowed.
TEST_F(LoopbackDownload, BodyPastTheDeclaredSizeIsRefused) {
  const std::string big = body(18u << 20);
  Reply open_ended = Reply::with(200, big);
  open_ended.close_delimited = true;
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
    bool partial_kept;
  };
  const std::vector<Case> cases = {
      {"no length", open_ended, "server sent more than the 17825792 bytes this model may have", false},
      {"stated length", Reply::with(200, big),
       "server advertises 18874368 bytes, more than the 17825792 bytes this model may have", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply("/net.bin", c.reply);
    auto record = model::testing::file_model("net", "net.bin", catalog::UrlSource{server_.url("/net.bin"), std::nullopt});
    record.size_mb = 1;
    manager_->insert_or_replace(record);
    auto r = manager_->download_model("net");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(models() / "net.bin"));
    EXPECT_EQ(fs::exists(models() / "net.bin.partial"), c.partial_kept);
  }
}

// A cut transfer keeps its bytes for the resume, and the record shows how many.
TEST_F(LoopbackDownload, CutTransferShowsItsPartialSize) {
  server_.reply("/net.bin", Reply::cut(content_, 1000));
  add("/net.bin");
  ASSERT_FALSE(manager_->download_model("net"));
  EXPECT_EQ(fs::file_size(models() / "net.bin.partial"), 1000u);
  EXPECT_EQ(manager_->get_model_info("net")->partial_size, 1000u);
}

// The program ended while it unpacked: the next start finds the whole archive and the
// unpacking's leftovers, and the next download unpacks it without asking the host.
TEST_F(LoopbackDownload, ArchiveCutOffWhileUnpackingIsUnpackedWithoutARequest) {
  server_.handle("/pack.tar.gz", [](const RecordedRequest& request) {
    return Reply::range(std::string(10, 'x'), request);
  });
  auto record = model::testing::file_model("pack", "pack", catalog::UrlSource{server_.url("/pack.tar.gz"), std::nullopt});
  record.is_directory = true;
  manager_->insert_or_replace(record);
  using download::testing::TarEntry;
  download::testing::write_tgz(models() / "pack.partial",
                               {{TarEntry::Folder, "pack/"}, {TarEntry::File, "pack/model.onnx", "weights"}});
  model::testing::write_text(models() / "pack.extracting" / "pack" / "model.onnx", "wei");
  manager_->update_download_status();

  ASSERT_TRUE(manager_->download_model("pack"));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(read(models() / "pack" / "model.onnx"), "weights");
  EXPECT_FALSE(fs::exists(models() / "pack.partial"));
  EXPECT_FALSE(fs::exists(models() / "pack.extracting"));
  EXPECT_TRUE(manager_->get_model_info("pack")->is_downloaded);
}

}  // namespace
}  // namespace murvelle::managers::model::download
