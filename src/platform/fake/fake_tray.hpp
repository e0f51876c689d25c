#pragma once
// A tray icon that records every call and can be told to fail any of them.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace murvelle::platform {

class FakeTray final : public TrayIcon {
 public:
  explicit FakeTray(TrayOptions options = {});

  Result<void> set_visible(bool visible) override;
  Result<MenuEntry> make_item(const std::string& id, const std::string& label, bool enabled,
                              std::optional<std::string> accelerator) override;
  Result<MenuEntry> make_check_item(const std::string& id, const std::string& label, bool enabled,
                                    bool checked) override;
  Result<MenuEntry> make_separator() override;
  Result<MenuEntry> make_submenu(const std::string& id, const std::string& label, bool enabled) override;
  Result<void> append(MenuEntry& submenu, MenuEntry entry) override;
  Result<TrayMenu> make_menu(std::vector<MenuEntry> entries) override;
  Result<void> set_icon(const std::filesystem::path& file, const TrayImage& image) override;
  Result<void> set_menu(const TrayMenu& menu) override;
  Result<void> set_tooltip(const std::string& text) override;

  // --- Test side ---
  // Operations that reach the desktop: "set_visible", "set_icon", "set_menu", "set_tooltip".
  std::vector<std::string> calls() const;
  void clear_calls();
  // Makes every later call of `operation` fail (the builders by their names, for example
  // "make_item"); nullopt clears it. `times` limits the failures.
  void set_failure(const std::string& operation, std::optional<std::string> message, int times = -1);
  std::optional<TrayMenu> menu() const;
  std::optional<std::filesystem::path> icon_file() const;
  std::string tooltip() const;
  bool visible() const;
  // The user picks an entry or uses the mouse; runs the handlers on the calling thread.
  void click(const std::string& id);
  void mouse(const TrayIconEvent& event);

 private:
  Result<void> check(const std::string& operation, bool record);

  TrayOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::pair<std::string, int>> failures_;
  std::optional<TrayMenu> menu_;
  std::optional<std::filesystem::path> icon_file_;
  std::string tooltip_;
  bool visible_ = true;
};

}  // namespace murvelle::platform
