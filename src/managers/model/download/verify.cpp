/*
 * Turns download events into shell events and checks a file against an expected SHA-256.
 * verify_download wraps verify_model_sha256, which deletes the file on a read failure or a
 * mismatch; the wrapper adds the events and turns exceptions into errors. The sink is a parameter,
 * so the check itself does not depend on the shell.
 */
#include "managers/model/download/verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "hub/hub_api.hpp"
#include "lib/logging.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::managers::model::download {

namespace fs = std::filesystem;

EventSink app_event_sink(std::weak_ptr<platform::Shell> shell, std::string model_id) {
  // The lock holds the shell for this one event; between events the sink does not keep it alive.
  // Progress events carry their own data, so model_id serves just the two verification events.
  return [shell = std::move(shell), model_id = std::move(model_id)](const DownloadEvent& e) {
    auto app = shell.lock();
    if (!app) return;
    switch (e.kind) {
      case DownloadEventKind::Progress: emit_download_progress(*app, e.progress); break;
      case DownloadEventKind::VerificationStarted: emit_model_event(*app, kVerificationStarted, model_id); break;
      case DownloadEventKind::VerificationCompleted: emit_model_event(*app, kVerificationCompleted, model_id); break;
    }
  };
}

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

Result<std::string> sha256_file(const fs::path& path) {
  auto digest = hub::sha256_file(path);
  if (!digest) return fail(digest.error());
  return *digest;
}

Result<void> verify_model_sha256(const fs::path& path, const std::string& model_id,
                                 const std::optional<std::string>& expected) {
  if (!expected) return {};
  auto digest = sha256_file(path);
  // Removal errors go here unreported, so the caller gets the reason the check failed.
  std::error_code ignored;
  if (!digest) {
    fs::remove(path, ignored);
    return fail(fmt::format("Failed to verify download for model {}: {}. Please retry.", model_id, digest.error()));
  }
  // The computed digest is lower-case, so an expected text in upper-case hex counts as a mismatch.
  if (*digest == *expected) {
    logging::info(kLogTarget, "SHA256 verified for model {}", model_id);
    return {};
  }
  logging::warn(kLogTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *expected, *digest);
  fs::remove(path, ignored);
  return fail(fmt::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id));
}

Result<void> verify_download(const fs::path& path, const std::string& model_id,
                             const std::optional<std::string>& expected, const EventSink& sink) {
  // An empty std::function throws when called, hence the test. With no expected digest both events
  // still go out, around a check that reads nothing.
  if (sink) sink({DownloadEventKind::VerificationStarted, {}});
  Result<void> r;
  try {
    r = verify_model_sha256(path, model_id, expected);
  } catch (const std::exception& e) {
    return fail(fmt::format("SHA256 task panicked: {}", e.what()));
  }
  if (!r) return r;
  if (sink) sink({DownloadEventKind::VerificationCompleted, {}});
  return {};
}

}  // namespace murvelle::managers::model::download
