// Drives real WebKitGTK web views and dialogs through the shell; needs an X display (run
// under tests/e2e/with_xvfb.sh).
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/bridge_script.hpp"
#include "platform/linux/gtk_dialogs.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace murvelle::platform {
namespace {

// The page runs the scenario and reports each step back through the bridge.
constexpr const char* kIndex = R"(<!doctype html><html><head><title>start</title>
<script type="module" src="/assets/app.js"></script></head><body>shell test</body></html>)";

constexpr const char* kApp = R"JS(
const ipc = window.__MURVELLE_IPC__;
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e }));
ipc.listen("pong", (payload) => { ipc.invoke("report", { step: "event", payload }); });
const gone = ipc.listen("pong", () => { ipc.invoke("report", { step: "unlistened-handler-ran" }); });
gone();
const echoed = await settle(ipc.invoke("echo", { text: "</script>\u2028\"" }));
const unknown = await settle(ipc.invoke("no_such_command"));
const plugin = await settle(ipc.invoke("plugin:app|version", { n: 2 }));
const pluginUnknown = await settle(ipc.invoke("plugin:app|name"));
const ungranted = await settle(ipc.invoke("plugin:app|exit"));
const missing = await fetch("/does-not-exist");
const encoded = await fetch("/assets/a%2Db%20c.txt?q=1").then((r) => r.text());
const page = await fetch("/");
const order = [];
ipc.listen("tick", (n) => order.push(n));
await ipc.invoke("burst").then((v) => order.push(v));
await ipc.invoke("report", {
  step: "calls", label: ipc.label, echoed, encoded, unknown, plugin, pluginUnknown, ungranted, order,
  missingStatus: missing.status, pageType: page.headers.get("content-type"),
  csp: page.headers.get("content-security-policy")
});
await ipc.invoke("trigger", { tricky: "</script>\u2028'" });
)JS";

// Listens, says so, and waits, posting nothing, until the event comes.
constexpr const char* kIdleIndex = R"(<!doctype html><html><head><title>idle</title>
<script type="module" src="/assets/idle.js"></script></head><body>idle</body></html>)";
constexpr const char* kIdleApp = R"JS(
const ipc = window.__MURVELLE_IPC__;
ipc.listen("ping", async (payload) => {
  await window.webkit.messageHandlers.probe.postMessage("after").catch(() => {});
  const echoed = await ipc.invoke("echo", { payload });
  ipc.invoke("report", { step: "heard", payload, echoed });
});
await ipc.invoke("ready");
await window.webkit.messageHandlers.probe.postMessage("before").catch(() => {});
)JS";

// A frame of the page's own scheme has the engine's message handler but not the page's bridge:
// what it posts is refused. Then the page tries to leave for another origin, which is refused too.
constexpr const char* kFramesIndex = R"(<!doctype html><html><head><title>frames</title>
<script type="module" src="/assets/frames.js"></script></head><body>frames</body></html>)";
constexpr const char* kFramesApp = R"JS(
const ipc = window.__MURVELLE_IPC__;
const said = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
const own = document.createElement("iframe");
own.src = "/frame.html";
document.body.appendChild(own);
const frame = await said;
await ipc.invoke("report", { step: "frame", frame });
location.href = "http://127.0.0.1:9/elsewhere";
setTimeout(() => ipc.invoke("report", { step: "stayed", title: document.title }), 1500);
)JS";
constexpr const char* kFrameIndex = R"(<!doctype html><html><head>
<script src="/assets/frame.js"></script></head><body>frame</body></html>)";
constexpr const char* kFrameApp = R"JS(
const bare = JSON.stringify({ id: 1, cmd: "echo", args: { from: "frame" } });
window.webkit.messageHandlers.murvelle.postMessage(bare).then(
  () => parent.postMessage({ has_bridge: !!window.__MURVELLE_IPC__, settled: "resolved" }, "*"),
  (e) => parent.postMessage({ has_bridge: !!window.__MURVELLE_IPC__, settled: e.message }, "*"));
)JS";

