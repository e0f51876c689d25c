/*
 * Brings model files into the layout the registry looks for: bundled models are copied from the
 * resource folder into the models folder, and a single GigaAM file becomes a folder holding the
 * model and its vocabulary. Both build the result under a ".migrating" name, rename it into place
 * last and leave an existing target alone, so they can run at each start. They have to run before
 * the manager checks which models are on disk.
 */
#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "managers/model/disk.hpp"
#include "managers/model/model_manager.hpp"

namespace murvelle::managers::model {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 1> kResourceModels = {"ggml-small.bin"};
constexpr std::string_view kGigaamOldFile = "giga-am-v3.int8.onnx";
constexpr std::string_view kGigaamDir = "giga-am-v3-int8";

Result<fs::path> resolve_resource(const std::optional<fs::path>& resource_dir,
                                  std::string_view relative) {
  if (!resource_dir) return fail("the resource folder cannot be determined");
  return *resource_dir / relative;
}

// Copies to a temporary name first, so an interrupted copy never looks like a finished model.
Result<void> copy_whole(const fs::path& from, const fs::path& to) {
  fs::path temp = to;
  temp += ".migrating";
  std::error_code ec;
  // overwrite_existing replaces a temporary file left by a copy that was cut off; without it
  // copy_file would fail on that file each time. The temporary lies beside the target, so the
  // rename stays within one folder.
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    // A second error code, so that removing the temporary does not overwrite the reason reported
    // below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(fmt::format("cannot copy {} to {}: {}", from.string(), to.string(), ec.message()));
  }
  return {};
}

}  // namespace

Result<void> migrate_resource_models(const std::optional<fs::path>& resource_dir,
                                     const fs::path& models_dir) {
  for (std::string_view name : kResourceModels) {
    auto resource = resolve_resource(resource_dir, "resources/models/" + std::string(name));
    // A bundled file that is absent is no error, only nothing to migrate.
    if (!resource || !path_exists(*resource)) continue;
    const fs::path target = models_dir / name;
    if (path_exists(target)) continue;
    logging::info(kLogTarget, "Migrating bundled model {} to user directory", name);
    if (auto copied = copy_whole(*resource, target); !copied) return copied;
    logging::info(kLogTarget, "Successfully migrated {}", name);
  }
  return {};
}

Result<void> migrate_gigaam_layout(const std::optional<fs::path>& resource_dir,
                                   const fs::path& models_dir) {
  const fs::path old_file = models_dir / kGigaamOldFile;
  const fs::path new_dir = models_dir / kGigaamDir;
  if (!path_exists(old_file) || path_exists(new_dir)) return {};

  logging::info(kLogTarget, "Migrating GigaAM from single-file to directory format");
  auto vocab = resolve_resource(resource_dir, "resources/models/gigaam_vocab.txt");
  if (!vocab) return fail("Failed to resolve GigaAM vocab path: " + vocab.error());
  // Arguments are evaluated before the logger is called, so without this test the three existence
  // checks would touch the disk even when nothing is logged.
  if (logging::enabled(logging::Level::Info, kLogTarget)) {
    logging::info(kLogTarget, "Resolved vocab path: {} (exists: {})", vocab->string(), path_exists(*vocab));
    logging::info(kLogTarget, "Old file: {} (exists: {})", old_file.string(), path_exists(old_file));
    logging::info(kLogTarget, "New dir: {} (exists: {})", new_dir.string(), path_exists(new_dir));
  }

  // The folder is put together under a temporary name and appears only when complete, so a
  // failure at any step leaves the old file where it was and the next start tries again.
  fs::path staging = new_dir;
  staging += ".migrating";
  std::error_code ec;
  // A leftover from an earlier attempt could make the vocabulary copy below fail, as copy_file
  // without options refuses an existing target.
  fs::remove_all(staging, ec);
  ec.clear();
  auto abandon = [&](std::string error) -> Result<void> {
    std::error_code ignored;
    // The model goes back before the folder is deleted; in the other order remove_all would delete
    // it too.
    if (path_exists(staging / "model.int8.onnx") && !path_exists(old_file))
      fs::rename(staging / "model.int8.onnx", old_file, ignored);
    fs::remove_all(staging, ignored);
    return fail(std::move(error));
  };
  // Checked first so that the message names the file rather than the copy's bare errno text.
  if (!path_exists(*vocab)) return fail("missing file " + vocab->string());
  fs::create_directories(staging, ec);
  if (ec) return abandon(fmt::format("cannot create {}: {}", staging.string(), ec.message()));
  fs::copy_file(*vocab, staging / "vocab.txt", ec);
  if (ec)
    return abandon(fmt::format("cannot copy {} to {}: {}", vocab->string(),
                               (staging / "vocab.txt").string(), ec.message()));
  // The model moves only once the vocabulary is in place, so a failed copy finds it still under
  // its old name.
  fs::rename(old_file, staging / "model.int8.onnx", ec);
  if (ec)
    return abandon(fmt::format("cannot move {} to {}: {}", old_file.string(),
                               (staging / "model.int8.onnx").string(), ec.message()));
  fs::rename(staging, new_dir, ec);
  if (ec)
    return abandon(fmt::format("cannot rename {} to {}: {}", staging.string(), new_dir.string(),
                               ec.message()));

  // An unfinished download under the old file name does not fit the folder layout. If it cannot be
  // removed, the migration still counts as done.
  fs::remove(models_dir / (std::string(kGigaamOldFile) + ".partial"), ec);
  logging::info(kLogTarget, "GigaAM migration complete");
  return {};
}

}  // namespace murvelle::managers::model
