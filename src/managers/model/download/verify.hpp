#pragma once
// SHA-256 checks of downloaded files. A file that fails is deleted, so the next download
// starts from nothing instead of resuming a corrupt prefix.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "managers/model/download/events.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::model::download {

enum class DownloadEventKind { Progress, VerificationStarted, VerificationCompleted };
struct DownloadEvent {
  DownloadEventKind kind = DownloadEventKind::Progress;
  DownloadProgress progress;  // Progress only
};
using EventSink = std::function<void(const DownloadEvent&)>;
// Sends each event to the shell as its application event; once the shell is gone, nowhere.
EventSink app_event_sink(std::weak_ptr<platform::Shell> app, std::string model_id);

// "No such file or directory (os error 2)".
std::string os_error_text(int error);

// 64 lower-case hex digits of the file's SHA-256.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Blocking: nothing expected succeeds without reading; otherwise the digest must equal the
// expected text byte for byte.
Result<void> verify_model_sha256(const std::filesystem::path& path, const std::string& model_id,
                                 const std::optional<std::string>& expected);
// Announces the check on `sink` (started always, completed only on success) around it.
Result<void> verify_download(const std::filesystem::path& path, const std::string& model_id,
                             const std::optional<std::string>& expected, const EventSink& sink);

}  // namespace murvelle::managers::model::download