// Answers a granted key and an ungranted one: only the grant table keeps the second away.
class ProbePlugin final : public Plugin {
 public:
  std::string name() const override { return "app"; }
  bool handle_command(const std::string& command, const InvokeRequest& request,
                      const InvokeReply& reply) override {
    if (command != "version" && command != "exit") return false;
    reply(Json{{"hello", request.args}});
    return true;
  }
};

Result<Asset> serve(const std::string& path) {
  auto text = [](const char* s, const char* mime) {
    std::string body(s);
    return Asset{std::vector<uint8_t>(body.begin(), body.end()), mime};
  };
  if (path == "/" || path == "/index.html") return text(kIndex, "text/html");
  if (path == "/assets/app.js") return text(kApp, "text/javascript");
  if (path == "/idle.html") return text(kIdleIndex, "text/html");
  if (path == "/frames.html") return text(kFramesIndex, "text/html");
  if (path == "/assets/frames.js") return text(kFramesApp, "text/javascript");
  if (path == "/frame.html") return text(kFrameIndex, "text/html");
  if (path == "/assets/frame.js") return text(kFrameApp, "text/javascript");
  if (path == "/assets/idle.js") return text(kIdleApp, "text/javascript");
  if (path.rfind("/assets/a", 0) == 0) return text(path.c_str(), "text/plain");  // echoes the raw path
  return fail("asset not found: " + path);
}

GtkWindow* toplevel_titled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it; it = it->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), title) == 0) found = GTK_WINDOW(it->data);
  g_list_free(all);
  return found;
}

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    shell = make_gtk_shell({"com.example.shelltest", "Shell Test", {}, false});
    shell->set_asset_resolver(serve);
    // A guard against a scenario that never finishes; not a timing assertion.
    guard = g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
      static_cast<Shell*>(data)->exit(99);
      return G_SOURCE_REMOVE;
    }, shell.get());
  }

  void TearDown() override {
    join_threads();
    if (guard) g_source_remove(guard);
  }

  int run_shell() {
    const int code = shell->run();
    join_threads();
    return code;
  }
  void join_threads() {
    for (auto& t : threads) t.join();
    threads.clear();
  }

  Result<void> open_main(Shell& app, bool visible = true, std::string url_path = "/") {
    WindowOptions options;
    options.label = "main";
    options.title = "shell-test-main";
    options.width = 400;
    options.height = 300;
    options.min_width = 300;
    options.min_height = 200;
    options.visible = visible;
    options.url_path = std::move(url_path);
    auto created = app.create_window(options);
    if (!created) return fail(created.error());
    return {};
  }

  std::shared_ptr<Shell> shell;
  guint guard = 0;
  std::vector<std::thread> threads;
  std::map<std::string, Json> reports;
};

TEST_F(GtkShellTest, PageCommandsRepliesAndEventsRoundTrip) {
  shell->add_plugin(std::make_shared<ProbePlugin>());
  shell->set_invoke_handler([this](const InvokeRequest& r, InvokeReply reply) {
    if (r.command == "echo") return reply(r.args);
    if (r.command == "burst") {
      for (int n = 1; n <= 3; ++n) shell->emit("tick", n);
      return reply(Json("answered"));
    }
    if (r.command == "report") {
      reports[r.args.value("step", "")] = r.args;
      reply(Json(nullptr));
      if (r.args.value("step", "") == "event") shell->exit(0);
      return;
    }
    if (r.command == "trigger") {
      // Replied from another thread, event emitted from another thread.
      threads.emplace_back([this, reply, payload = r.args] {
        reply(Json("triggered"));
        shell->get_window("main")->emit("pong", payload);
      });
      return;
    }
    reply(fail("unknown command: " + r.command));
  });
  shell->set_setup_hook([this](Shell& app) { return open_main(app); });

  ASSERT_EQ(run_shell(), 0);
  ASSERT_TRUE(reports.count("calls"));
  const Json& calls = reports["calls"];
  EXPECT_EQ(calls["label"], "main");
  // Events sent before a command's answer reach the page before it.
  EXPECT_EQ(calls["order"], (Json{1, 2, 3, "answered"}));
  EXPECT_EQ(calls["echoed"], (Json{{"ok", true}, {"v", {{"text", "</script>\u2028\""}}}}));
  EXPECT_EQ(calls["unknown"], (Json{{"ok", false}, {"v", "unknown command: no_such_command"}}));
  EXPECT_EQ(calls["plugin"], (Json{{"ok", true}, {"v", {{"hello", {{"n", 2}}}}}}));
  EXPECT_EQ(calls["pluginUnknown"], (Json{{"ok", false}, {"v", "unknown command: plugin:app|name"}}));
  // The plugin would answer it, but no window holds that key.
  EXPECT_EQ(calls["ungranted"], (Json{{"ok", false}, {"v", "Command plugin:app|exit not allowed by ACL"}}));
  EXPECT_EQ(calls["missingStatus"], 404);
  EXPECT_EQ(calls["encoded"], "/assets/a%2Db%20c.txt");  // the resolver decodes, not the shell
  EXPECT_EQ(calls["pageType"], "text/html");
  EXPECT_EQ(calls["csp"], "script-src 'self'; frame-src 'self'; child-src 'self'; connect-src 'self'; "
                         "object-src 'self'; base-uri 'self'");
  ASSERT_TRUE(reports.count("event"));
  EXPECT_EQ(reports["event"]["payload"], (Json{{"tricky", "</script>\u2028'"}}));
  EXPECT_FALSE(reports.count("unlistened-handler-ran"));
}

