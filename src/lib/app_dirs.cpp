#include "lib/app_dirs.hpp"

#include "lib/portable.hpp"

namespace murvelle::app_dirs {

Result<std::filesystem::path> resolve_app_data_dir(platform::Shell& shell) {
  if (auto data = portable::portable_data_dir()) return *data;
  return shell.app_data_dir();
}

Result<std::filesystem::path> log_dir(platform::Shell& shell) {
  if (auto data = portable::portable_data_dir()) return *data / "logs";
  return shell.app_log_dir();
}

}  // namespace murvelle::app_dirs
