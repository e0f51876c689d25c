/*
 * Brings one catalogue model onto the disk: looks for a copy already there, then tries the hub
 * several times, then the catalogue's mirrors. Each hub attempt pairs a progress reporter with a
 * watchdog thread; they share a mutex-guarded state in which the transfer writes the time of its
 * last report and the watchdog reads it. Two levels of stop source keep causes apart: the
 * download's token means the whole job is cancelled, the attempt's means only this try is over. A
 * cancelled job returns success without the completion event sent here, so the result alone
 * doesn't prove that the file exists.
 */
#include "managers/model/download/hub_download.hpp"

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "hub/hub_cache.hpp"
#include "lib/logging.hpp"
#include "managers/model/download/events.hpp"
#include "managers/model/model_manager.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace murvelle::managers::model::download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using hub::quoted;

constexpr std::string_view kModelTarget = "murvelle_lib::managers::model";
constexpr const char* kPublicHub = "https://huggingface.co";

// Rounds to whole milliseconds but never below 1, so a tiny scale still leaves a real wait: 1000
// ms at 0.0001 is 0.1, rounds to 0 and becomes 1.
milliseconds scaled(std::chrono::milliseconds d, double scale) {
  return std::max(milliseconds(1), milliseconds(std::llround(static_cast<double>(d.count()) * scale)));
}

// Sleeps for `d` unless `stop` fires first; true when it fired.
bool sleep_or_stop(milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so a spurious wake-up goes back to sleep and only the timeout
  // or a stop ends the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  // The wait returns false in both cases, so the token itself has to say which one it was.
  return stop.stop_requested();
}

}  // namespace

HubProgressReporter::HubProgressReporter(platform::AppHandle app, std::string model_id, SteadyClock clock,
                                         milliseconds interval)
    : app_(std::move(app)),
      model_id_(std::move(model_id)),
      clock_(clock ? std::move(clock) : SteadyClock([] { return Clock::now(); })),
      interval_(interval),
      state_(std::make_shared<HubProgressState>()) {
  // Both times start at construction, so a transfer that hangs before its first report is still
  // measured by the watchdog.
  state_->last_emit = state_->last_progress = clock_();
}

// Called with the state's mutex released, so a slow event receiver holds up neither the watchdog
// nor another report. When the shell is gone the event is dropped.
void HubProgressReporter::emit(std::uint64_t downloaded, std::uint64_t total) {
  if (auto app = app_.lock()) emit_download_progress(*app, DownloadProgress::of(model_id_, downloaded, total));
}

void HubProgressReporter::init(std::uint64_t size, const std::string&) {
  {
    std::lock_guard lock(state_->mutex);
    state_->total = size;
    state_->downloaded = 0;
    // Resetting the emit time makes the 0-byte event below count as the latest one, so the next
    // update waits a full interval unless it reaches the total.
    state_->last_emit = state_->last_progress = clock_();
  }
  emit(0, size);
}

// Takes the bytes added since the last report, not a running sum. Each call refreshes the progress
// time, even when no event is due, because the watchdog judges by reports and not by events.
void HubProgressReporter::update(std::uint64_t bytes) {
  bool due = false;
  std::uint64_t downloaded, total;
  {
    std::lock_guard lock(state_->mutex);
    // Compares before adding, so the sum can't wrap: with UINT64_MAX - 5 counted, a report of 10
    // gives UINT64_MAX.
    state_->downloaded = bytes > UINT64_MAX - state_->downloaded ? UINT64_MAX : state_->downloaded + bytes;
    const auto now = clock_();
    state_->last_progress = now;
    // The clock can be supplied by the caller, so a reading at or before the last emit counts as
    // no time passed.
    const auto passed = now > state_->last_emit ? now - state_->last_emit : Clock::duration::zero();
    // A total of 0 means the size isn't known; without that test every report would count as
    // having reached it.
    due = passed >= interval_ || (state_->total != 0 && state_->downloaded >= state_->total);
    if (due) state_->last_emit = now;
    downloaded = state_->downloaded;
    total = state_->total;
  }
  if (due) emit(downloaded, total);
}

