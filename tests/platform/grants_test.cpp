// The grant gate of the command router and the fs and opener scopes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/command_router.hpp"
#include "platform/event_plugin.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/grants.hpp"

namespace murvelle::platform {
namespace {

// Answers every command it gets with its own name, so a test sees what reached it.
class EchoPlugin final : public Plugin {
 public:
  explicit EchoPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // The answer is "name|command" with the command as the plugin received it, so a renaming on the
  // way shows up: "plugin:crash-report|breadcrumb" comes back as "crash-reporter|add_breadcrumb".
  // Returning true for whatever arrives means a refusal seen in a test cannot come from this
  // plugin.
  bool handle_command(const std::string& command, const InvokeRequest&, const InvokeReply& reply) override {
    reply(Json(name_ + "|" + command));
    return true;
  }

 private:
  std::string name_;
};

// Sends one command with empty arguments and returns its answer. The callback writes to the local
// got by reference, so the reply has to run before dispatch returns; this helper does not wait for
// one that comes later. If nothing replies in that time, the "no reply" error is what the caller
// sees.
Result<Json> call(const CommandRouter& router, const std::string& window, const std::string& command) {
  Result<Json> got = fail("no reply");
  router.dispatch(InvokeRequest{window, command, Json::object()}, [&](Result<Json> r) { got = std::move(r); });
  return got;
}

// Builds a router on which the grant gate is the only thing that can refuse. Plugins whose
// commands are expected to be refused, such as log and os, are registered too, so a refusal in the
// table below is not just a missing plugin.
CommandRouter gated_router() {
  CommandRouter router;
  for (const char* name : {"autostart", "fs", "opener", "global-shortcut", "clipboard-manager", "log", "os",
                           "crash-reporter", "event"})
    router.add_plugin(std::make_shared<EchoPlugin>(name));
  // The "own:" prefix tells a command that reached the program's own handler from one answered by
  // a plugin, whose answer has a "|" after the plugin's name.
  router.set_invoke_handler([](const InvokeRequest& r, InvokeReply reply) { reply(Json("own:" + r.command)); });
  router.enforce_grants(true);
  return router;
}

// Runs window and command pairs through one router. The same command can differ by window:
// autostart|enable passes for "main" and is refused for "recording_overlay". A refusal quotes the
// command as the page wrote it, and a malformed one without a "|", "plugin:nothing", gets the same
// text.
TEST(GrantGate, PluginAndOwnCommandsByWindow) {
  const auto router = gated_router();
  struct Case {
    const char* window;
    const char* command;
    const char* reply;  // a success value, or the refusal text when `refused`
    bool refused;
  } cases[] = {
      {"main", "plugin:autostart|enable", "autostart|enable", false},
      {"recording_overlay", "plugin:autostart|enable", "Command plugin:autostart|enable not allowed by ACL", true},
      {"recording_overlay", "plugin:event|listen", "event|listen", false},
      {"main", "plugin:fs|read_file", "fs|read_file", false},
      {"main", "plugin:fs|write_file", "Command plugin:fs|write_file not allowed by ACL", true},
      {"main", "plugin:fs|mkdir", "Command plugin:fs|mkdir not allowed by ACL", true},
      {"main", "plugin:opener|open_url", "opener|open_url", false},
      {"main", "plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL", true},
      {"main", "plugin:global-shortcut|register_all", "Command plugin:global-shortcut|register_all not allowed by ACL", true},
      {"main", "plugin:clipboard-manager|read_text", "Command plugin:clipboard-manager|read_text not allowed by ACL", true},
      {"main", "plugin:log|log", "Command plugin:log|log not allowed by ACL", true},
      {"recording_overlay", "plugin:os|locale", "Command plugin:os|locale not allowed by ACL", true},
      {"settings", "plugin:event|listen", "Command plugin:event|listen not allowed by ACL", true},
      {"main", "plugin:nothing", "Command plugin:nothing not allowed by ACL", true},
      // The pages' name for the crash bridge reaches the registered plugin.
      {"main", "plugin:crash-report|envelope", "crash-reporter|envelope", false},
      {"recording_overlay", "plugin:crash-report|breadcrumb", "crash-reporter|add_breadcrumb", false},
      {"main", "change_paste_method_setting", "own:change_paste_method_setting", false},
      {"recording_overlay", "get_app_settings", "own:get_app_settings", false},
      {"recording_overlay", "cancel_operation", "own:cancel_operation", false},
      {"recording_overlay", "change_paste_method_setting", "Command change_paste_method_setting not allowed by ACL", true},
  };
  for (const auto& c : cases) {
    auto got = call(router, c.window, c.command);
    if (c.refused) {
      // ASSERT leaves the test here if the command got through, so error() below is not read from
      // a success.
      ASSERT_FALSE(got) << c.window << " " << c.command;
      EXPECT_EQ(got.error(), c.reply);
    } else {
      ASSERT_TRUE(got) << c.window << " " << c.command << ": " << got.error();
      EXPECT_EQ(*got, Json(c.reply));
    }
  }
}

// A page's emit reaches every window and the back-end listeners; emit_to one window only.
TEST(EventPlugin, PageEmitsReachWindowsAndListeners) {
  // Declared before the router, so it is destroyed after the router and the plugin that was built
  // on it.
  auto shell = FakeShell::create();
  for (const char* label : {"main", "recording_overlay"}) {
    WindowOptions o;
    o.label = label;
    ASSERT_TRUE(shell->create_window(o));
  }
  std::vector<Json> heard;
  shell->listen("show-overlay", [&](const Json& payload) { heard.push_back(payload); });
  CommandRouter router;
  router.add_plugin(std::make_shared<EventPlugin>(*shell));
  router.enforce_grants(true);
  // Like call() above, but with arguments, since the event commands read event, target and payload
  // from them. It also relies on the reply arriving before dispatch returns.
  auto send = [&](const std::string& window, const std::string& command, Json args) {
    Result<Json> got = fail("no reply");
    router.dispatch(InvokeRequest{window, command, std::move(args)}, [&](Result<Json> r) { got = std::move(r); });
    return got;
  };
  struct Case {
    const char* window;
    const char* command;
    Json args;
    const char* error;  // nullptr: answered with null
    const char* delivered;  // "*" to every window, a label, or nullptr
  };
  // The rows cover delivery, a target label with no window, which is still answered with null, bad
  // arguments, and a window without the grant. The target may be an object with a label or a plain
  // string.
  const Case cases[] = {
      {"main", "plugin:event|emit", {{"event", "show-overlay"}, {"payload", "recording"}}, nullptr, "*"},
      {"main", "plugin:event|emit_to", {{"event", "show-overlay"}, {"target", {{"kind", "WebviewWindow"}, {"label", "recording_overlay"}}}, {"payload", "streaming"}}, nullptr, "recording_overlay"},
      {"recording_overlay", "plugin:event|emit_to", {{"event", "paste-error"}, {"target", "main"}}, nullptr, "main"},
      {"main", "plugin:event|emit_to", {{"event", "paste-error"}, {"target", "nowhere"}}, nullptr, nullptr},
      {"main", "plugin:event|emit", {{"event", "bad name"}}, "invalid event name: bad name", nullptr},
      {"main", "plugin:event|emit", {{"payload", 1}}, "invalid args `event` for command `emit`: missing or not a string", nullptr},
      {"main", "plugin:event|emit_to", {{"event", "x"}}, "invalid args `target` for command `emit_to`: a window label is required", nullptr},
      {"settings", "plugin:event|emit", {{"event", "x"}}, "Command plugin:event|emit not allowed by ACL", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The shell's record of emits grows across the rows, so each row compares against the count
    // just before its own call.
    const size_t before = shell->emitted().size();
    auto got = send(c.window, c.command, c.args);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(got->is_null());
    }
    const auto emitted = shell->emitted();
    // Covers the failing rows as well as the unknown target "nowhere": in both, the record must
    // not have grown.
    if (!c.delivered) {
      EXPECT_EQ(emitted.size(), before);
      continue;
    }
    // An emit to every window is one record without a target, not one record per window, so the
    // count rises by exactly one in either case.
    ASSERT_EQ(emitted.size(), before + 1);
    const auto& e = emitted.back();
    EXPECT_EQ(e.event, c.args["event"].get<std::string>());
    // A row without a payload, such as the one sent to "main", must be delivered with null.
    EXPECT_EQ(e.payload, c.args.value("payload", Json()));
    EXPECT_EQ(e.target, std::string(c.delivered) == "*" ? std::nullopt : std::optional<std::string>(c.delivered));
  }
  // Two rows send "show-overlay", but the back-end listener hears only "recording" from emit. The
  // "streaming" payload went through emit_to to one window and must not show up here.
  EXPECT_EQ(heard, (std::vector<Json>{"recording"}));
}

// A page's bridge says which events it listens to; the shell asks before running a script.
TEST(EventPlugin, PagesSayWhichEventsTheyListenTo) {
  auto shell = FakeShell::create();
  // Shared between the plugin and the test, so the test can ask directly what the plugin noted for
  // each window.
  auto pages = std::make_shared<PageListeners>();
  CommandRouter router;
  router.add_plugin(std::make_shared<EventPlugin>(*shell, pages));
  router.enforce_grants(true);
  auto send = [&](const std::string& window, const std::string& command, Json args) {
    Result<Json> got = fail("no reply");
    router.dispatch(InvokeRequest{window, command, std::move(args)}, [&](Result<Json> r) { got = std::move(r); });
    return got;
  };
  // Both windows send this same value, so only the sending window can tell their registrations
  // apart.
  const Json mic = {{"event", "mic-level"}, {"target", {{"kind", "Any"}}}};
  auto first = send("main", "plugin:event|listen", mic);
  auto second = send("recording_overlay", "plugin:event|listen", mic);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is_number_unsigned());
  // The ids must differ even for the same event, because unlisten names a registration by its id.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(pages->listens("main", "mic-level"));
  EXPECT_FALSE(pages->listens("main", "log://log"));
  // The id from the listen answer goes back as eventId. Only main's registration may go; the
  // overlay's is checked two lines below.
  EXPECT_EQ(send("main", "plugin:event|unlisten", {{"event", "mic-level"}, {"eventId", *first}}).value(), Json());
  EXPECT_FALSE(pages->listens("main", "mic-level"));
  EXPECT_TRUE(pages->listens("recording_overlay", "mic-level"));
  pages->forget("recording_overlay");  // its page loaded anew
  EXPECT_FALSE(pages->listens("recording_overlay", "mic-level"));
  EXPECT_EQ(send("main", "plugin:event|listen", {{"event", "bad name"}}).error(), "invalid event name: bad name");
  EXPECT_EQ(send("settings", "plugin:event|listen", mic).error(), "Command plugin:event|listen not allowed by ACL");
  // The gate refused the call before the plugin saw it, so nothing may be noted for this window.
  EXPECT_FALSE(pages->listens("settings", "mic-level"));
}

// Each key is one grant: listed once in the table, and a granted call runs its plugin once.
TEST(GrantGate, AKeyActsOnce) {
  // Keys have the form "plugin|command". The insert reports false for a key already present, which
  // fails the test and prints the repeated key.
  std::set<std::string> keys;
  for (const auto& g : grants_detail::table())
    for (const auto command : g.commands)
      EXPECT_TRUE(keys.insert(std::string(g.plugin) + "|" + std::string(command)).second) << g.plugin << "|" << command;
  // Ties the count for the main window to the number of distinct keys in the table.
  EXPECT_EQ(keys.size(), granted_key_count(kMainWindow));

  // Takes the name "event" because "event|listen" is a key the main window holds, so the call
  // passes the gate and reaches this counter.
  class Counting final : public Plugin {
   public:
    std::string name() const override { return "event"; }
    bool handle_command(const std::string&, const InvokeRequest&, const InvokeReply& reply) override {
      ++runs;
      reply(Json());
      return true;
    }
    int runs = 0;
  };
  auto counting = std::make_shared<Counting>();
  CommandRouter router;
  router.add_plugin(counting);
  router.enforce_grants(true);
  // Counted apart from runs: one run that answered twice, or two runs with one answer, would each
  // fail one of the checks.
  int replies = 0;
  router.dispatch(InvokeRequest{"main", "plugin:event|listen", Json::object()}, [&](Result<Json>) { ++replies; });
  EXPECT_EQ(counting->runs, 1);
  EXPECT_EQ(replies, 1);
}

// The counts are exact, so adding or removing a key in the table means changing them here too. The
// overlay has three keys fewer, 154 against 151, and a window label without grants counts zero
// rather than failing.
TEST(GrantGate, TheMainWindowHoldsEveryKeyAndTheOverlayAllButAutostart) {
  EXPECT_EQ(granted_key_count(kMainWindow), 154u);
  EXPECT_EQ(granted_key_count(kOverlayWindow), 151u);
  EXPECT_EQ(granted_key_count("other"), 0u);
}

TEST(Scopes, OpenerTakesWebLinksMailAndPhoneOnly) {
  for (const char* url : {"https://murvelle.app/notes", "HTTPS://example.org", "http://example.org/notes",
                          "mailto:help@murvelle.app", "tel:+4912345"})
    EXPECT_TRUE(opener_url_in_scope(url)) << url;
  for (const char* url : {"ftp://example.org/f", "file:///etc/passwd", "javascript:alert(1)", "telnet://h", "",
                          "https", "http:/x"})
    EXPECT_FALSE(opener_url_in_scope(url)) << url;
}

TEST(Scopes, FsReachesRecordingsAndResourcesAfterResolvingLinks) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / "murvelle-grants";
  // Clears what an interrupted earlier run may have left; create_symlink throws if the link
  // already exists.
  fs::remove_all(root);
  const fs::path data = root / "data", resources = root / "res";
  fs::create_directories(data / "recordings" / "sub");
  fs::create_directories(resources / "sounds");
  fs::create_directories(root / "documents");
  std::ofstream(data / "settings_store.json") << "{}";
  std::ofstream(data / "secrets.key") << "k";
  // The link's own path lies inside recordings and looks like a sound file, but its target lies
  // outside, so a check on the written path alone would let it in.
  fs::create_symlink(data / "secrets.key", data / "recordings" / "key-link.wav");
  // Several of these paths, such as a.wav and history.db, are not created, so the check must also
  // decide for files that do not exist. The recordings folder itself is out of scope while its
  // contents are in, whereas the resources folder itself is in. A relative path is out even when
  // it starts with "recordings".
  struct Case {
    fs::path path;
    bool in;
  } cases[] = {
      {data / "recordings" / "a.wav", true},
      {data / "recordings" / "sub" / "b.wav", true},
      {resources / "sounds" / "pop_start.wav", true},
      {resources, true},
      {data / "recordings", false},
      {data / "settings_store.json", false},
      {data / "history.db", false},
      {data / "secrets.key", false},
      {data / "recordings" / ".." / "secrets.key", false},
      {data / "recordings" / "key-link.wav", false},
      {root / "documents" / "notes.txt", false},
      {"recordings/a.wav", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch and still reaches the
  // removal of the folder below.
  for (const auto& c : cases) EXPECT_EQ(fs_path_in_scope(c.path, data, resources), c.in) << c.path;
  fs::remove_all(root);
}

}  // namespace
}  // namespace murvelle::platform