// WebKit makes each message's value in a script context of its own, lets that context go after
// some idle seconds and makes a new one for the next message. A page that waits for events
// through such a pause must leave the program holding nothing of the old context: its answer
// made in the old context was read in the new one, across two heaps, and its release tore the
// old VM down inside the program's own call (the window's process died of either).
struct ContextWatch {
  int probes = 0;
  bool wrapper_gone = false;  // the first message's context object, once nothing holds it
  bool remade = false;        // the second message came in a context made anew
};

gboolean on_probe(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* watch = static_cast<ContextWatch*>(data);
  JSCContext* context = jsc_value_get_context(value);
  if (++watch->probes == 1) {
    JSCValue* mark = jsc_value_new_boolean(context, TRUE);
    jsc_context_set_value(context, "__probe_mark", mark);
    g_object_unref(mark);
    g_object_weak_ref(G_OBJECT(context),
                      [](gpointer d, GObject*) { static_cast<ContextWatch*>(d)->wrapper_gone = true; }, watch);
  } else {
    JSCValue* mark = jsc_context_get_value(context, "__probe_mark");
    watch->remade = jsc_value_is_undefined(mark);
    g_object_unref(mark);
  }
  webkit_script_message_reply_return_error_message(reply, "probe");
  return TRUE;
}

// Once the first message's context object is gone, waits past WebKit's idle release (10 s) with
// nothing posted, then sends the event the page waits for.
struct PauseThenPing {
  ContextWatch* watch;
  Shell* shell;
  int ticks = 0;
  bool held = false;  // the first context object outlived the first second of the wait
  bool sent = false;
  static gboolean tick(gpointer data) {
    auto* self = static_cast<PauseThenPing*>(data);
    if (self->watch->probes == 0) return G_SOURCE_CONTINUE;
    if (++self->ticks == 10) self->held = !self->watch->wrapper_gone;
    if (self->ticks < 120) return G_SOURCE_CONTINUE;
    self->sent = true;
    self->shell->emit("ping", Json("after the pause"));
    return G_SOURCE_REMOVE;
  }
};

