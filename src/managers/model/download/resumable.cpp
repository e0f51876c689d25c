/*
 * Downloads one URL into a partial file, continuing from the length already on disk, and reports
 * completion only after the file passes verification. The head callback decides between appending,
 * starting over and giving up, and opens the file; the body callback writes the chunks and
 * enforces the size. Both stop the transfer by returning false and leave the reason in locals that
 * are read after the send. A broken connection or a cancel leaves the partial file for a later
 * call, while one shown to be the wrong length or at the wrong offset is removed.
 */
#include "managers/model/download/resumable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "hub/hub_api.hpp"
#include "lib/logging.hpp"
#include "platform/http_client.hpp"
#include "utils/unique_fd.hpp"
#include "utils/url.hpp"

namespace murvelle::managers::model::download {

namespace fs = std::filesystem;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

namespace {

// The floor of 1 ms also keeps the report interval above zero, where every chunk would send an
// event.
std::chrono::milliseconds scaled(std::chrono::milliseconds d, double scale) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::milliseconds(std::llround(static_cast<double>(d.count()) * scale)));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Loops because a write may take only part of the data. On false, errno holds the reason and must
// be read before another call changes it.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied; the caller would otherwise
      // report a stale error.
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Joins the parts into one line, "message for url (address): cause: cause", with the address
// redacted because the text ends up in logs and results.
std::string client_error_text(const http::Error& e) {
  std::string s = e.message;
  if (e.url) s += " for url (" + utils::redact_url(*e.url) + ")";
  for (const auto& c : e.causes) s += ": " + c;
  return s;
}

// Reads the first byte position: "bytes 500-999/1000" loses its unit, is cut at the dash and gives
// 500. Control and non-ASCII characters or another unit give nothing, which the caller treats as a
// wrong start.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  value = trim(value);
  if (value.substr(0, 5) != "bytes") return std::nullopt;
  value.remove_prefix(5);
  return hub::parse_size(trim(value.substr(0, value.find('-'))));
}

Result<DownloadOutcome> download_with_resume(std::weak_ptr<platform::Shell> app, const std::string& model_id,
                                             const std::string& url, const fs::path& partial_path,
                                             std::optional<std::uint64_t> expected_size,
                                             std::optional<std::string> expected_sha256, std::stop_token cancel,
                                             const UrlTimings& timings) {
  return download_with_resume_to(app_event_sink(std::move(app), model_id), model_id, url, partial_path,
                                 expected_size, std::move(expected_sha256), std::move(cancel), timings);
}