void HubProgressReporter::finish() {
  std::uint64_t v;
  {
    std::lock_guard lock(state_->mutex);
    // The larger value serves as both numbers, so the last event reads as complete even if the
    // count fell short: total 100 and downloaded 97 give 100 of 100.
    v = std::max(state_->total, state_->downloaded);
  }
  emit(v, v);
}

void hf_stall_watchdog(const HubProgressReporter& reporter, std::stop_source attempt, std::stop_token quit,
                       milliseconds check, milliseconds limit) {
  std::stop_token attempt_token = attempt.get_token();
  for (;;) {
    // The wait accepts one token, so both sources are merged into a fresh one each round. A
    // callback registered on an already stopped token runs at once, so a stop that came earlier
    // still cuts the wait short.
    std::stop_source either;
    std::stop_callback a(attempt_token, [&] { either.request_stop(); });
    std::stop_callback q(quit, [&] { either.request_stop(); });
    sleep_or_stop(check, either.get_token());
    // Tested before the progress time is read, so an attempt that has ended or been cancelled is
    // not taken for a stall.
    if (attempt_token.stop_requested() || quit.stop_requested()) return;
    Clock::time_point last;
    {
      std::lock_guard lock(reporter.state()->mutex);
      last = reporter.state()->last_progress;
    }
    const auto now = reporter.now();
    const auto elapsed = now > last ? now - last : Clock::duration::zero();
    // Stalls are noticed only at a check. With checks every 5 s and a limit of 60 s, a last report
    // at second 2 passes the check at 60 (58 s) and is stopped at 65 (63 s).
    if (elapsed > limit) {
      attempt.request_stop();
      return;
    }
  }
}

std::string hub_endpoint() {
  if (const char* e = std::getenv("HF_ENDPOINT"); e && utils::is_valid_utf8(e)) return e;
  return kPublicHub;
}

std::string hub_user_agent() { return "unknown/None; murvelle-hub/0.1.0; cpp/20"; }

