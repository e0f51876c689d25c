#pragma once
// The tray icon as the rest of the program sees it: an image, a tooltip and a menu that is
// always replaced whole. Menus are plain values built through the icon, so that an
// implementation (or a test's fake) can refuse any step. Every call belongs to the main
// thread; handlers are called there too.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::platform {

// Straight-alpha RGBA, rows top to bottom.
struct TrayImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
  bool operator==(const TrayImage&) const = default;
};

enum class MenuEntryKind { Item, CheckItem, Separator, Submenu };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;  // "Ctrl+Q", shown as given where supported
  std::vector<MenuEntry> children;         // Submenu only
  bool operator==(const MenuEntry&) const = default;
};

struct TrayMenu {
  std::vector<MenuEntry> entries;
  bool operator==(const TrayMenu&) const = default;
};

enum class TrayMouseKind { Click, DoubleClick, Enter, Move, Leave };
enum class TrayMouseButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };

struct TrayIconEvent {
  TrayMouseKind kind = TrayMouseKind::Click;
  TrayMouseButton button = TrayMouseButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

using TrayMenuHandler = std::function<void(const std::string& id)>;
using TrayIconEventHandler = std::function<void(const TrayIconEvent&)>;

struct TrayOptions {
  std::string id;       // names the item on the bus
  std::string tooltip;  // also the item's title
  std::filesystem::path icon_file;
  TrayImage icon;
  TrayMenuHandler on_menu;
  TrayIconEventHandler on_icon;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<void> set_visible(bool visible) = 0;
  // Some desktop shows the icon now; false while no StatusNotifier host runs.
  virtual bool host_available() const { return true; }

  // Menu construction; the defaults only build the values.
  virtual Result<MenuEntry> make_item(const std::string& id, const std::string& label, bool enabled,
                                      std::optional<std::string> accelerator) {
    return MenuEntry{MenuEntryKind::Item, id, label, enabled, false, std::move(accelerator), {}};
  }
  virtual Result<MenuEntry> make_check_item(const std::string& id, const std::string& label, bool enabled,
                                            bool checked) {
    return MenuEntry{MenuEntryKind::CheckItem, id, label, enabled, checked, std::nullopt, {}};
  }
  virtual Result<MenuEntry> make_separator() { return MenuEntry{MenuEntryKind::Separator, {}, {}, true, false, {}, {}}; }
  virtual Result<MenuEntry> make_submenu(const std::string& id, const std::string& label, bool enabled) {
    return MenuEntry{MenuEntryKind::Submenu, id, label, enabled, false, std::nullopt, {}};
  }
  virtual Result<void> append(MenuEntry& submenu, MenuEntry entry) {
    if (submenu.kind != MenuEntryKind::Submenu) return fail("only a submenu takes entries");
    submenu.children.push_back(std::move(entry));
    return {};
  }
  virtual Result<TrayMenu> make_menu(std::vector<MenuEntry> entries) { return TrayMenu{std::move(entries)}; }

  // The image is the decoded file; an implementation may show the file itself.
  virtual Result<void> set_icon(const std::filesystem::path& file, const TrayImage& image) {
    (void)file; (void)image;
    return {};
  }
  virtual Result<void> set_menu(const TrayMenu& menu) {
    (void)menu;
    return {};
  }
  virtual Result<void> set_tooltip(const std::string& text) {
    (void)text;
    return {};
  }
};

// Registered by a desktop shell that can show a tray icon.
struct TrayProvider {
  std::function<Result<std::shared_ptr<TrayIcon>>(TrayOptions)> make;
};

}  // namespace murvelle::platform
