/*
 * Runs the complete download of one file against a fake hub and checks what it leaves in the
 * cache. A successful run probes the file, fetches its ranges into a part file, moves that to the
 * blob name, links the snapshot entry to it and writes the ref. Bad names and an early cancel must
 * end before any request or folder is made, and a digest mismatch must leave no snapshot entry.
 * Each download gets its own progress object, and most cases a new cache folder.
 */
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "hub/hub_api.hpp"
#include "hub/hub_fake.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::hub {
namespace {

namespace fs = std::filesystem;
using namespace hub::testing;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A revision with slashes has two forms: percent-encoded as one segment in the URL, and as nested
// folders below refs on disk.
struct Case {
  std::string name;
  std::string revision = "main";
  std::string filename = "model.bin";
  bool refuse_links = false;
  std::string url_revision = "main";
  std::string link;  // expected link target; empty: the entry is the blob itself
};

TEST(HubFileDownload, PlacesTheBlobLinksTheSnapshotAndWritesTheRef) {
  const Case cases[] = {
      {"plain", "main", "model.bin", false, "main", "../../blobs/abc123"},
      {"nested revision", "refs/pr/1", "model.bin", false, "refs%2Fpr%2F1", "../../blobs/abc123"},
      {"file in a folder", "main", "onnx/model.onnx", false, "main", "../../../blobs/abc123"},
      {"links refused", "main", "model.bin", true, "main", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    murvelle::testing::TempDir dir;
    HttpTestServer hub;
    FakeFile file{"/org/m/resolve/" + c.url_revision + "/" + c.filename, pattern(25), "\"abc123\"", "c0ffee"};
    serve_hub_file(hub, file);
    auto options = options_for(hub, dir.path(), "org/m", c.revision);
    // 25 bytes in ranges of 10 give 0-9, 10-19 and a shorter last range, 20-24.
    options.range_size = 10;
    // Stands for a file system that refuses links. The blob then becomes the snapshot entry
    // itself, so nothing remains under the blob name.
    if (c.refuse_links)
      options.symlink = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::operation_not_permitted); };
    auto api = HubApi::build(options);
    CountingProgress progress;
    std::stop_source stop;
    auto entry = hub_download_file(api, c.filename, progress, stop.get_token());
    ASSERT_TRUE(entry.has_value()) << entry.error().debug();
    const fs::path repo = dir.path() / "models--org--m";
    EXPECT_EQ(*entry, repo / "snapshots/c0ffee" / c.filename);
    EXPECT_EQ(read_file(*entry), file.content);
    EXPECT_EQ(read_file(repo / "refs" / c.revision), "c0ffee");
    EXPECT_TRUE(fs::exists(repo / "blobs/abc123.lock"));
    // The lock file stays behind after the download, empty. Only the part file disappears.
    EXPECT_EQ(fs::file_size(repo / "blobs/abc123.lock"), 0u);
    EXPECT_FALSE(fs::exists(repo / "blobs/abc123.sync.part"));
    if (c.link.empty()) {
      EXPECT_FALSE(fs::is_symlink(*entry));
      EXPECT_FALSE(fs::exists(repo / "blobs/abc123"));
    } else {
      EXPECT_EQ(fs::read_symlink(*entry), fs::path(c.link));
    }
    EXPECT_EQ(progress.size, 25u);
    EXPECT_EQ(progress.inits, 1);
    auto reqs = hub.requests();
    // One probe and three ranges. The probe comes first, but the ranges may arrive in any order,
    // so they are compared as a set.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].header("range"), "bytes=0-0");
    std::set<std::string> ranges;
    for (size_t i = 1; i < reqs.size(); ++i) ranges.insert(*reqs[i].header("range"));
    EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-9", "bytes=10-19", "bytes=20-24"}));
  }
}

