#pragma once
// A catalogue model from the hub: up to four attempts (four ranged streams first, then one),
// a watchdog that ends an attempt after a minute without progress, pauses between attempts,
// then the catalogue's mirrors through the resumable URL download.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "catalog/catalog.hpp"
#include "hub/hub_api.hpp"
#include "managers/model/download/resumable.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::model {
class ModelManager;
}

namespace murvelle::managers::model::download {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What one attempt's reporter and watchdog share.
struct HubProgressState {
  std::mutex mutex;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;  // saturates
  std::chrono::steady_clock::time_point last_emit;
  std::chrono::steady_clock::time_point last_progress;
};

// Turns the hub client's reports into progress events, at most one per interval (a report
// that reaches the total always goes out), and notes when the last report came.
class HubProgressReporter final : public hub::HubProgress {
 public:
  HubProgressReporter(platform::AppHandle app, std::string model_id, SteadyClock clock = {},
                      std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  void init(std::uint64_t size, const std::string& filename) override;
  void update(std::uint64_t bytes) override;
  void finish() override;
  const std::shared_ptr<HubProgressState>& state() const { return state_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  void emit(std::uint64_t downloaded, std::uint64_t total);
  // Weak: the shell holds the manager whose transfer this reports on.
  std::weak_ptr<platform::Shell> app_;
  std::string model_id_;
  SteadyClock clock_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<HubProgressState> state_;
};

// Every `check`, ends the attempt (stops `attempt`) when more than `limit` passed without a
// report; returns when it did, or when `attempt` or `quit` stop first.
void hf_stall_watchdog(const HubProgressReporter& reporter, std::stop_source attempt, std::stop_token quit,
                       std::chrono::milliseconds check, std::chrono::milliseconds limit);

struct HubDownloadOptions {
  // Nominal times; `scale` shrinks every wait for tests while messages keep the nominal values.
  std::chrono::seconds backoff_base{2};
  std::chrono::seconds cancel_grace{5};
  std::chrono::seconds stall_check{5};
  std::chrono::seconds stall_limit{60};
  double scale = 1.0;
  std::uint64_t range_size = 10'000'000;
  // The catalogue for mirrors and digests; the compiled-in one when empty.
  const catalog::ModelCatalog* catalog = nullptr;
  UrlTimings url_timings;
  std::optional<std::string> ca_file;
  SteadyClock clock;
};

inline constexpr int HF_MAX_ATTEMPTS = 4;
inline constexpr std::uint64_t HF_STREAMS_PER_ATTEMPT[HF_MAX_ATTEMPTS] = {4, 1, 1, 1};

// The hub endpoint: HF_ENDPOINT when set and valid UTF-8, else the public hub.
std::string hub_endpoint();
// "unknown/None; <client>/<version>"
std::string hub_user_agent();

Result<void> download_hf_model(ModelManager& manager, const catalog::ModelInfo& model, const std::string& repo_id,
                               const std::string& revision, const HubDownloadOptions& options = {});

}  // namespace murvelle::managers::model::download