Result<DownloadOutcome> download_with_resume_to(const EventSink& sink, const std::string& model_id,
                                                const std::string& url, const fs::path& partial_path,
                                                std::optional<std::uint64_t> expected_size,
                                                std::optional<std::string> expected_sha256, std::stop_token cancel,
                                                const UrlTimings& timings) {
  std::error_code ec;
  std::uint64_t resume_from = 0;
  // A missing or unreadable file sets the error code and leaves the start at 0, a fresh download.
  if (auto size = fs::file_size(partial_path, ec); !ec) resume_from = size;

  auto verified = [&]() -> Result<DownloadOutcome> {
    if (auto v = verify_download(partial_path, model_id, expected_sha256, sink); !v) return fail(v.error());
    return DownloadOutcome::Completed;
  };

  if (expected_size) {
    // A file longer than the expected size can't be the beginning of the right one: 120 bytes on
    // disk for a size of 100 is dropped and fetched anew.
    if (resume_from > *expected_size) {
      fs::remove(partial_path, ec);
      resume_from = 0;
    } else if (resume_from == *expected_size && *expected_size != 0) {
      // A range starting at the very end would be refused with 416, so a full-size file goes
      // straight to the check. Size 0 is left out, since a missing file also counts as 0 bytes.
      logging::info(kLogTarget, "Partial download of {} is already full-size; verifying", model_id);
      return verified();
    }
  }
  if (resume_from > 0)
    logging::info(kLogTarget, "Resuming download of {} from byte {}", model_id, resume_from);
  else
    logging::info(kLogTarget, "Starting fresh download of {} from {}", model_id, utils::redact_url(url));

  http::ClientOptions options;
  options.connect_timeout = scaled(timings.connect, timings.scale);
  options.total_timeout = std::chrono::milliseconds(0);
  // One limit for the head and for each body chunk: both are 60 s of silence.
  options.idle_timeout = scaled(std::max(timings.response, timings.chunk), timings.scale);
  options.ca_file = timings.ca_file;
  // Model hosts hand files to CDNs; these requests carry no credentials to keep from them.
  options.redirects = http::RedirectPolicy::kFollowAny;
  auto client = http::Client::create(options);
  if (!client) return fail(client_error_text(client.error()));

  const auto interval = scaled(timings.report_interval, timings.scale);
  std::optional<std::string> failure;
  bool verify_partial_as_whole = false;
  utils::UniqueFd file;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  Clock::time_point last_report;
  auto report = [&](std::uint64_t bytes) {
    // A total of 0 in the event stands for a size the server didn't give.
    if (sink) sink({DownloadEventKind::Progress, DownloadProgress::of(model_id, bytes, total.value_or(0))});
  };

  http::Request request{"GET", url};
  if (resume_from > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", resume_from)});
  // Runs before the first body chunk, so the open file, the total and the starting count set here
  // are ready for the body callback.
  request.on_head = [&](const http::Response& head) {
    if (resume_from > 0 && head.status == 416) {
      // With no size known but a digest at hand, 416 may simply mean that the partial file is
      // already whole, so the digest decides. With a known size the start lies below it, so the
      // server's object is too short.
      if (!expected_size && expected_sha256) {
        verify_partial_as_whole = true;
      } else {
        fs::remove(partial_path, ec);
        failure = "server object ends before the expected size (HTTP 416)";
      }
      return false;
    }
    // Other error statuses leave the partial file alone, so a later call can still resume.
    if (!head.success()) {
      failure = "server returned HTTP " + http::status_text(head.status);
      return false;
    }
    if (resume_from > 0 && head.status == 206) {
      const auto value = head.header("content-range");
      const auto start = value ? content_range_start(*value) : std::nullopt;
      // A missing or unreadable header compares unequal as well. The file is opened for appending,
      // so a range from any other offset would land in the wrong place.
      if (start != resume_from) {
        fs::remove(partial_path, ec);
        failure = fmt::format("server returned Content-Range starting at {}, expected {}",
                              start ? fmt::format("Some({})", *start) : std::string("None"), resume_from);
        return false;
      }
    } else if (resume_from > 0) {
      // Any other 2xx carries the whole file: appending it would corrupt the partial file.
      fs::remove(partial_path, ec);
      // The length sum, the open flags and the byte count below all depend on this value, so they
      // now treat the response as a whole file.
      resume_from = 0;
    }
    std::optional<std::uint64_t> length;
    // On a resumed request this covers only the rest: 400 bytes on disk plus a length of 600 must
    // equal a full size of 1000.
    if (auto cl = head.header("content-length")) length = hub::parse_size(trim(*cl));
    if (expected_size && length && resume_from + *length != *expected_size) {
      failure = fmt::format("server advertises {} bytes, expected {}", resume_from + *length, *expected_size);
      return false;
    }
    // The general bound applies only when no exact size is known; 0 turns it off.
    const std::uint64_t bound = expected_size ? 0 : timings.size_bound;
    if (bound && length && resume_from + *length > bound) {
      failure = fmt::format("server advertises {} bytes, more than the {} bytes this model may have",
                            resume_from + *length, bound);
      return false;
    }
    total = expected_size ? expected_size : (length ? std::optional(resume_from + *length) : std::nullopt);
    // Resuming omits O_CREAT: if the partial file has vanished, the open fails instead of creating
    // a file that lacks its beginning.
    const int flags = resume_from > 0 ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    file.reset(::open(partial_path.c_str(), flags, 0644));
    if (!file) {
      failure = os_error_text(errno);
      return false;
    }
    downloaded = resume_from;
    report(resume_from);
    last_report = Clock::now();
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    // Checked before writing, so the excess never reaches the disk: with 990 of 1000 bytes
    // counted, a chunk of 20 is refused and the file removed.
    if (total && downloaded + chunk.size() > *total) {
      file.reset();
      fs::remove(partial_path, ec);
      failure = fmt::format("server sent more than the expected {} bytes", *total);
      return false;
    }
    // When the server gave no length, this running check is the only limit on what gets written.
    if (!total && timings.size_bound && downloaded + chunk.size() > timings.size_bound) {
      file.reset();
      fs::remove(partial_path, ec);
      failure = fmt::format("server sent more than the {} bytes this model may have", timings.size_bound);
      return false;
    }
    if (!write_all(file.get(), chunk)) {
      failure = os_error_text(errno);
      return false;
    }
    downloaded += chunk.size();
    const auto now = Clock::now();
    if (now - last_report >= interval) {
      report(downloaded);
      last_report = now;
    }
    return true;
  };

  auto response = client->send(request, cancel);
  if (!response) {
    // A cancel is an outcome and not an error; the bytes written so far stay on disk.
    if (response.error().cancelled) return DownloadOutcome::Cancelled;
    if (response.error().kinds & http::kTimeout)
      return fail(fmt::format("no response within {}s from {}", timings.response.count(), utils::redact_url(url)));
    return fail(client_error_text(response.error()));
  }
  // In this case the head callback stopped the transfer without a failure text, so this exit must
  // come before the code below, which expects a downloaded body.
  if (verify_partial_as_whole) return verified();
  // The callbacks' own reason goes before a body error, as it says why the transfer was stopped.
  if (failure) return fail(*failure);
  if (response->body_error) {
    if (response->body_error->kinds & http::kTimeout)
      return fail(fmt::format("transfer stalled: no data for {}s", timings.chunk.count()));
    return fail(client_error_text(*response->body_error));
  }

  // The bytes must be on the disk before anything treats the file as complete.
  if (file && ::fdatasync(file.get()) != 0 && errno != EINVAL) return fail(os_error_text(errno));
  file.reset();
  // The last chunk may have fallen inside the report interval, so the final count is sent
  // regardless.
  report(downloaded);
  if (total) {
    // Measures the file itself and not the counter, which also catches a body that ended early
    // without an error.
    const auto size = fs::file_size(partial_path, ec);
    if (ec) return fail(ec.message());
    if (size != *total) {
      fs::remove(partial_path, ec);
      return fail(fmt::format("download incomplete: expected {} bytes, got {}", *total, size));
    }
  }
  return verified();
}

}  // namespace murvelle::managers::model::download
