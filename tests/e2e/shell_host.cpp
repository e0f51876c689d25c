// A small program on the real GTK shell for the end-to-end harness: an inline page,
// "e2e_echo" answers its arguments, "e2e_emit" sends them back as the event "e2e-event".
#include <cstdio>
#include <string>

#include "platform/linux/gtk_shell.hpp"

using namespace murvelle;
using namespace murvelle::platform;

namespace {

// Serves one fixed page through the shell and lets the harness test calls from the page and events
// back to it. The resolver, the handlers and the setup hook are all registered before run, which
// takes over control; the hook then creates the only window, labelled "main".
constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Murvelle</title></head>
<body><h1>Murvelle</h1></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "unexpected argument: %s\n", argv[1]);
    return 2;
  }
  auto shell = make_gtk_shell({"com.example.murvelle-e2e", "Murvelle E2E", {}, false});
  shell->set_asset_resolver([](const std::string& path) -> Result<Asset> {
    if (path != "/" && path != "/index.html") return fail("asset not found: " + path);
    const std::string page = kPage;
    return Asset{std::vector<uint8_t>(page.begin(), page.end()), "text/html"};
  });
  // The handlers are handed to the shell, so a shared pointer captured in them could keep it alive
  // through itself; each call locks the weak one instead.
  std::weak_ptr<Shell> weak = shell;
  shell->set_invoke_handler([weak](const InvokeRequest& request, InvokeReply reply) {
    auto app = weak.lock();
    if (!app) return reply(fail("shutting down"));
    if (request.command == "e2e_echo") return reply(request.args);
    if (request.command == "e2e_emit") {
      // The reply goes out before the event is emitted.
      reply(Json(nullptr));
      app->emit("e2e-event", request.args);
      return;
    }
    reply(fail("unknown command: " + request.command));
  });
  shell->set_window_event_handler([weak](Window& window, const WindowEvent& event) {
    // Only the end of "main" ends the program.
    if (event.kind == WindowEventKind::Destroyed && window.label() == "main")
      if (auto app = weak.lock()) app->exit(0);
  });
  shell->set_setup_hook([](Shell& app) -> Result<void> {
    WindowOptions options;
    options.label = "main";
    options.title = "Murvelle";
    options.width = 680;
    options.height = 570;
    auto window = app.create_window(options);
    if (!window) return fail(window.error());
    return {};
  });
  return shell->run();
}
