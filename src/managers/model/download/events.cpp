/*
 * Builds the payloads of the download events and hands them to the shell. A progress record has
 * two renderings, a JSON object for the shell and a compact text with its own number format. The
 * emit functions swallow every exception, so a failed event cannot stop the work that sends it.
 */
#include "managers/model/download/events.hpp"

#include <charconv>
#include <cmath>

namespace murvelle::managers::model::download {

DownloadProgress DownloadProgress::of(std::string model_id, std::uint64_t downloaded, std::uint64_t total) {
  DownloadProgress p{std::move(model_id), downloaded, total, 0.0};
  // The share is not capped: 150 of 100 bytes gives 150.0. An unknown total skips the division by
  // zero.
  if (total != 0) p.percentage = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  return p;
}

nlohmann::ordered_json to_json(const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["model_id"] = p.model_id;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  if (std::isfinite(p.percentage))
    j["percentage"] = p.percentage;
  else
    j["percentage"] = nullptr;
  return j;
}

namespace {

// Shortest round-trip digits; the exponent without "+" or leading zeros, and ".0" on a
// whole number written without one.
std::string number_text(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  std::string s(buf, end);
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string mantissa = s.substr(0, e), exp = s.substr(e + 1);
    bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    // Takes "1e-07" to "1e-7": the sign was set aside above, and the leading zero goes here. The
    // bound of size minus one keeps the last digit when all are zeros.
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + exp;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string to_json_text(const DownloadProgress& p) {
  return "{\"model_id\":" + nlohmann::json(p.model_id).dump() + ",\"downloaded\":" + std::to_string(p.downloaded) +
         ",\"total\":" + std::to_string(p.total) + ",\"percentage\":" + number_text(p.percentage) + "}";
}

nlohmann::ordered_json failure_payload(std::string_view model_id, std::string_view error) {
  nlohmann::ordered_json j;
  j["error"] = std::string(error);
  j["model_id"] = std::string(model_id);
  return j;
}

void emit_download_progress(platform::Shell& app, const DownloadProgress& progress) {
  try {
    // The payload is built inside the try as well, so a failure to build it is swallowed too.
    app.emit(kProgressEvent, to_json(progress));
  } catch (...) {
  }
}

void emit_model_event(platform::Shell& app, std::string_view event, std::string_view model_id) {
  try {
    app.emit(std::string(event), nlohmann::ordered_json(std::string(model_id)));
  } catch (...) {
  }
}

void emit_failure_event(platform::Shell& app, std::string_view event, std::string_view model_id,
                        std::string_view error) {
  try {
    app.emit(std::string(event), failure_payload(model_id, error));
  } catch (...) {
  }
}

}  // namespace murvelle::managers::model::download