TEST_F(GtkShellTest, AnOpenWaitForEventsKeepsNothingOfWebKitsScriptContextsThroughAPause) {
  ContextWatch watch;
  PauseThenPing pause{&watch, shell.get()};
  shell->set_invoke_handler([&](const InvokeRequest& r, InvokeReply reply) {
    if (r.command == "ready") return reply(Json(nullptr));
    if (r.command == "echo") return reply(r.args);
    if (r.command == "report") {
      reports[r.args.value("step", "")] = r.args;
      reply(Json(nullptr));
      return shell->exit(0);
    }
    reply(fail("unknown command: " + r.command));
  });
  guint poller = 0;
  shell->set_setup_hook([&](Shell& app) -> Result<void> {
    if (auto r = open_main(app, true, "/idle.html"); !r) return r;
    GtkWindow* win = toplevel_titled("shell-test-main");
    if (!win) return fail("no toplevel");
    WebKitUserContentManager* content =
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(win))));
    g_signal_connect(content, "script-message-with-reply-received::probe", G_CALLBACK(on_probe), &watch);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "probe", nullptr);
    poller = g_timeout_add(100, &PauseThenPing::tick, &pause);
    return {};
  });
  ASSERT_EQ(run_shell(), 0);
  if (!pause.sent && poller) g_source_remove(poller);
  EXPECT_FALSE(pause.held) << "the open wait kept the message's script context";
  EXPECT_TRUE(watch.wrapper_gone);
  EXPECT_TRUE(watch.remade) << "WebKit did not make its context anew during the pause";
  ASSERT_TRUE(reports.count("heard"));
  EXPECT_EQ(reports["heard"]["payload"], "after the pause");
  EXPECT_EQ(reports["heard"]["echoed"], (Json{{"payload", "after the pause"}}));
}

TEST_F(GtkShellTest, CloseRequestCanBePreventedAndOtherwiseDestroys) {
  int close_requests = 0;
  bool destroyed = false, hidden_after_first = false, still_listed = false;
  shell->set_window_event_handler([&](Window& w, const WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested && ++close_requests == 1) {
      e.prevent_default();
      (void)w.hide();
      shell->post([&] {
        auto main = shell->get_window("main");
        still_listed = main != nullptr;
        if (!main) return;
        hidden_after_first = !main->is_visible().value();
        (void)main->show();
        gtk_window_close(toplevel_titled("shell-test-main"));
      });
    }
    if (e.kind == WindowEventKind::Destroyed) {
      destroyed = true;
      shell->exit(0);
    }
  });
  shell->set_setup_hook([&](Shell& app) -> Result<void> {
    if (auto r = open_main(app); !r) return r;
    // The same path as the title bar's close button.
    app.post([] { gtk_window_close(toplevel_titled("shell-test-main")); });
    return {};
  });
  ASSERT_EQ(run_shell(), 0);
  EXPECT_EQ(close_requests, 2);
  EXPECT_TRUE(still_listed);
  EXPECT_TRUE(hidden_after_first);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(shell->get_window("main"), nullptr);
}

TEST_F(GtkShellTest, OtherFramesAndOriginsReachNoCommandAndReplaceNoPage) {
  std::vector<std::string> commands;
  shell->set_invoke_handler([&](const InvokeRequest& r, InvokeReply reply) {
    commands.push_back(r.command);
    if (r.command == "report") {
      reports[r.args.value("step", "")] = r.args;
      reply(Json(nullptr));
      if (r.args.value("step", "") == "stayed") shell->exit(0);
      return;
    }
    reply(Json(nullptr));
  });
  shell->set_setup_hook([&](Shell& app) { return open_main(app, true, "/frames.html"); });
  ASSERT_EQ(run_shell(), 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"report", "report"}));
  // The refusal comes as the shell's answer, which only the page's bridge unwraps.
  EXPECT_EQ(reports["frame"]["frame"],
            (Json{{"has_bridge", false},
                  {"settled", std::string(kBridgeAnswerMark) +
                                  R"(0j"command rejected: the message did not come from the page's own bridge")"}}));
  EXPECT_EQ(reports["stayed"]["title"], "frames");
}

// Closes the fatal-error box once it shows, keeping the text it showed.
gboolean close_fatal_box(gpointer data) {
  GtkWindow* box = toplevel_titled(kFatalErrorTitle);
  if (!box) return G_SOURCE_CONTINUE;
  GValue text = G_VALUE_INIT;
  g_value_init(&text, G_TYPE_STRING);
  g_object_get_property(G_OBJECT(box), "secondary-text", &text);
  *static_cast<std::string*>(data) = g_value_get_string(&text) ? g_value_get_string(&text) : "";
  g_value_unset(&text);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
  return G_SOURCE_REMOVE;
}

TEST_F(GtkShellTest, SetupHookErrorEndsTheRunWithTheFatalMessageOnStderrAndInAMessageBox) {
  shell->set_setup_hook([](Shell&) -> Result<void> { return fail("no main window"); });
  std::string shown;
  g_timeout_add(20, &close_fatal_box, &shown);
  testing::internal::CaptureStderr();
  const int code = shell->run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  const std::string message = "Failed to setup app: error encountered during setup hook: no main window";
  EXPECT_NE(err.find(message + "\n"), std::string::npos);
  EXPECT_EQ(shown, message);
}

TEST_F(GtkShellTest, SystemThemeSwitchesAreReportedButTheProgramsOwnChoiceIsNot) {
  std::vector<WindowTheme> reported;
  shell->set_window_event_handler([&](Window&, const WindowEvent& e) {
    if (e.kind == WindowEventKind::ThemeChanged) reported.push_back(e.theme);
  });
  gboolean dark_after_choice = TRUE, dark_after_follow = FALSE;
  shell->set_setup_hook([&](Shell& app) -> Result<void> {
    if (auto r = open_main(app); !r) return r;
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);  // the desktop switches
    if (auto r = app.get_window("main")->set_theme(WindowTheme::Light); !r) return r;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark_after_choice, nullptr);
    if (auto r = app.get_window("main")->set_theme(std::nullopt); !r) return r;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark_after_follow, nullptr);
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    app.exit(0);
    return {};
  });
  ASSERT_EQ(run_shell(), 0);
  EXPECT_FALSE(dark_after_choice);
  EXPECT_TRUE(dark_after_follow);  // back to what the desktop asked for
  EXPECT_EQ(reported, (std::vector<WindowTheme>{WindowTheme::Dark, WindowTheme::Light}));
}

