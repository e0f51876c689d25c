// The session bus going away while the tray is on it: the program goes on and hears of it.
// The test runs its own bus daemon and ends it by the process id the daemon reported.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/session_bus.hpp"
#include "platform/linux/status_notifier_tray.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::platform {
namespace {

// A private bus: "--fork" returns once it listens, after printing its address and pid.
struct OwnBus {
  std::string address;
  pid_t pid = 0;
  explicit OwnBus(const std::filesystem::path& dir) {
    const std::string command = "dbus-daemon --session --fork --nopidfile --address=unix:path=" +
                                (dir / "bus").string() + " --print-address=1 --print-pid=1";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return;
    char line[512];
    if (std::fgets(line, sizeof line, out)) address = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out)) pid = static_cast<pid_t>(std::atoi(line));
    ::pclose(out);
  }
  void kill() {
    if (pid > 0) ::kill(pid, SIGTERM);
    pid = 0;
  }
  ~OwnBus() { kill(); }
};

TEST(SessionBus, TheProgramOutlivesTheBusAndIsTold) {
  murvelle::testing::TempDir dir("murvelle_bus");
  OwnBus bus(dir.path());
  ASSERT_FALSE(bus.address.empty());
  ASSERT_GT(bus.pid, 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);

  std::optional<std::string> lost;
  ASSERT_TRUE(watch_session_bus([&](const std::string& reason) { lost = reason; }));
  auto tray = make_status_notifier_tray(TrayOptions{"murvelle-test", "Murvelle", {}, {}, {}, {}});
  ASSERT_TRUE(tray) << tray.error();

  bus.kill();
  for (int i = 0; i < 1000 && !lost; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->empty());
  // The tray's own calls on the closed connection fail quietly.
  EXPECT_TRUE((*tray)->set_tooltip("still here"));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace murvelle::platform
