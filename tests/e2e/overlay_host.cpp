// The recording overlay on the real GTK shell under a test's X server. The main page reports
// the overlay events it hears ("seen <event> <payload>"); stdin drives the overlay:
// "show <mode>", "hide", "update", "quit". Lines printed: "ready", "done <command>", "seen ...".
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "overlay/overlay.hpp"
#include "platform/linux/gdk_monitors.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/x11_input.hpp"

using namespace murvelle;
using namespace murvelle::platform;

namespace {

// The pages take scripts from files of their own scheme only.
constexpr const char* kMain = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Murvelle</title></head><body><script src="/main.js"></script></body></html>)";
constexpr const char* kMainScript = R"(
for (const name of ["show-overlay", "hide-overlay"])
  window.__MURVELLE_IPC__.listen(name, (payload) =>
    window.__MURVELLE_IPC__.invoke("e2e_seen", {event: name, payload: payload}));
window.__MURVELLE_IPC__.invoke("e2e_ready", {});
)";
// A pill against the bottom edge with clear space around it, drawn once the page hears the
// show and gone at the hide, as the real overlay page does.
constexpr const char* kOverlay = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0;background:transparent"><div id="pill" style="position:fixed;left:20px;right:20px;bottom:0;
height:40px;border-radius:20px;background:#f0f0f0;visibility:hidden"></div><script src="/overlay.js"></script></body></html>)";
constexpr const char* kOverlayScript = R"(
const pill = document.getElementById("pill");
window.__MURVELLE_IPC__.listen("show-overlay", () => { pill.style.visibility = "visible"; });
window.__MURVELLE_IPC__.listen("hide-overlay", () => { pill.style.visibility = "hidden"; });
)";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto shell = make_gtk_shell({"com.example.murvelle-overlay-e2e", "Murvelle E2E", {}, false});
  shell->set_asset_resolver([](const std::string& path) -> Result<Asset> {
    std::string page;
    const char* mime = "text/html";
    if (path == "/" || path == "/index.html") {
      page = kMain;
    } else if (path == "/main.js") {
      page = kMainScript;
      mime = "text/javascript";
    } else if (path == "/src/overlay/index.html") {
      page = kOverlay;
    } else if (path == "/overlay.js") {
      page = kOverlayScript;
      mime = "text/javascript";
    } else {
      return fail("asset not found: " + path);
    }
    return Asset{std::vector<uint8_t>(page.begin(), page.end()), mime};
  });
  std::weak_ptr<Shell> weak = shell;
  shell->set_invoke_handler([weak](const InvokeRequest& request, InvokeReply reply) {
    if (request.command == "e2e_seen") {
      say("seen " + request.args.value("event", std::string()) + " " + request.args["payload"].dump());
      return reply(Json(nullptr));
    }
    if (request.command == "e2e_ready") {
      say("ready");
      return reply(Json(nullptr));
    }
    reply(fail("unknown command: " + request.command));
  });
  std::thread reader;
  shell->set_setup_hook([&reader, weak](Shell& app) -> Result<void> {
    WindowOptions options;
    options.label = "main";
    options.title = "Murvelle";
    options.width = 300;
    options.height = 200;
    options.position = std::pair{0.0, 0.0};
    if (auto window = app.create_window(options); !window) return fail(window.error());
    app.manage<Monitors>(make_gdk_monitors());
    if (auto sim = open_x11_input_simulator())
      app.manage(std::make_shared<clipboard::InputSimulatorState>(std::move(*sim)));
    overlay::create_recording_overlay(app);
    overlay::watch_monitor_changes(app);
    reader = std::thread([weak] {
      std::string line;
      while (std::getline(std::cin, line)) {
        auto app = weak.lock();
        if (!app) return;
        if (line.rfind("show ", 0) == 0) {
          // From another thread, as the dictation flow asks.
          overlay::show_overlay_state(*app, line.substr(5));
          app->post([line] { say("done " + line); });
        } else if (line == "hide") {
          overlay::hide_recording_overlay(*app);
          say("done hide");
        } else if (line == "update") {
          overlay::update_overlay_position(*app);
          app->post([] { say("done update"); });
        } else if (line == "quit") {
          app->exit(0);
          return;
        }
      }
      if (auto app = weak.lock()) app->exit(0);
    });
    return {};
  });
  const int code = shell->run();
  if (reader.joinable()) reader.join();
  return code;
}
