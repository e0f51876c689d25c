#pragma once
// The hub client: one handle per download attempt, the metadata probe, the blob lock, the
// ranged parallel transfer into a resumable part file, and the placement of the finished
// blob in the shared cache. Nothing is kept between calls; the cache folder is the state.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "hub/hub_cache.hpp"
#include "hub/hub_error.hpp"
#include "platform/http_client.hpp"

namespace murvelle::hub {

template <class T>
using HubResult = tl::expected<T, HubApiError>;

// Where the transfer reports: once the size is known, per received piece, and at the end.
class HubProgress {
 public:
  virtual ~HubProgress() = default;
  virtual void init(std::uint64_t size, const std::string& filename) = 0;
  virtual void update(std::uint64_t bytes) = 0;
  virtual void finish() = 0;
};

struct HubApiOptions {
  std::string endpoint;  // used unchanged: no slash added or removed
  std::filesystem::path cache_root;
  std::string repo_id;
  std::string revision = "main";
  std::vector<platform::http::Header> headers;  // sent by both clients
  std::uint64_t range_size = 10'000'000;
  std::size_t streams = 4;
  std::chrono::milliseconds connect_timeout{15'000};
  // The blob lock is tried this many times, this far apart.
  int lock_attempts = 6;
  std::chrono::milliseconds lock_retry{1'000};
  std::optional<std::string> ca_file;
  // Makes the snapshot link; replaceable so tests can refuse links.
  std::function<std::error_code(const std::filesystem::path& target, const std::filesystem::path& link)> symlink;
  // Asked when a transfer is cancelled: true removes its part file instead of keeping it
  // for a resume.
  std::function<bool()> discard_cancelled;
  // Told each committed offset as its trailer is written (tests).
  std::function<void(std::uint64_t committed)> on_commit;
};

struct HubApi {
  HubApiOptions options;
  // The metadata client stops at another origin's redirect; the plain one follows it.
  platform::http::ClientOptions metadata_client;
  platform::http::ClientOptions plain_client;

  static HubApi build(HubApiOptions options);
  std::filesystem::path repo_folder() const;
  // <endpoint>/<repo>/resolve/<revision with "/" as %2F>/<filename>
  std::string resolve_url(const std::string& filename) const;
};

struct HubFileMetadata {
  std::string commit_hash;
  std::string etag;
  std::uint64_t size = 0;
};

HubResult<HubFileMetadata> hub_fetch_metadata(const HubApi& api, const std::string& url, std::stop_token cancel = {});
// 64 lower-case hex digits of the file's SHA-256, or the system's error text.
tl::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// Sizes: an optional "+", then decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text);

// The lock on <blob>.lock, tried without waiting; Cancelled when `cancel` fires meanwhile.
HubResult<HubLock> hub_lock_blob(const HubApi& api, const std::filesystem::path& blob, std::stop_token cancel = {});

// Moves the file's bytes into `part` (length + an 8-byte committed-offset trailer while
// unfinished), resuming from the trailer; returns `part` cut to `length`.
HubResult<std::filesystem::path> hub_download_chunks(const HubApi& api, const std::string& url, std::uint64_t length,
                                                     const std::filesystem::path& part, HubProgress& progress,
                                                     std::stop_token cancel);

// Fetches one repository file into the cache and returns its snapshot entry. The bytes are
// checked against `expected_sha256`, else against an x-linked-etag that is a SHA-256.
HubResult<std::filesystem::path> hub_download_file(const HubApi& api, const std::string& filename,
                                                   HubProgress& progress, std::stop_token cancel,
                                                   std::optional<std::string> expected_sha256 = std::nullopt);

}  // namespace murvelle::hub
