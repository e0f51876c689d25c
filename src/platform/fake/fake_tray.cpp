/*
 * Models a tray icon as plain state behind a mutex. Its operations first pass through check(),
 * which can log the call and apply a scripted failure; then the setters store their value, while
 * the make_ methods and append() hand over to TrayIcon to build the menu. click() and mouse() go
 * the other way, passing input to the handlers from the options.
 */
#include "platform/fake/fake_tray.hpp"

namespace murvelle::platform {

// The initializers read options_ because the parameter has been moved from, so options_ must stay
// declared ahead of the members set from it. An empty icon path is stored as no icon.
FakeTray::FakeTray(TrayOptions options)
    : options_(std::move(options)), icon_file_(options_.icon_file.empty() ? std::nullopt : std::optional(options_.icon_file)),
      tooltip_(options_.tooltip) {}

// Takes the mutex itself, so callers must not hold it yet; setters lock again afterwards to store
// their value. With record false the call stays out of calls() but can still fail.
Result<void> FakeTray::check(const std::string& operation, bool record) {
  std::lock_guard lock(mutex_);
  if (record) calls_.push_back(operation);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return {};
  // Copied out first, because the erase below may destroy the entry.
  std::string message = it->second.first;
  // A count of 2 fails two calls, then the entry goes and the third succeeds. Zero or less fails
  // until set_failure() clears it.
  if (it->second.second > 0 && --it->second.second == 0) failures_.erase(it);
  return fail(std::move(message));
}

Result<void> FakeTray::set_visible(bool visible) {
  if (auto ok = check("set_visible", true); !ok) return ok;
  std::lock_guard lock(mutex_);
  visible_ = visible;
  return {};
}

Result<MenuEntry> FakeTray::make_item(const std::string& id, const std::string& label, bool enabled,
                                      std::optional<std::string> accelerator) {
  if (auto ok = check("make_item", false); !ok) return fail(ok.error());
  return TrayIcon::make_item(id, label, enabled, std::move(accelerator));
}
Result<MenuEntry> FakeTray::make_check_item(const std::string& id, const std::string& label, bool enabled,
                                            bool checked) {
  if (auto ok = check("make_check_item", false); !ok) return fail(ok.error());
  return TrayIcon::make_check_item(id, label, enabled, checked);
}
Result<MenuEntry> FakeTray::make_separator() {
  if (auto ok = check("make_separator", false); !ok) return fail(ok.error());
  return TrayIcon::make_separator();
}
Result<MenuEntry> FakeTray::make_submenu(const std::string& id, const std::string& label, bool enabled) {
  if (auto ok = check("make_submenu", false); !ok) return fail(ok.error());
  return TrayIcon::make_submenu(id, label, enabled);
}
Result<void> FakeTray::append(MenuEntry& submenu, MenuEntry entry) {
  if (auto ok = check("append", false); !ok) return ok;
  return TrayIcon::append(submenu, std::move(entry));
}
Result<TrayMenu> FakeTray::make_menu(std::vector<MenuEntry> entries) {
  if (auto ok = check("make_menu", false); !ok) return fail(ok.error());
  return TrayIcon::make_menu(std::move(entries));
}

Result<void> FakeTray::set_icon(const std::filesystem::path& file, const TrayImage& image) {
  if (auto ok = check("set_icon", true); !ok) return ok;
  // Four bytes per pixel: a 16 by 16 image needs 1024. The multiplication runs in size_t so that
  // large sizes do not wrap in a narrower type. A mismatch is still logged as a call but leaves
  // the icon file unchanged.
  if (image.rgba.size() != size_t{image.width} * image.height * 4) return fail("image size does not match its pixels");
  std::lock_guard lock(mutex_);
  icon_file_ = file;
  return {};
}
Result<void> FakeTray::set_menu(const TrayMenu& menu) {
  if (auto ok = check("set_menu", true); !ok) return ok;
  std::lock_guard lock(mutex_);
  menu_ = menu;
  return {};
}
Result<void> FakeTray::set_tooltip(const std::string& text) {
  if (auto ok = check("set_tooltip", true); !ok) return ok;
  std::lock_guard lock(mutex_);
  tooltip_ = text;
  return {};
}

std::vector<std::string> FakeTray::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void FakeTray::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}
// A new message replaces the earlier one together with its remaining count.
void FakeTray::set_failure(const std::string& operation, std::optional<std::string> message, int times) {
  std::lock_guard lock(mutex_);
  if (message)
    failures_[operation] = {*message, times};
  else
    failures_.erase(operation);
}
std::optional<TrayMenu> FakeTray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
std::optional<std::filesystem::path> FakeTray::icon_file() const {
  std::lock_guard lock(mutex_);
  return icon_file_;
}
std::string FakeTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}
bool FakeTray::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
// Runs without the lock, so the handler can call set_menu() or other methods here. The id is not
// checked against the current menu.
void FakeTray::click(const std::string& id) {
  if (options_.on_menu) options_.on_menu(id);
}
void FakeTray::mouse(const TrayIconEvent& event) {
  if (options_.on_icon) options_.on_icon(event);
}

}  // namespace murvelle::platform
