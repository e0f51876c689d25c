#pragma once
// A loopback stand-in for the model hub: resolve requests answer the probe with the file's
// commit, tag and size, and byte ranges from its content; a second server can play the CDN.
#include <mutex>
#include <string>
#include <vector>

#include "hub/hub_api.hpp"
#include "support/http_test_server.hpp"

namespace murvelle::hub::testing {

using murvelle::testing::HttpTestServer;
using murvelle::testing::RecordedRequest;
using murvelle::testing::Reply;

struct FakeFile {
  std::string path;  // "/org/m/resolve/main/model.bin"
  std::string content;
  std::string etag = "\"abc123\"";
  std::string commit = "c0ffee";
};

inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) % 251);
  return s;
}

// Serves `file` as the hub does: every reply carries the hub's headers.
inline void serve_hub_file(HttpTestServer& hub, const FakeFile& file) {
  hub.handle(file.path, [file](const RecordedRequest& r) {
    Reply reply = Reply::range(file.content, r);
    reply.headers.emplace_back("ETag", file.etag);
    reply.headers.emplace_back("X-Repo-Commit", file.commit);
    return reply;
  });
}

inline HubApiOptions options_for(const HttpTestServer& hub, const std::filesystem::path& cache, std::string repo = "org/m",
                                 std::string revision = "main") {
  HubApiOptions o;
  o.endpoint = hub.url();
  o.cache_root = cache;
  o.repo_id = std::move(repo);
  o.revision = std::move(revision);
  o.lock_retry = std::chrono::milliseconds(10);
  return o;
}

// Counts what the transfer reports.
struct CountingProgress : HubProgress {
  std::mutex m;
  std::uint64_t size = 0, received = 0;
  int inits = 0, finishes = 0;
  std::vector<std::uint64_t> updates;
  void init(std::uint64_t s, const std::string&) override {
    std::lock_guard l(m);
    size = s;
    ++inits;
  }
  void update(std::uint64_t b) override {
    std::lock_guard l(m);
    received += b;
    updates.push_back(b);
  }
  void finish() override {
    std::lock_guard l(m);
    ++finishes;
  }
};

}  // namespace murvelle::hub::testing