TEST(HubFileDownload, RefusalsBeforeAnyRequest) {
  murvelle::testing::TempDir dir;
  HttpTestServer hub;
  struct Refusal {
    std::string name, filename, revision;
    bool cancelled;
    HubApiError::Kind kind;
  } cases[] = {
      {"cancelled first", "model.bin", "main", true, HubApiError::Kind::Cancelled},
      {"climbing file", "../../x", "main", false, HubApiError::Kind::IoError},
      {"empty file", "", "main", false, HubApiError::Kind::IoError},
      {"climbing revision", "model.bin", "../../../x", false, HubApiError::Kind::IoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache folder does not exist yet, so its absence after the loop proves that no refused
    // call created anything on disk.
    auto api = HubApi::build(options_for(hub, dir.path() / "cache", "org/m", c.revision));
    CountingProgress progress;
    std::stop_source stop;
    if (c.cancelled) stop.request_stop();
    auto r = hub_download_file(api, c.filename, progress, stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
  // A file:// endpoint never reaches the disk either.
  auto options = options_for(hub, dir.path() / "cache");
  options.endpoint = "file:///etc";
  CountingProgress progress;
  auto r = hub_download_file(HubApi::build(options), "passwd", progress, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HubApiError::Kind::RequestError);
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
}

TEST(HubFileDownload, BlobsAreCheckedAgainstTheirDigest) {
  const std::string content = pattern(25);
  // Both failing rows use this 64-digit hex value, once as the caller's digest and once as the
  // linked tag, and the content must not match it. The tag "plain" does not have the form of a
  // digest, so the last row has nothing to compare.
  const std::string right = "3d3b1a25e1d6dca06cb15d2a09e2d1d8f0a3c0e5a4ab0a5bbf4c3d8fa5a0c001";
  struct Digest {
    std::string name;
    std::optional<std::string> expected;
    std::string linked_etag;  // empty: none
    bool ok;
  } cases[] = {
      {"catalogue digest wrong", right, "", false},
      {"linked etag is a digest that does not match", std::nullopt, right, false},
      {"plain etag: nothing to check", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    murvelle::testing::TempDir dir;
    HttpTestServer hub;
    hub.handle("/org/m/resolve/main/model.bin", [&](const RecordedRequest& r) {
      Reply reply = Reply::range(content, r);
      reply.headers.emplace_back("ETag", "plain");
      reply.headers.emplace_back("X-Repo-Commit", "c1");
      if (!c.linked_etag.empty()) reply.headers.emplace_back("X-Linked-Etag", c.linked_etag);
      return reply;
    });
    auto api = HubApi::build(options_for(hub, dir.path()));
    CountingProgress progress;
    auto r = hub_download_file(api, "model.bin", progress, {}, c.expected);
    EXPECT_EQ(r.has_value(), c.ok);
    const fs::path snapshot = dir.path() / "models--org--m/snapshots/c1/model.bin";
    // The entry may appear only after the check has passed, otherwise readers of the cache would
    // pick up a file with the wrong content.
    EXPECT_EQ(fs::exists(snapshot), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, HubApiError::Kind::IoError);
    }
  }
}

TEST(HubFileDownload, AnExistingEntryIsKeptAndTheRefStillWritten) {
  murvelle::testing::TempDir dir;
  HttpTestServer hub;
  serve_hub_file(hub, {"/org/m/resolve/main/model.bin", pattern(5), "\"t\"", "c1"});
  const fs::path repo = dir.path() / "models--org--m";
  fs::create_directories(repo / "snapshots/c1");
  // Puts different content where the link would go. The download still fetches the blob and writes
  // the ref, but returns this entry with its old content.
  std::ofstream(repo / "snapshots/c1/model.bin") << "earlier";
  CountingProgress progress;
  auto r = hub_download_file(HubApi::build(options_for(hub, dir.path())), "model.bin", progress, {});
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(read_file(*r), "earlier");
  EXPECT_EQ(read_file(repo / "refs/main"), "c1");
  EXPECT_EQ(read_file(repo / "blobs/t"), pattern(5));
}

}  // namespace
}  // namespace murvelle::hub