// Every set of GTK's dark preference reloads the whole theme; following the system when the
// preference already says so sets nothing, and a choice of the program's own is set.
TEST_F(GtkShellTest, FollowingTheSystemItAlreadyShowsSetsNoTheme) {
  int sets = 0;
  GtkSettings* settings = nullptr;
  gulong watch = 0;
  shell->set_setup_hook([&](Shell& app) -> Result<void> {
    if (auto r = open_main(app); !r) return r;
    settings = gtk_settings_get_default();
    watch = g_signal_connect_swapped(settings, "notify::gtk-application-prefer-dark-theme",
                                     G_CALLBACK(+[](int* count) { ++*count; }), &sets);
    if (auto r = app.get_window("main")->set_theme(std::nullopt); !r) return r;
    if (sets != 0) return fail("following the system set the theme");
    if (auto r = app.get_window("main")->set_theme(WindowTheme::Light); !r) return r;
    if (sets != 1) return fail("the program's own choice was not set");
    app.exit(0);
    return {};
  });
  ASSERT_EQ(run_shell(), 0);
  g_signal_handler_disconnect(settings, watch);
}

// The buttons speak the words they are given and the whole dialog reads in the given
// direction, whatever GTK's own locale says.
TEST_F(GtkShellTest, DialogsUseTheGivenWordsAndDirection) {
  DialogTexts arabic{"نعم", "لا", "موافق", "إلغاء", "فتح", "حفظ", true};
  std::vector<std::string> seen;
  std::vector<bool> answers;
  auto dialogs = make_gtk_dialogs();
  auto button = [](const char* title, int response) -> std::string {
    GtkWindow* dialog = toplevel_titled(title);
    GtkWidget* b = dialog ? gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response) : nullptr;
    if (!b) return "none";
    const bool rtl = gtk_widget_get_direction(GTK_WIDGET(dialog)) == GTK_TEXT_DIR_RTL &&
                     gtk_widget_get_direction(b) == GTK_TEXT_DIR_RTL;
    return std::string(gtk_button_get_label(GTK_BUTTON(b))) + (rtl ? " rtl" : " ltr");
  };
  shell->set_setup_hook([&](Shell& app) -> Result<void> {
    MessageDialog ask{"", "ask-test", "Delete?", MessageLevel::Warning, MessageButtons::YesNo, arabic};
    dialogs->show_message(ask, [&](bool yes) { answers.push_back(yes); });
    seen.push_back(button("ask-test", GTK_RESPONSE_YES));
    seen.push_back(button("ask-test", GTK_RESPONSE_NO));
    gtk_dialog_response(GTK_DIALOG(toplevel_titled("ask-test")), GTK_RESPONSE_YES);
    MessageDialog confirm{"", "confirm-test", "Sure?", MessageLevel::Info, MessageButtons::OkCancel, {}};
    dialogs->show_message(confirm, [&](bool yes) { answers.push_back(yes); });
    seen.push_back(button("confirm-test", GTK_RESPONSE_OK));
    seen.push_back(button("confirm-test", GTK_RESPONSE_CANCEL));
    gtk_dialog_response(GTK_DIALOG(toplevel_titled("confirm-test")), GTK_RESPONSE_CANCEL);
    FileDialog save;
    save.title = "save-test";
    save.save = true;
    save.texts = arabic;
    dialogs->show_file(save, [&](auto paths) { answers.push_back(paths.has_value()); });
    seen.push_back(button("save-test", GTK_RESPONSE_ACCEPT));
    seen.push_back(button("save-test", GTK_RESPONSE_CANCEL));
    gtk_dialog_response(GTK_DIALOG(toplevel_titled("save-test")), GTK_RESPONSE_CANCEL);
    app.exit(0);
    return {};
  });
  ASSERT_EQ(run_shell(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"_نعم rtl", "_لا rtl", "_OK ltr", "_Cancel ltr", "_حفظ rtl",
                                            "_إلغاء rtl"}));
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
}

