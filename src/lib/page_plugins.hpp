#pragma once
// The shell plugins the pages call directly: "app" (who the program is), "resources"
// (handle release), "fs" (reading a recording for playback), "opener" (outward links) and
// "dialog" (message boxes and file choosers).
// fs and opener keep to their scopes; the grant gate has already vetted the caller.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace murvelle::page_plugins {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

std::shared_ptr<platform::Plugin> make_app_plugin(AppIdentity identity);
std::shared_ptr<platform::Plugin> make_resources_plugin();
// Reads only below the data folder's recordings and below `resource_dir`.
std::shared_ptr<platform::Plugin> make_fs_plugin(std::filesystem::path resource_dir);
// Opens links with the platform::Opener the shell manages, else GIO's default handler.
std::shared_ptr<platform::Plugin> make_opener_plugin();
// Shows the platform::Dialogs the shell manages; without them every call is not available.
std::shared_ptr<platform::Plugin> make_dialog_plugin();

}  // namespace murvelle::page_plugins
