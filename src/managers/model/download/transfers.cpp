/*
 * Binds the transfer interface to the free functions of the download namespace. Each override
 * hands its arguments on and returns the result unchanged; only the URL download does more,
 * packing its size bound into a UrlTimings whose other fields keep their defaults. The
 * implementing class is local to this source and reached through the factory at the end.
 */
#include "managers/model/download/transfers.hpp"

#include "managers/model/download/extract.hpp"
#include "managers/model/download/hub_download.hpp"

namespace murvelle::managers::model::download {

namespace {

class RealTransfers final : public Transfers {
 public:
  Result<DownloadOutcome> download_with_resume(std::weak_ptr<platform::Shell> app, const std::string& model_id,
                                               const std::string& url, const std::filesystem::path& partial,
                                               std::optional<std::uint64_t> expected_size,
                                               std::optional<std::string> expected_sha256,
                                               std::stop_token cancel, std::uint64_t size_bound) override {
    UrlTimings timings;
    timings.size_bound = size_bound;
    // The download:: qualifier is needed in these overrides, because an unqualified name would
    // find the member first. For emit_model_event, whose parameters are the same, that would be a
    // call to itself without end.
    return download::download_with_resume(std::move(app), model_id, url, partial, expected_size,
                                          std::move(expected_sha256), std::move(cancel), timings);
  }
  Result<void> download_hf_model(ModelManager& manager, const catalog::ModelInfo& model, const std::string& repo_id,
                                 const std::string& revision) override {
    return download::download_hf_model(manager, model, repo_id, revision);
  }
  Result<void> extract_model_archive(std::weak_ptr<platform::Shell> app, ModelManager& manager, const std::string& model_id,
                                     const std::string& filename) override {
    return download::extract_model_archive(std::move(app), manager, model_id, filename);
  }
  void emit_model_event(platform::Shell& app, std::string_view event, std::string_view model_id) override {
    download::emit_model_event(app, event, model_id);
  }
  void emit_failure_event(platform::Shell& app, std::string_view event, std::string_view model_id,
                          std::string_view error) override {
    download::emit_failure_event(app, event, model_id, error);
  }
};

}  // namespace

// The class holds no state, so two calls give separate but interchangeable objects.
std::shared_ptr<Transfers> real_transfers() { return std::make_shared<RealTransfers>(); }

}  // namespace murvelle::managers::model::download