// A page's tooltip under a still pointer would stay over a dialog: the view holds its tooltips
// while any dialog over its window is up, and answers again once the last one goes.
TEST_F(GtkShellTest, DialogsOverAWindowHoldItsViewsTooltipsUntilTheLastGoes) {
  auto dialogs = make_gtk_dialogs();
  std::vector<int> shown;  // the view's has-tooltip after each step
  shell->set_setup_hook([&](Shell& app) -> Result<void> {
    if (auto r = open_main(app); !r) return r;
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(toplevel_titled("shell-test-main")));
    if (!view) return fail("no view in the main window");
    gtk_widget_set_has_tooltip(view, TRUE);  // as the view sets it for a title under the pointer
    auto step = [&shown, view] { shown.push_back(gtk_widget_get_has_tooltip(view) ? 1 : 0); };
    dialogs->show_message({"main", "first-question", "?", MessageLevel::Warning, MessageButtons::YesNo, {}}, [](bool) {});
    step();
    FileDialog open;
    open.parent = "main";
    open.title = "second-question";
    dialogs->show_file(open, [](auto) {});
    step();
    gtk_dialog_response(GTK_DIALOG(toplevel_titled("first-question")), GTK_RESPONSE_NO);
    step();
    gtk_dialog_response(GTK_DIALOG(toplevel_titled("second-question")), GTK_RESPONSE_CANCEL);
    step();
    app.exit(0);
    return {};
  });
  ASSERT_EQ(run_shell(), 0);
  EXPECT_EQ(shown, (std::vector<int>{0, 0, 0, 1}));
}

TEST_F(GtkShellTest, WindowOperationsWorkFromOtherThreads) {
  Result<bool> visible_after_show = fail("not run");
  Result<PhysicalSize> size = fail("not run");
  shell->set_setup_hook([&](Shell& app) -> Result<void> {
    if (auto r = open_main(app, /*visible=*/false); !r) return r;
    threads.emplace_back([&] {
      auto w = shell->get_window("main");
      (void)w->show();
      visible_after_show = w->is_visible();
      size = w->inner_size();
      WindowOptions duplicate;
      duplicate.label = "main";
      auto again = shell->create_window(duplicate);
      if (!again && again.error() == "a window with the label `main` already exists") shell->exit(0);
      else shell->exit(3);
    });
    return {};
  });
  ASSERT_EQ(run_shell(), 0);
  EXPECT_TRUE(visible_after_show.value());
  ASSERT_TRUE(size.has_value());
  EXPECT_GE(size->width, 300u);
  EXPECT_GE(size->height, 200u);
}

}  // namespace
}  // namespace murvelle::platform
