#pragma once
// The events through which the web UI follows a model download, verification and extraction.
// Emitting never fails the sender: the shell drops what it cannot deliver.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace murvelle::managers::model::download {

inline constexpr std::string_view kLogTarget = "murvelle_lib::managers::model::download";

inline constexpr const char* kProgressEvent = "model-download-progress";
inline constexpr const char* kVerificationStarted = "model-verification-started";
inline constexpr const char* kVerificationCompleted = "model-verification-completed";
inline constexpr const char* kExtractionStarted = "model-extraction-started";
inline constexpr const char* kExtractionCompleted = "model-extraction-completed";
inline constexpr const char* kExtractionFailed = "model-extraction-failed";
inline constexpr const char* kDownloadComplete = "model-download-complete";
inline constexpr const char* kDownloadFailed = "model-download-failed";
inline constexpr const char* kDownloadCancelled = "model-download-cancelled";

struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0 when unknown
  double percentage = 0.0;

  // downloaded / total * 100, or 0.0 for an unknown total.
  static DownloadProgress of(std::string model_id, std::uint64_t downloaded, std::uint64_t total);
};

// {"model_id","downloaded","total","percentage"} in that order.
nlohmann::ordered_json to_json(const DownloadProgress& progress);
// The compact text, with the percentage in its shortest round-trip form that always shows a
// fraction or an exponent ("0.0", "33.33333333333333", "1e-7").
std::string to_json_text(const DownloadProgress& progress);
// {"error","model_id"}: keys in ascending order.
nlohmann::ordered_json failure_payload(std::string_view model_id, std::string_view error);

void emit_download_progress(platform::Shell& app, const DownloadProgress& progress);
// The named event with the model id as its JSON string.
void emit_model_event(platform::Shell& app, std::string_view event, std::string_view model_id);
void emit_failure_event(platform::Shell& app, std::string_view event, std::string_view model_id,
                        std::string_view error);

}  // namespace murvelle::managers::model::download
