#pragma once
// Downloads one URL into a partial file, resuming from what the file already holds, checking
// every answer against what was asked, and verifying the result. The partial file is never
// renamed or unpacked here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "managers/model/download/verify.hpp"
#include "platform/http_client.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::model::download {

enum class DownloadOutcome { Completed, Cancelled };

// Nominal limits; `scale` shrinks every wait for tests while messages keep the nominal seconds.
struct UrlTimings {
  std::chrono::seconds connect{15};
  std::chrono::seconds response{60};
  std::chrono::seconds chunk{60};
  std::chrono::milliseconds report_interval{100};
  double scale = 1.0;
  // Trust these certificates instead of the system's (tests).
  std::optional<std::string> ca_file;
  // The most bytes the file may reach when no exact size is expected (zero: no bound beyond
  // the reply's stated length): a host that never ends its body must not fill the disk.
  std::uint64_t size_bound = 0;
};

Result<DownloadOutcome> download_with_resume(std::weak_ptr<platform::Shell> app, const std::string& model_id,
                                             const std::string& url, const std::filesystem::path& partial_path,
                                             std::optional<std::uint64_t> expected_size,
                                             std::optional<std::string> expected_sha256, std::stop_token cancel,
                                             const UrlTimings& timings = {});

// The same with the events going to `sink` instead of the shell.
Result<DownloadOutcome> download_with_resume_to(const EventSink& sink, const std::string& model_id,
                                                const std::string& url, const std::filesystem::path& partial_path,
                                                std::optional<std::uint64_t> expected_size,
                                                std::optional<std::string> expected_sha256, std::stop_token cancel,
                                                const UrlTimings& timings = {});

// The client's message with its URL (redacted) and causes, as one line.
std::string client_error_text(const platform::http::Error& error);

// "bytes 1000-4999/5000" gives 1000; nothing for anything that is not such a value.
std::optional<std::uint64_t> content_range_start(std::string_view value);

}  // namespace murvelle::managers::model::download
