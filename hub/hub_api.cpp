/*
 * Downloads one file of a hub repository into a local cache made of blobs, snapshots and refs.
 * hub_download_file runs the steps in order: it asks the hub for commit, etag and size, locks the
 * blob named by the etag, fetches the content into a part file, checks its digest, renames it to
 * the blob and links it into the snapshot. The content arrives as byte ranges fetched by worker
 * threads, while the calling thread alone records how far the file is complete, so a later run can
 * resume there. Failures travel back as HubResult errors, with cancellation kept as its own kind.
 */
#include "hub/hub_api.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "utils/unique_fd.hpp"
#include "utils/url.hpp"

namespace murvelle::hub {

namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

// Joins the message, the redacted URL and the chain of causes into one line, as in "message for
// url (...): cause: deeper cause".
std::string error_text(const http::Error& e) {
  std::string s = e.message;
  if (e.url) s += " for url (" + utils::redact_url(*e.url) + ")";
  for (const auto& c : e.causes) s += ": " + c;
  return s;
}

// Callers pass only 400 to 599, so anything below 500 is a client error.
std::string status_error(int status, const std::string& url) {
  return fmt::format("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server",
                     http::status_text(status), utils::redact_url(url));
}

// Accepts tab and 0x20 to 0x7E. Reading the bytes as unsigned char makes those above 0x7F compare
// as large values instead of negative ones.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Accepts lower-case hex only, the same form sha256_file returns, so the two can be compared as
// plain strings.
bool is_sha256(std::string_view v) {
  return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Continues after short writes and interruptions. The offset is passed with each call, so several
// workers can write through one descriptor without sharing a file position.
bool pwrite_all(int fd, const char* p, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of zero bytes sets no errno, and callers report errno when this returns false.
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

// Least significant byte first: 300 is stored as 2C 01 followed by six zero bytes.
// hub_download_chunks reads the value back in the same order.
void store_le(unsigned char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// Hashes the file in 64 KiB pieces, so its size does not matter for memory, and returns 64
// lower-case hex digits.
tl::expected<std::string, std::string> sha256_file(const fs::path& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(HubApiError::io_errno(errno).payload);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return tl::unexpected(std::string("SHA-256 is not available"));
  std::vector<unsigned char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(HubApiError::io_errno(errno).payload);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

HubApi HubApi::build(HubApiOptions options) {
  HubApi api;
  api.options = std::move(options);
  // With no streams no worker would start, and the collecting loop in hub_download_chunks would
  // wait for results that never come.
  if (api.options.streams == 0) api.options.streams = 1;
  // A range size of zero would keep the loop that cuts the file into ranges from ever advancing.
  if (api.options.range_size == 0) api.options.range_size = 1;
  http::ClientOptions base;
  base.default_headers = api.options.headers;
  base.connect_timeout = api.options.connect_timeout;
  base.total_timeout = std::chrono::milliseconds(0);  // the stall watchdog bounds a transfer
  base.ca_file = api.options.ca_file;
  api.metadata_client = base;
  // The hub's own answer carries the commit and etag headers, so a redirect to another origin has
  // to come back to hub_fetch_metadata instead of being followed.
  api.metadata_client.redirects = http::RedirectPolicy::kReturnOtherOrigin;
  api.plain_client = base;
  api.plain_client.redirects = http::RedirectPolicy::kFollowAny;
  return api;
}

fs::path HubApi::repo_folder() const { return HubRepo{options.repo_id, RepoKind::Model}.folder_name(options.cache_root); }

std::string HubApi::resolve_url(const std::string& filename) const {
  std::string revision;
  // A slash in the revision is escaped to keep it one path segment: "refs/pr/1" becomes
  // "refs%2Fpr%2F1". Slashes in the file name stay, as they separate folders.
  for (char c : options.revision) revision += c == '/' ? std::string("%2F") : std::string(1, c);
  return options.endpoint + "/" + options.repo_id + "/resolve/" + revision + "/" + filename;
}

// Parses a plain decimal number with an optional leading plus. Empty text, a lone plus, any other
// character and overflow all give nullopt.
std::optional<std::uint64_t> parse_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it. With v at 1844674407370955161, a
    // final digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Reads commit and etag from the hub's first answer. The size comes from the x-linked-size header
// if present, otherwise from the total in a content-range header, which may take a second request
// to the redirect target.
HubResult<HubFileMetadata> hub_fetch_metadata(const HubApi& api, const std::string& url, std::stop_token cancel) {
  auto probe = [&](const http::ClientOptions& options, const std::string& target) -> HubResult<http::Response> {
    auto client = http::Client::create(options);
    if (!client) return tl::unexpected(HubApiError::request(error_text(client.error())));
    http::Request request("GET", target, {{"range", "bytes=0-0"}});
    // Only the head is wanted: a hub that ignores the range would send the whole file.
    request.on_head = [](const http::Response&) { return false; };
    auto r = client->send(request, cancel);
    if (!r) {
      // Cancellation must stay distinct from a failed request, because hub_download_file decides
      // by it whether the part file may be discarded.
      if (r.error().cancelled) return tl::unexpected(HubApiError::cancelled());
      return tl::unexpected(HubApiError::request(error_text(r.error())));
    }
    // Redirects pass through as success, since the first answer may be one and still hold the
    // headers needed.
    if (r->status >= 400 && r->status <= 599) return tl::unexpected(HubApiError::request(status_error(r->status, target)));
    return std::move(*r);
  };
  auto text = [](const http::Response& r, const std::string& name) -> HubResult<std::string> {
    auto v = r.header(name);
    if (!v) return tl::unexpected(HubApiError::missing_header(name));
    if (!visible_ascii(*v)) return tl::unexpected(HubApiError::to_str());
    return *v;
  };

  auto first = probe(api.metadata_client, url);
  if (!first) return tl::unexpected(first.error());
  // The linked etag takes precedence over the plain one when the hub sends both.
  const std::string etag_name = first->header("x-linked-etag") ? "x-linked-etag" : "etag";
  auto etag = text(*first, etag_name);
  if (!etag) {
    if (etag.error().kind == HubApiError::Kind::MissingHeader) return tl::unexpected(HubApiError::missing_header("etag"));
    return tl::unexpected(etag.error());
  }
  // The header value is quoted. Without its quotes it can serve as the blob's file name and be
  // recognised as a SHA-256 digest.
  std::erase(*etag, '"');
  auto commit = text(*first, "x-repo-commit");
  if (!commit) return tl::unexpected(commit.error());
  // Both become path components in the cache.
  if (!is_plain_component(*etag)) return tl::unexpected(HubApiError::invalid_header(etag_name));
  if (!is_plain_component(*commit)) return tl::unexpected(HubApiError::invalid_header("x-repo-commit"));

  HubFileMetadata meta{*commit, *etag, 0};
  // With this header the full size is known and no second request is made.
  if (first->header("x-linked-size")) {
    auto size_text = text(*first, "x-linked-size");
    if (!size_text) return tl::unexpected(size_text.error());
    auto size = parse_size(*size_text);
    if (!size) return tl::unexpected(HubApiError::parse_int());
    meta.size = *size;
    return meta;
  }
  http::Response sized = std::move(*first);
  if (sized.status >= 300 && sized.status <= 399) {
    auto location = text(sized, "location");
    if (!location) return tl::unexpected(location.error());
    std::string target = *location;
    // A relative location is resolved against the URL that answered. If either cannot be parsed,
    // the location is used as it was sent.
    if (auto base = utils::parse_url(sized.url))
      if (auto resolved = utils::resolve_url(*base, *location)) {
        if (utils::leaves_https(*base, *resolved))
          return tl::unexpected(HubApiError::request(std::string(utils::kLeavesHttpsRefusal) + ": " +
                                                     utils::redact_url(resolved->serialize())));
        target = resolved->serialize();
      }
    auto second = probe(api.plain_client, target);
    if (!second) return tl::unexpected(second.error());
    sized = std::move(*second);
  }
  auto range = text(sized, "content-range");
  if (!range) return tl::unexpected(range.error());
  // The total follows the last slash: "bytes 0-0/1234" gives 1234. An unknown total, sent as "*",
  // fails to parse and ends in an error.
  const auto slash = range->rfind('/');
  auto size = parse_size(slash == std::string::npos ? *range : range->substr(slash + 1));
  if (!size) return tl::unexpected(HubApiError::parse_int());
  meta.size = *size;
  return meta;
}

// Takes an exclusive flock on a file beside the blob, so two processes do not write the same part
// file. Polling without blocking lets a cancel end the wait.
HubResult<HubLock> hub_lock_blob(const HubApi& api, const fs::path& blob, std::stop_token cancel) {
  const fs::path lock_path = with_extension(blob, "lock");
  const int raw = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (raw < 0) return tl::unexpected(HubApiError::io_errno(errno));
  HubLock file(raw);  // closes the file on every way out; holds the lock once taken
  std::mutex m;
  std::condition_variable_any cv;
  for (int attempt = 1;; ++attempt) {
    if (::flock(raw, LOCK_EX | LOCK_NB) == 0) return file;
    // Attempts count from 1, so a setting of 3 means three tries with two waits between them.
    if (attempt >= api.options.lock_attempts) break;
    std::unique_lock lk(m);
    // Nobody notifies cv and the predicate stays false, so this is a sleep of lock_retry that a
    // stop request cuts short. The comma discards the wait's result and tests the token instead.
    if (cv.wait_for(lk, cancel, api.options.lock_retry, [] { return false; }), cancel.stop_requested())
      return tl::unexpected(HubApiError::cancelled());
  }
  return tl::unexpected(HubApiError::lock(lock_path.string()));
}

namespace {

// Both ends are inclusive, as in an HTTP range header. The ordering by first byte lets a priority
// queue hand out the lowest range first.
struct Range {
  std::uint64_t first = 0, last = 0;
  bool operator>(const Range& o) const { return first != o.first ? first > o.first : last > o.last; }
};

// One ranged GET, checked to be exactly the range asked for, then written at its offset.
HubResult<Range> fetch_chunk(http::Client& client, const std::string& url, int fd, Range range, HubProgress& progress,
                             std::stop_token abort) {
  const std::uint64_t length = range.last - range.first + 1;
  const std::string asked = fmt::format("bytes={}-{}", range.first, range.last);
  // The range is held in memory until it is complete and checked, so up to streams times
  // range_size bytes can be buffered at once.
  std::string buffer;
  buffer.reserve(length);
  // A handler that returns false ends the transfer but cannot say why, so it leaves the reason
  // here for the code after send.
  std::optional<HubApiError> failure;
  http::Request request{"GET", url, {{"range", asked}}};
  request.on_head = [&](const http::Response& head) {
    if (head.status >= 400 && head.status <= 599) {
      failure = HubApiError::request(status_error(head.status, url));
      return false;
    }
    // A server that ignores the range would otherwise spill the whole file into this slot.
    const auto cr = head.header("content-range");
    // The trailing slash makes the match exact: a request for 0-9 must not accept an answer that
    // begins "bytes 0-99/".
    const std::string want = fmt::format("bytes {}-{}/", range.first, range.last);
    const auto cl = head.header("content-length");
    // Content-length may be absent, but if present it must parse and equal the range. An
    // unparsable value compares unequal and is refused too.
    if (head.status != 206 || !cr || cr->rfind(want, 0) != 0 || (cl && parse_size(*cl) != length)) {
      failure = HubApiError::request(fmt::format("range {} answered with {}{}", asked, http::status_text(head.status),
                                                 cr ? " (" + *cr + ")" : std::string()));
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (buffer.size() + piece.size() > length) {
      failure = HubApiError::request(fmt::format("range {} answered with more than {} bytes", asked, length));
      return false;
    }
    buffer.append(piece);
    // Counts bytes as they arrive, so the progress shown can run ahead of what is written and
    // committed.
    progress.update(piece.size());
    return true;
  };
  auto r = client.send(request, abort);
  if (!r) {
    if (r.error().cancelled) return tl::unexpected(HubApiError::cancelled());
    return tl::unexpected(HubApiError::request(error_text(r.error())));
  }
  if (failure) return tl::unexpected(*failure);
  if (r->body_error) return tl::unexpected(HubApiError::request(error_text(*r->body_error)));
  // A body that ends early would leave a gap in the file, which must not be reported as a finished
  // range.
  if (buffer.size() != length)
    return tl::unexpected(
        HubApiError::request(fmt::format("range {} ended after {} of {} bytes", asked, buffer.size(), length)));
  if (!pwrite_all(fd, buffer.data(), buffer.size(), range.first)) return tl::unexpected(HubApiError::io_errno(errno));
  return range;
}

}  // namespace

// The part file holds length bytes of content followed by an 8-byte trailer, which records how
// many bytes from the start are complete. Workers fill ranges in any order, the calling thread
// advances the trailer, and the trailer is cut off at the end. The caller holds the blob's lock
// meanwhile.
HubResult<fs::path> hub_download_chunks(const HubApi& api, const std::string& url, std::uint64_t length,
                                        const fs::path& part, HubProgress& progress, std::stop_token cancel) {
  std::uint64_t resume = 0;
  {
    utils::UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
      utils::UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      // The extended file reads as zeros, so a fresh trailer already says that nothing is
      // complete.
      if (!out || ::ftruncate(out.get(), static_cast<off_t>(length + 8)) != 0)
        return tl::unexpected(HubApiError::io_errno(errno));
    } else {
      struct stat st{};
      if (::fstat(in.get(), &st) != 0) return tl::unexpected(HubApiError::io_errno(errno));
      // A part file of any other size does not have this layout for the current length, so resume
      // stays 0 and every range is fetched again.
      if (static_cast<std::uint64_t>(st.st_size) == length + 8) {
        unsigned char t[8];
        ssize_t n = ::pread(in.get(), t, 8, static_cast<off_t>(length));
        if (n < 0) return tl::unexpected(HubApiError::io_errno(errno));
        if (n == 8)
          for (int i = 7; i >= 0; --i) resume = (resume << 8) | t[i];
      }
    }
  }
  // Bytes kept from an earlier run count as progress at once.
  progress.update(resume);
  if (cancel.stop_requested()) return tl::unexpected(HubApiError::cancelled());

  utils::UniqueFd fd(::open(part.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return tl::unexpected(HubApiError::io_errno(errno));

  std::vector<Range> ranges;
  // With length 25, range size 10 and nothing to resume, this gives 0-9, 10-19 and 20-24. Ranges
  // start at the resume point, so the range size may differ between runs.
  for (std::uint64_t first = resume; first < length; first += api.options.range_size)
    ranges.push_back({first, std::min(first + api.options.range_size - 1, length - 1)});

  // m guards next and results, which the workers and the calling thread share.
  std::mutex m;
  std::condition_variable_any cv;
  std::deque<HubResult<Range>> results;
  size_t next = 0, finished = 0;
  std::stop_source abort;
  // Declared after the state the workers use, so if an exception unwinds this function the threads
  // are joined before that state is destroyed.
  std::vector<std::jthread> workers;
  // A file with nothing left to fetch starts no workers and skips the collecting loop.
  const size_t streams = std::min(api.options.streams, ranges.size());
  for (size_t w = 0; w < streams; ++w) {
    workers.emplace_back([&] {
      // Ranges are handed out in ascending order, at most `streams` in flight.
      std::optional<http::Client> client;
      for (;;) {
        size_t index;
        {
          std::lock_guard lock(m);
          // A worker may leave without a result after an abort, because the calling thread has
          // stopped collecting by then.
          if (next >= ranges.size() || abort.stop_requested()) return;
          index = next++;
        }
        HubResult<Range> r = tl::unexpected(HubApiError::join("range task ended early"));
        // An exception escaping a thread would end the process. Caught here, it becomes a result,
        // so an index once taken is still answered and the collecting loop does not wait in vain.
        try {
          // Each worker makes its client once, on its first range, and keeps it for the following
          // ones.
          if (!client) {
            auto made = http::Client::create(api.plain_client);
            if (!made) throw std::runtime_error(error_text(made.error()));
            client.emplace(std::move(*made));
          }
          r = fetch_chunk(*client, url, fd.get(), ranges[index], progress, abort.get_token());
        } catch (const std::exception& e) {
          r = tl::unexpected(HubApiError::join(e.what()));
        }
        // Read before r is moved into the queue.
        const bool failed = !r.has_value();
        {
          std::lock_guard lock(m);
          results.push_back(std::move(r));
          ++finished;
        }
        cv.notify_all();
        if (failed) return;  // the transfer ends; no further range is worth asking for
      }
    });
  }
  // Must be called with m unlocked: a worker still has to take it to deliver its last result, and
  // join would wait for that worker forever.
  auto stop_all = [&] {
    abort.request_stop();
    for (auto& w : workers) w.join();
  };

  std::priority_queue<Range, std::vector<Range>, std::greater<Range>> done;
  // Every byte below committed has been written to the file, including those from an earlier run.
  std::uint64_t committed = resume;
  size_t taken = 0;
  while (taken < ranges.size()) {
    std::unique_lock lock(m);
    // Wakes for a result or for a cancel, since the stop token is part of the wait.
    cv.wait(lock, cancel, [&] { return !results.empty(); });
    // The token is looked at before the finished ranges: a cancel that comes with one wins.
    if (cancel.stop_requested()) {
      lock.unlock();
      stop_all();
      return tl::unexpected(HubApiError::cancelled());
    }
    HubResult<Range> r = std::move(results.front());
    results.pop_front();
    lock.unlock();
    ++taken;
    if (!r) {
      stop_all();
      return tl::unexpected(r.error());
    }
    done.push(*r);
    const std::uint64_t before = committed;
    // Commits only the unbroken run from the start. If 10-19 finishes first, committed stays 0 and
    // the range waits in the heap; once 0-9 arrives, committed moves to 10 and then to 20.
    while (!done.empty() && done.top().first == committed) {
      committed = done.top().last + 1;
      done.pop();
    }
    if (committed != before) {
      // The trailer may only promise bytes that are on the disk.
      unsigned char t[8];
      store_le(t, committed);
      if (::fdatasync(fd.get()) != 0 || !pwrite_all(fd.get(), reinterpret_cast<const char*>(t), 8, length)) {
        // Joining the workers can change errno, so it is saved first.
        const int e = errno;
        stop_all();
        return tl::unexpected(HubApiError::io_errno(e));
      }
      // Runs on the calling thread without the lock held, after the trailer has been written.
      if (api.options.on_commit) api.options.on_commit(committed);
    }
  }
  // Every range has been collected, so the workers find nothing more to take and end by
  // themselves.
  for (auto& w : workers) w.join();
  // Removes the trailer, leaving exactly the file's content, and syncs it before the caller
  // renames it.
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0 || ::fdatasync(fd.get()) != 0)
    return tl::unexpected(HubApiError::io_errno(errno));
  progress.finish();
  return part;
}

HubResult<fs::path> hub_download_file(const HubApi& api, const std::string& filename, HubProgress& progress,
                                      std::stop_token cancel, std::optional<std::string> expected_sha256) {
  if (cancel.stop_requested()) return tl::unexpected(HubApiError::cancelled());
  // Names from the catalogue or the caller become paths: refuse any that leave their folder.
  if (!is_contained_relative_path(filename))
    return tl::unexpected(HubApiError::io("file name leaves the repository: " + filename));
  if (!is_contained_relative_path(api.options.revision))
    return tl::unexpected(HubApiError::io("revision leaves the refs folder: " + api.options.revision));
  const std::string url = api.resolve_url(filename);
  // Has to precede the lock, because the blob's name is the etag returned here.
  auto meta = hub_fetch_metadata(api, url, cancel);
  if (!meta) return tl::unexpected(meta.error());

  const fs::path repo = api.repo_folder();
  const fs::path blob = repo / "blobs" / meta->etag;
  std::error_code ec;
  fs::create_directories(blob.parent_path(), ec);
  if (ec) return tl::unexpected(HubApiError::io(ec.message()));
  auto lock = hub_lock_blob(api, blob, cancel);
  if (!lock) return tl::unexpected(lock.error());
  progress.init(meta->size, filename);
  // Lies in the same folder as the blob, so the rename below stays within one file system.
  const fs::path part = with_extension(blob, "sync.part");
  auto done = hub_download_chunks(api, url, meta->size, part, progress, cancel);
  if (!done) {
    // A failed or cancelled download normally leaves its part file for the next run to resume. It
    // is deleted only after a cancel, and only if the callback asks for that.
    if (done.error().kind == HubApiError::Kind::Cancelled && api.options.discard_cancelled &&
        api.options.discard_cancelled())
      fs::remove(part, ec);
    return tl::unexpected(done.error());
  }

  // A digest given by the caller wins. Otherwise an etag that looks like a SHA-256 serves as one,
  // and with neither the content goes unchecked.
  std::optional<std::string> expected = expected_sha256;
  if (!expected && is_sha256(meta->etag)) expected = meta->etag;
  if (expected) {
    auto digest = sha256_file(*done);
    if (!digest) return tl::unexpected(HubApiError::io(digest.error()));
    if (*digest != *expected) {
      // Content with the wrong digest must not become a blob or linger under the part name.
      fs::remove(*done, ec);
      return tl::unexpected(HubApiError::digest_mismatch(
          fmt::format("downloaded {} has SHA-256 {}, expected {}", filename, *digest, *expected)));
    }
  }
  // The blob's name appears only once the content is complete and has passed any digest check.
  fs::rename(*done, blob, ec);
  if (ec) return tl::unexpected(HubApiError::io(ec.message()));
  lock->release();

  const fs::path entry = repo / "snapshots" / meta->commit_hash / fs::path(filename);
  fs::create_directories(entry.parent_path(), ec);
  // exists follows links, so an entry whose blob is gone counts as absent and is made again. An
  // entry that resolves is left alone.
  if (!fs::exists(entry, ec)) {
    const fs::path target = relative_link_target(blob, entry);
    std::error_code link_ec;
    // A caller can supply its own way of linking. An error from either one leads to the fallback
    // below.
    if (api.options.symlink)
      link_ec = api.options.symlink(target, entry);
    else
      fs::create_symlink(target, entry, link_ec);
    if (link_ec) {
      // No links here: the blob itself becomes the entry (a dangling link is replaced).
      fs::rename(blob, entry, ec);
      if (ec) return tl::unexpected(HubApiError::io(ec.message()));
    }
  }
  // Written last, so a failure in any earlier step leaves the revision's ref as it was.
  if (auto r = create_ref(repo, api.options.revision, meta->commit_hash); !r) return tl::unexpected(HubApiError::io(r.error()));
  return entry;
}

}  // namespace murvelle::hub
