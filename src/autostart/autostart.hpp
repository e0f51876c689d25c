#pragma once
// Launch at login through an XDG autostart entry: a desktop file in the user's autostart
// folder that names this executable with no arguments, so a start at sign-in is an
// ordinary desktop start.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::autostart {

inline constexpr std::string_view kLogTarget = "murvelle_lib::autostart";
inline constexpr const char* kEntryFileName = "com.ostrel58.murvelle.desktop";

// The launch-at-login service; shell-managed state when registered.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() const = 0;
};

// Writes (enable) or removes (disable) `<folder>/com.ostrel58.murvelle.desktop`. Removing an entry that
// is not there succeeds: the wanted state already holds. The entry names `icon` (an absolute
// PNG path) only while that file exists, so it never points at a missing picture.
class XdgAutostart final : public LaunchAtLogin {
 public:
  XdgAutostart(std::filesystem::path folder, std::filesystem::path executable, std::filesystem::path icon = {});
  Result<void> enable() override;
  Result<void> disable() override;
  // The entry is there.
  Result<bool> is_enabled() const override;
  std::filesystem::path entry_path() const { return folder_ / kEntryFileName; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
  std::filesystem::path icon_;
};

// $XDG_CONFIG_HOME/autostart when that is absolute, else $HOME/.config/autostart.
Result<std::filesystem::path> user_autostart_dir();
// The running executable (/proc/self/exe).
Result<std::filesystem::path> current_executable();

// The desktop-entry text for `executable`: the Exec value quoted as the entry format asks, and
// an Icon line when `icon` is given.
std::string desktop_entry(const std::filesystem::path& executable, const std::filesystem::path& icon = {});

// Makes launch at login follow `enabled` with the registered service. A failure (or no
// service) is logged as a warning and never reaches the caller.
void apply_autostart(platform::Shell& app, bool enabled);

// Registers the user's XDG autostart service for this executable (its entry showing `icon`)
// as shell state, and answers the pages' "enable", "disable" and "is_enabled" through it.
std::shared_ptr<platform::Plugin> make_autostart_plugin(std::filesystem::path icon = {});

}  // namespace murvelle::autostart