Result<void> download_hf_model(ModelManager& manager, const catalog::ModelInfo& model, const std::string& repo_id,
                               const std::string& revision, const HubDownloadOptions& options) {
  const std::string& id = model.id;
  const std::string& filename = model.filename;
  // Weak, locked per event: the shell holds the manager, so a transfer must not keep it alive.
  const std::weak_ptr<platform::Shell> shell = manager.app_handle();
  // The file name and revision become paths in the models folder and the cache.
  if (!hub::is_contained_relative_path(filename)) return fail(fmt::format("Invalid model file name: {}", quoted(filename)));
  if (!hub::is_contained_relative_path(revision)) return fail(fmt::format("Invalid revision: {}", quoted(revision)));

  auto found = hub::resolve_hf_cache_path(repo_id, filename, revision);
  // A copy cached under "main" also counts, so a pinned revision doesn't force a second download.
  if (!found && revision != "main") found = hub::resolve_hf_cache_path(repo_id, filename, "main");
  std::error_code ec;
  if (found || fs::exists(manager.models_dir() / filename, ec)) {
    // The status is refreshed before the event goes out, so a listener that asks about the model
    // sees the new state.
    manager.update_download_status();
    if (auto app = shell.lock()) emit_model_event(*app, kDownloadComplete, id);
    return {};
  }

  manager.update_model(id, [](catalog::ModelInfo& m) { m.is_downloading = true; });
  std::stop_source token;
  {
    auto active = manager.active_downloads();
    std::lock_guard lock(active->mutex);
    // Copies of a stop source share one state, so a stop requested on the stored copy reaches this
    // transfer.
    active->tokens.insert_or_assign(id, token);
  }
  // Every return from here on leaves through the guard; only the success path at the end disarms
  // it first.
  DownloadGuard guard{manager, id, token};
  logging::info(kModelTarget, "Downloading HF model {} from {}@{} ({})", id, repo_id, revision, filename);

  const catalog::ModelCatalog& cat = options.catalog ? *options.catalog : catalog::CATALOG();
  const catalog::CatalogModel* entry = nullptr;
  const catalog::QuantFile* file = nullptr;
  for (const auto& m : cat.models) {
    for (const auto& f : m.files)
      if (m.id + "/" + f.filename == id) {
        entry = &m;
        file = &f;
        break;
      }
    if (entry) break;
  }

  const double scale = options.scale;
  std::string message;
  // Counts from 1, and a break skips the increment, so after the loop it holds the number of
  // attempts made, as the messages need.
  int n = 1;
  bool hub_done = false;
  for (;; ++n) {
    const std::uint64_t streams = HF_STREAMS_PER_ATTEMPT[n - 1];
    logging::info(kModelTarget, "HF download attempt {}/{} for {} using {} concurrent stream(s)", n, HF_MAX_ATTEMPTS,
                  id, streams);
    auto cache = hub::HubCache::from_env();
    if (!cache) return fail("Failed to init Hugging Face API: Cache directory cannot be found");
    // The token file is noted but never sent: the catalogue's repositories are public.
    if (const fs::path token_file = cache->root.parent_path() / "token"; fs::exists(token_file, ec)) {
      logging::info(kModelTarget, "Using token file found {}", quoted(token_file.string()));
      std::ifstream(token_file).close();
    }
    hub::HubApiOptions api_options;
    api_options.endpoint = hub_endpoint();
    api_options.cache_root = cache->root;
    api_options.repo_id = repo_id;
    api_options.revision = revision;
    api_options.headers = {{"User-Agent", hub_user_agent()}};
    api_options.range_size = options.range_size;
    api_options.streams = streams;
    api_options.ca_file = options.ca_file;
    api_options.lock_retry = scaled(milliseconds(1000), scale);
    api_options.discard_cancelled = [active = manager.active_downloads(), id] { return active->discards(id); };
    const hub::HubApi api = hub::HubApi::build(api_options);

    HubProgressReporter reporter(shell.lock(), id, options.clock);
    // A stop source can't be reset, so each attempt needs a new one; a stall would otherwise
    // cancel the later attempts too.
    std::stop_source attempt;
    std::optional<hub::HubResult<fs::path>> result;
    {
      // The attempt token is a child of the download's: cancelled with it, never the reverse.
      std::stop_callback child(token.get_token(), [&] { attempt.request_stop(); });
      // Declared after everything it refers to, so its destructor stops and joins the thread while
      // the reporter and the attempt still exist, even if the transfer throws.
      std::jthread watchdog([&](std::stop_token quit) {
        hf_stall_watchdog(reporter, attempt, quit, scaled(options.stall_check, scale), scaled(options.stall_limit, scale));
      });
      // Every wait of the transfer watches the attempt token, so a cancel ends it promptly;
      // whatever it returns then (even a success) is the attempt's result.
      result = hub::hub_download_file(api, filename, reporter, attempt.get_token(),
                                      file ? file->sha256 : std::optional<std::string>());
      watchdog.request_stop();
    }
    if (*result) {
      hub_done = true;
      break;
    }
    const hub::HubApiError& error = result->error();
    const bool last = n >= HF_MAX_ATTEMPTS;
    // The client reports a user's cancel and a watchdog stop alike; the download's own token tells
    // them apart.
    if (error.kind == hub::HubApiError::Kind::Cancelled) {
      if (token.stop_requested()) {
        logging::info(kModelTarget, "HF download cancelled for: {}", id);
        return {};
      }
      message = fmt::format("transfer stalled: no progress for {}s", options.stall_limit.count());
      // A stall is retried only after an attempt with several streams. If a single stream stalls
      // too, the remaining attempts are skipped and the mirrors come next.
      if (streams == 1 || last) break;
      logging::warn(kModelTarget,
                    "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying with {} "
                    "stream(s) in {}s",
                    n, HF_MAX_ATTEMPTS, id, streams, HF_STREAMS_PER_ATTEMPT[n], 1 << n);
    } else if (error.repeats) {
      // The whole file came and failed its check: each attempt would move it all again.
      message = error.payload;
      break;
    } else {
      message = error.debug();
      // Must come before the warning, which reads the stream count of the next attempt: after
      // attempt 4 that index would be past the end of the table.
      if (last) break;
      logging::warn(kModelTarget,
                    "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying with {} "
                    "stream(s) in {}s",
                    n, HF_MAX_ATTEMPTS, id, streams, message, HF_STREAMS_PER_ATTEMPT[n], 1 << n);
    }
    // Doubles each time: with the default base of 2 s the pauses after attempts 1, 2 and 3 are 2,
    // 4 and 8 s.
    const auto pause = scaled(std::chrono::duration_cast<milliseconds>(options.backoff_base) * (1 << (n - 1)), scale);
    // Watches the download's token, since the attempt's may already be stopped by the watchdog and
    // would end the pause at once.
    if (sleep_or_stop(pause, token.get_token())) {
      logging::info(kModelTarget, "HF download cancelled for: {}", id);
      return {};
    }
  }

  if (!hub_done) {
    logging::error(kModelTarget, "HF download failed for {} after {} attempt(s): {}", id, n, message);
    // A mirror needs a pinned revision for its URL and a digest to check the bytes against, so
    // without either the hub's failure is final. The entry is tested first because the file
    // pointer is null without it.
    if (!entry || !entry->revision || !file->sha256 || cat.mirrors.empty())
      return fail(fmt::format("Hugging Face download failed after {} attempt(s): {}", n, message));
    bool mirrored = false;
    for (const auto& base : cat.mirrors) {
      std::string root = base;
      while (!root.empty() && root.back() == '/') root.pop_back();
      const std::string url = root + "/" + entry->id + "/" + *entry->revision + "/" + file->filename;
      logging::info(kModelTarget, "Falling back to mirror for {}: {}", id, utils::redact_url(url));
      fs::create_directories(manager.models_dir(), ec);
      if (ec) {
        logging::warn(kModelTarget, "Mirror download failed for {} from {}: {}", id, utils::redact_url(url), ec.message());
        continue;
      }
      const fs::path final_path = manager.models_dir() / filename;
      // The name is the same for each mirror, so bytes left by one that broke off are continued by
      // the next; the digest check covers the joined result.
      const fs::path partial = manager.models_dir() / (filename + ".partial");
      // Looked up again on each round: a file that has meanwhile appeared under the final name
      // ends the search.
      if (fs::exists(final_path, ec)) {
        mirrored = true;
        break;
      }
      UrlTimings timings = options.url_timings;
      if (!timings.ca_file) timings.ca_file = options.ca_file;
      auto r = download_with_resume(shell, id, url, partial, file->size_bytes, file->sha256, token.get_token(), timings);
      // Cancelled arrives as a successful result, so it must be sorted out before the rename
      // below.
      if (r && *r == DownloadOutcome::Cancelled) {
        logging::info(kModelTarget, "Mirror download cancelled for: {}", id);
        return {};
      }
      if (r) {
        // Only a verified file gets the final name, and the rename stays within one folder, so an
        // unfinished download never appears under it.
        fs::rename(partial, final_path, ec);
        if (!ec) {
          logging::info(kModelTarget, "Mirror download of {} completed and verified ({})", id, quoted(final_path.string()));
          mirrored = true;
          break;
        }
        logging::warn(kModelTarget, "Mirror download failed for {} from {}: {}", id, utils::redact_url(url), ec.message());
        continue;
      }
      logging::warn(kModelTarget, "Mirror download failed for {} from {}: {}", id, utils::redact_url(url), r.error());
    }
    if (!mirrored)
      return fail(fmt::format("Download failed from Hugging Face ({}) and {} mirror(s)", message, cat.mirrors.size()));
  }

  // Reached only with the file in place, so the guard's handling of an unfinished download must
  // not run.
  guard.disarm();
  // The token goes first: a refresh that still saw it would keep the model "downloading".
  guard.remove_token();
  manager.update_download_status();
  if (auto app = shell.lock()) emit_model_event(*app, kDownloadComplete, id);
  logging::info(kModelTarget, "HF model {} downloaded", id);
  return {};
}

}  // namespace murvelle::managers::model::download
