/*
 * Turns launch at login on and off by writing or removing one desktop entry, whose presence on
 * disk is the only record of the setting. The plugin's setup finds the folder and the executable
 * and registers an XdgAutostart with the shell. Page commands and apply_autostart both look that
 * service up in the shell, so setup has to run before either can succeed. Failures travel as
 * Result values: commands pass them to the page, while apply_autostart logs them.
 */
#include "autostart/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::autostart {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The string-value escape of desktop entries.
std::string string_value(const std::string& text) {
  // One pass over the input, so a backslash added by an escape is not escaped again.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Exec quoting: inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash; `%` is a
// field code and is doubled. The string-value escape then doubles every backslash again.
std::string exec_value(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The path /a$b is first quoted as "/a\$b" and leaves here as "/a\\$b"; a single backslash in
  // the path ends up as four.
  return string_value(quoted);
}

// Readers see either the old entry or the complete new one, because the text goes to a temporary
// file that is then renamed over the target.
Result<void> write_atomically(const fs::path& file, const std::string& text) {
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  // mkstemp replaces the X characters in this string, so temp then holds the real name.
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  utils::UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return fail(fmt::format("cannot create {}: {}", temp, errno_text(errno)));
  // The message is built before the call, so unlink cannot overwrite the errno it reports.
  auto discard = [&](std::string why) {
    ::unlink(temp.c_str());
    return fail(std::move(why));
  };
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from done; an interrupted call is
  // repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard(fmt::format("cannot write {}: {}", temp, errno_text(errno)));
    done += static_cast<size_t>(n);
  }
  // mkstemp makes the file 0600; desktop entries are ordinary readable files.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0)
    return discard(fmt::format("cannot write {}: {}", temp, errno_text(errno)));
  // Closed only after fsync has succeeded, so the contents are on disk before the rename makes
  // them visible. A failed rename can still discard the file, as that works by name.
  fd.reset();
  if (::rename(temp.c_str(), file.c_str()) != 0)
    return discard(fmt::format("cannot replace {}: {}", file.string(), errno_text(errno)));
  return {};
}

}  // namespace

// Only stores the paths; the disk is untouched until enable or disable.
XdgAutostart::XdgAutostart(fs::path folder, fs::path executable, fs::path icon)
    : folder_(std::move(folder)), executable_(std::move(executable)), icon_(std::move(icon)) {}

Result<void> XdgAutostart::enable() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // ec is tested instead of the return value, which is also false when the folder already exists.
  if (ec) return fail(fmt::format("cannot create {}: {}", folder_.string(), ec.message()));
  // Checked anew at each enable. An error while looking counts as no icon and does not stop the
  // entry from being written.
  const bool icon_there = !icon_.empty() && icon_.is_absolute() && fs::is_regular_file(icon_, ec);
  return write_atomically(entry_path(), desktop_entry(executable_, icon_there ? icon_ : fs::path()));
}

Result<void> XdgAutostart::disable() {
  const auto entry = entry_path();
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("cannot remove {}: {}", entry.string(), errno_text(errno)));
  return {};
}

Result<bool> XdgAutostart::is_enabled() const {
  std::error_code ec;
  // A missing file gives false without setting ec, so only a real lookup failure becomes an error.
  // The entry's contents are not read.
  const bool there = fs::exists(entry_path(), ec);
  if (ec) return fail(fmt::format("cannot read {}: {}", entry_path().string(), ec.message()));
  return there;
}

Result<fs::path> user_autostart_dir() {
  // An unset, empty or relative value falls through to HOME.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && fs::path(config).is_absolute())
    return fs::path(config) / "autostart";
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute())
    return fs::path(home) / ".config" / "autostart";
  return fail("unknown path: neither XDG_CONFIG_HOME nor HOME is an absolute path");
}

Result<fs::path> current_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  return path;
}

// Exec takes both layers of escaping, Icon only the string-value one. The Icon text brings its own
// newline, so leaving it out leaves no blank line.
std::string desktop_entry(const fs::path& executable, const fs::path& icon) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Murvelle\n"
      "Comment=Dictation\n"
      "Exec={}\n"
      "{}"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_value(executable.string()), icon.empty() ? std::string() : "Icon=" + string_value(icon.string()) + "\n");
}

void apply_autostart(platform::Shell& app, bool enabled) {
  // Looked up on each call, so a service that was never registered becomes an ordinary failure,
  // logged below.
  auto service = app.try_state<LaunchAtLogin>();
  Result<void> done = !service ? fail("launch at login is not available in this run")
                      : enabled ? service->enable()
                                : service->disable();
  if (!done)
    logging::warn(kLogTarget, "Failed to apply autostart setting (enabled={}): {}", enabled, done.error());
}

namespace {

// Connects the service to the shell and to the pages. It keeps no service pointer of its own and
// asks the shell for it at each command.
class AutostartPlugin final : public platform::Plugin {
 public:
  explicit AutostartPlugin(fs::path icon) : icon_(std::move(icon)) {}
  std::string name() const override { return "autostart"; }
  // Without a folder or an executable path no service is registered: each apply warns.
  Result<void> setup(platform::Shell& shell) override {
    auto folder = user_autostart_dir();
    auto exe = current_executable();
    if (folder && exe) shell.manage<LaunchAtLogin>(std::make_shared<XdgAutostart>(*folder, *exe, icon_));
    // Held weakly, so the plugin does not keep the shell alive.
    shell_ = shell.weak_from_this();
    return {};
  }

  bool handle_command(const std::string& command, const platform::InvokeRequest&,
                      const platform::InvokeReply& reply) override {
    // An unknown name returns false without a reply; every later path replies once and returns
    // true, even on failure.
    if (command != "enable" && command != "disable" && command != "is_enabled") return false;
    auto app = shell_.lock();
    auto service = app ? app->try_state<LaunchAtLogin>() : nullptr;
    if (!service) {
      reply(fail("launch at login is not available in this run"));
      return true;
    }
    if (command == "is_enabled") {
      auto enabled = service->is_enabled();
      // The page gets a JSON boolean here, while a successful enable or disable answers with a
      // default-constructed value.
      reply(enabled ? Result<platform::Json>(platform::Json(*enabled)) : fail(enabled.error()));
      return true;
    }
    auto done = command == "enable" ? service->enable() : service->disable();
    reply(done ? Result<platform::Json>(platform::Json()) : fail(done.error()));
    return true;
  }

 private:
  fs::path icon_;
  std::weak_ptr<platform::Shell> shell_;
};

}  // namespace

std::shared_ptr<platform::Plugin> make_autostart_plugin(fs::path icon) {
  return std::make_shared<AutostartPlugin>(std::move(icon));
}

}  // namespace murvelle::autostart
