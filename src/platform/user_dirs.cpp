/*
 * Builds per-user paths from the environment afresh on each call, touching no folder on disk; the
 * log path extends the data path, so both fail together.
 */
#include "platform/user_dirs.hpp"

#include <cstdlib>
#include <optional>

namespace murvelle::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::filesystem::path p(value);
  // An empty value is not absolute either, so XDG_DATA_HOME="" falls through to HOME.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

Result<std::filesystem::path> user_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (auto xdg = absolute_env("XDG_DATA_HOME"))
    base = std::move(*xdg);
  else if (auto home = absolute_env("HOME"))
    base = *home / ".local" / "share";
  else
    return fail("unknown path");
  // The identifier must be relative: joining "/x" would discard base.
  return base / identifier;
}

Result<std::filesystem::path> user_log_dir(std::string_view identifier) {
  auto dir = user_data_dir(identifier);
  if (!dir) return dir;
  return *dir / "logs";
}

}  // namespace murvelle::platform
