// The update check against a loopback HTTPS service trusted through a test authority, and
// the updater and process plugins behind the pages' grant gate.
#include <gtest/gtest.h>

#include <future>

#include "app/page_plugins.hpp"
#include "app/updater.hpp"
#include "platform/command_router.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/task_runtime.hpp"
#include "settings/settings_store.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace murvelle::updater {
namespace {

using platform::Json;
using testing::Reply;

// The test server files replies under this path alone, while requests come in with the query
// attached, so kQuery stays a separate constant.
constexpr const char* kPath = "/api/updates/latest.json";
constexpr const char* kQuery = "?key=8B7079A9E24C9690";

// Only for texts that parse: the result is unwrapped without a check.
app_context::SemVer version(const char* text) { return app_context::parse_semver(text).value(); }

TEST(UpdaterVersions, OrderFollowsSemanticVersionPrecedence) {
  // Each is older than the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.1.1", "1.2.0", "2.0.0", "10.0.0"};
  // Neighbours are compared both ways, so a compare that ignores argument order fails too. The 14
  // entries give 13 pairs; beta.2 before beta.11 holds only if numeric parts are compared as
  // numbers, since as text "11" sorts before "2".
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare(version(ordered[i]), version(ordered[i + 1])), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(version(ordered[i + 1]), version(ordered[i])), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata after the plus sign takes no part in precedence, so the two rank as equal.
  EXPECT_EQ(compare(version("1.1.1+build.7"), version("1.1.1")), 0);
}

class UpdateCheck : public ::testing::Test {
 protected:
  // An empty endpoint stands for the fixture's own HTTPS server. The test authority is passed as
  // the CA file, without which the server's certificate would not verify.
  UpdaterOptions options(std::string endpoint = {}) const {
    UpdaterOptions o;
    o.endpoints = {endpoint.empty() ? server_.url(std::string(kPath) + kQuery) : endpoint};
    o.current_version = "1.1.1";
    o.ca_file = certs_.ca_cert.string();
    o.total_timeout = std::chrono::milliseconds(5000);
    return o;
  }
  // A later call takes the place of the earlier reply, which lets one test walk through several
  // answers on one server.
  void serve(Reply reply) { server_.reply(kPath, std::move(reply)); }
  static Reply manifest(const Json& body) { return Reply::with(200, body.dump(), {{"Content-Type", "application/json"}}); }

  // Declaration order matters for these three: the certificates are written into the folder, and
  // the server starts with the leaf pair made from them. Destruction runs the other way, so the
  // server goes first.
  testing::TempDir dir_{"updater"};
  testing::TestCertificates certs_ = testing::make_test_certificates(dir_.path());
  testing::HttpTestServer server_{testing::TlsIdentity{certs_.leaf_pem, certs_.leaf_key_pem}};
};

TEST_F(UpdateCheck, ANewerVersionIsOfferedWithItsNotesDateAndManifest) {
  const Json body = {{"version", "1.2.0"}, {"notes", "Faster start"}, {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"signature", "c2ln"}, {"url", "https://example.org/m.AppImage"}}}}}};
  serve(manifest(body));
  auto found = check_for_update(options());
  ASSERT_TRUE(found) << found.error();
  // The result has two layers: the outer one holds an error when the check failed, the inner one
  // is empty when the check worked but found nothing newer.
  ASSERT_TRUE(found->has_value());
  const Update& update = **found;
  EXPECT_EQ(update.current_version, "1.1.1");
  EXPECT_EQ(update.version, "1.2.0");
  EXPECT_EQ(update.body, "Faster start");
  EXPECT_EQ(update.date, "2026-12-01T10:00:00Z");
  // The whole manifest is kept, including `platforms`, which has no field of its own among those
  // checked above.
  EXPECT_EQ(update.raw, body);
  // The configured URL is asked as it is: its key parameter unchanged.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, std::string(kPath) + kQuery);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
}

TEST_F(UpdateCheck, NoUpdateUnlessTheServiceOffersAHigherVersion) {
  struct Case {
    Reply reply;
    const char* why;
  };
  // The running version is 1.1.1. A leading v is ignored when comparing, a null `notes` counts as
  // absent, and 1.1.1-rc.1 ranks below 1.1.1. The 204 has no body, so it must be handled before
  // any JSON is parsed.
  const Case cases[] = {
      {manifest({{"version", "1.1.1"}}), "the same version"},
      {manifest({{"version", "v1.1.1"}, {"notes", nullptr}}), "the same version written with a v"},
      {manifest({{"version", "1.0.9"}}), "an older version"},
      {manifest({{"version", "1.1.1-rc.1"}}), "a pre-release of the running version"},
      {Reply::with(204, ""), "204 No Content"},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    auto found = check_for_update(options());
    ASSERT_TRUE(found) << c.why << ": " << found.error();
    EXPECT_FALSE(found->has_value()) << c.why;
  }
  // The counter-check: a v-prefixed version that is higher is offered, and it is reported as
  // written, with its v.
  serve(manifest({{"version", "v1.1.2"}}));
  auto found = check_for_update(options());
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->version, "v1.1.2");
}

TEST_F(UpdateCheck, BadManifestsAndFailingServicesAreErrors) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // Fields are checked even when the version is newer: 1.2.0 with a numeric `notes` is an error,
  // not an offer with the notes left out. For a failing status the message carries the code and
  // its reason phrase, not the body, so "oops" does not appear.
  const Case cases[] = {
      {Reply::with(200, "{\"version\": \"1.2.0\""), "the update manifest is not valid JSON"},
      {Reply::with(200, "[\"1.2.0\"]"), "the update manifest is not a JSON object"},
      {manifest({{"notes", "no version"}}), "the update manifest has no text `version`"},
      {manifest({{"version", 2}}), "the update manifest has no text `version`"},
      {manifest({{"version", "1.2"}}), "the update manifest's version \"1.2\" is not a semantic version"},
      {manifest({{"version", "1.2.0"}, {"notes", 5}}), "the update manifest's `notes` is not a text"},
      {manifest({{"version", "1.2.0"}, {"pub_date", false}}), "the update manifest's `pub_date` is not a text"},
      {Reply::with(500, "oops"), "the update service answered 500 Internal Server Error"},
      {Reply::with(404, ""), "the update service answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    auto found = check_for_update(options());
    ASSERT_FALSE(found) << c.error;
    EXPECT_EQ(found.error(), c.error);
  }
}

TEST_F(UpdateCheck, UnreachableSlowAndUntrustedServicesAreErrors) {
  // Nothing listens on the port, so the connection itself fails. Only the start of the message is
  // compared, because the rest comes from the transport and can vary.
  auto unreachable = check_for_update(options("https://127.0.0.1:" + std::to_string(testing::closed_port()) + kPath));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().rfind("the update service could not be reached: ", 0), 0u) << unreachable.error();

  serve(Reply::hanging());
  auto slow_options = options();
  // Shortened from the fixture's 5 seconds so that the hanging reply ends the check quickly.
  slow_options.total_timeout = std::chrono::milliseconds(300);
  auto slow = check_for_update(slow_options);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

  // A valid, newer manifest is served, so the certificate is the only thing left that can make
  // this check fail.
  serve(manifest({{"version", "1.2.0"}}));
  auto untrusted_options = options();
  untrusted_options.ca_file = certs_.rogue_cert.string();
  auto untrusted = check_for_update(untrusted_options);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().rfind("the update service could not be reached: ", 0), 0u) << untrusted.error();
}

TEST_F(UpdateCheck, OnlyHttpsEndpointsAreAskedAndTheNextEndpointStandsIn) {
  testing::HttpTestServer plain;
  // This server would offer an update if asked, so a refusal can only come from the scheme.
  plain.reply(kPath, manifest({{"version", "1.2.0"}}));
  auto refused = check_for_update(options(plain.url(std::string(kPath) + kQuery)));
  ASSERT_FALSE(refused);
  // The message names the endpoint without its query, so the key parameter stays out of the error
  // text.
  EXPECT_EQ(refused.error(), "the update endpoint must use https: " + plain.url(kPath));
  EXPECT_TRUE(plain.requests().empty());

  serve(manifest({{"version", "1.2.0"}}));
  auto both = options();
  // The refused endpoint goes first: its failure must not end the check while another endpoint is
  // left to ask.
  both.endpoints.insert(both.endpoints.begin(), plain.url(kPath));
  auto found = check_for_update(both);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.2.0");
}

TEST(UpdaterEnvironment, TheEndpointAndTrustedRootsCanBeReplaced) {
  const app_context::UpdaterSettings settings{{"https://updates.example/api/updates/latest.json?key=1"}, "pk"};
  ::unsetenv(kEndpointEnv);
  ::unsetenv("SSL_CERT_FILE");
  // Both variables are cleared first, so values from the surrounding environment cannot leak into
  // this half.
  auto configured = options_from_environment(settings, "1.1.1");
  EXPECT_EQ(configured.endpoints, settings.endpoints);
  EXPECT_EQ(configured.current_version, "1.1.1");
  EXPECT_FALSE(configured.ca_file);
  ::setenv(kEndpointEnv, "https://127.0.0.1:9/api/updates/latest.json?key=2", 1);
  ::setenv("SSL_CERT_FILE", "/tmp/ca.pem", 1);
  auto replaced = options_from_environment(settings, "1.1.1");
  ::unsetenv(kEndpointEnv);
  ::unsetenv("SSL_CERT_FILE");
  // The variable replaces the configured list as a whole; it is not added to it.
  EXPECT_EQ(replaced.endpoints, std::vector<std::string>{"https://127.0.0.1:9/api/updates/latest.json?key=2"});
  EXPECT_EQ(replaced.ca_file, "/tmp/ca.pem");
}

// The base fixture is built first, so its server and certificates exist when SetUp calls
// options(), and they outlive the shell, runtime and router declared here.
class UpdaterPlugins : public UpdateCheck {
 protected:
  void SetUp() override {
    // The runtime must be in the shell's state before a check is dispatched, and the plugins must
    // be added before setup_plugins runs.
    shell_->manage(runtime_);
    router_.add_plugin(page_plugins::make_resources_plugin());
    router_.add_plugin(page_plugins::make_process_plugin());
    router_.add_plugin(make_updater_plugin(options()));
    router_.enforce_grants(true);
    ASSERT_EQ(router_.setup_plugins(*shell_), 0);
  }
  // Stops the runtime while the server and shell still exist, so no check is left running against
  // destroyed members.
  void TearDown() override { runtime_->shutdown(); }
  // The check answers from the task runtime.
  Result<Json> invoke(const std::string& window, const std::string& command, Json args = Json::object()) {
    // Shared with the callback, which may run on another thread and after this function has given
    // up waiting; the promise then still exists to take the late answer.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    router_.dispatch({window, command, std::move(args)}, [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    // Well above the check's own 5 second limit, so a slow service shows up as the check's error
    // and not as "no answer".
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("no answer");
    return answer.get();
  }

  std::shared_ptr<platform::FakeShell> shell_ = platform::FakeShell::create(dir_.path());
  std::shared_ptr<platform::TaskRuntime> runtime_ = std::make_shared<platform::TaskRuntime>();
  platform::CommandRouter router_;
};

TEST_F(UpdaterPlugins, CheckAnswersTheHandleThePageKeepsOrNull) {
  const Json body = {{"version", "1.2.0"}, {"notes", "Faster start"}, {"pub_date", "2026-12-01T10:00:00Z"}};
  serve(manifest(body));
  auto found = invoke("main", "plugin:updater|check");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->is_object()) << found->dump();
  // The handle's number is not predictable, so it is copied from the answer; the comparison still
  // catches missing or extra keys. Reading an absent `rid` would insert null and match itself,
  // which is why its type is checked separately below.
  const Json expected = {{"rid", (*found)["rid"]}, {"available", true}, {"currentVersion", "1.1.1"}, {"version", "1.2.0"},
                         {"date", "2026-12-01T10:00:00Z"}, {"body", "Faster start"}, {"rawJson", body}};
  EXPECT_EQ(*found, expected);
  EXPECT_TRUE((*found)["rid"].is_number_unsigned());

  // The page closes a superseded handle; a second close finds nothing.
  const Json rid = {{"rid", (*found)["rid"]}};
  EXPECT_TRUE(invoke("main", "plugin:resources|close", rid));
  EXPECT_EQ(invoke("main", "plugin:resources|close", rid).error(),
            "resource id " + (*found)["rid"].dump() + " is invalid");

  serve(manifest({{"version", "1.1.1"}}));
  // A null answer means there is no update; a failing service, as below, rejects the call instead.
  EXPECT_EQ(invoke("main", "plugin:updater|check").value(), Json());
  serve(Reply::with(503, ""));
  EXPECT_EQ(invoke("main", "plugin:updater|check").error(), "the update service answered 503 Service Unavailable");
}

TEST_F(UpdaterPlugins, WithChecksTurnedOffNoPageReachesTheService) {
  serve(manifest({{"version", "1.2.0"}}));
  ASSERT_TRUE(settings::update_settings(*shell_, [](settings::AppSettings& s) { s.update_checks_enabled = false; }));
  // Turned off, the check answers null, the same as when nothing newer exists, so a page gets no
  // error to handle.
  for (const char* window : {"recording_overlay", "main"}) {
    auto answer = invoke(window, "plugin:updater|check");
    ASSERT_TRUE(answer) << window << ": " << answer.error();
    EXPECT_EQ(*answer, Json()) << window;
  }
  EXPECT_TRUE(server_.requests().empty());
  ASSERT_TRUE(settings::update_settings(*shell_, [](settings::AppSettings& s) { s.update_checks_enabled = true; }));
  // The setting is read at each check, since the same plugin now asks the service. It also shows
  // that the overlay is allowed to check, so its earlier null came from the setting and not from
  // the grant gate.
  auto asked = invoke("recording_overlay", "plugin:updater|check");
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_TRUE(asked->is_object());
}

TEST_F(UpdaterPlugins, NothingIsDownloadedOrInstalled) {
  serve(manifest({{"version", "1.2.0"}}));
  auto found = invoke("main", "plugin:updater|check");
  ASSERT_TRUE(found && found->is_object());
  // Counted after the check, so any further request must come from the commands below. They are
  // given a live handle, which rules out a bad id as the reason for refusal.
  const size_t asked = server_.requests().size();
  for (const char* command : {"plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install"})
    EXPECT_EQ(invoke("main", command, {{"rid", (*found)["rid"]}, {"updateRid", (*found)["rid"]}}).error(),
              kNoInstallerError)
        << command;
  EXPECT_EQ(server_.requests().size(), asked);
  // An unknown command is turned away by the grant gate, with a different message from the three
  // above.
  EXPECT_EQ(invoke("main", "plugin:updater|nothing").error(), "Command plugin:updater|nothing not allowed by ACL");
}

TEST_F(UpdaterPlugins, RestartEndsTheLoopAndLeavesTheRequestForStartUp) {
  auto restart = shell_->try_state<page_plugins::RestartRequest>();
  ASSERT_TRUE(restart);
  // The code is given as text, not a number. The call must fail without ending the loop, hence the
  // missing exit code below.
  EXPECT_EQ(invoke("main", "plugin:process|exit", {{"code", "3"}}).error(),
            "invalid args `code` for command `exit`: expected a 32-bit integer");
  EXPECT_FALSE(shell_->exit_code());
  EXPECT_EQ(invoke("main", "plugin:process|restart").value(), Json());
  // A restart leaves with code 0 like an ordinary exit; only the request flag tells the two apart.
  EXPECT_EQ(shell_->exit_code(), 0);
  EXPECT_TRUE(restart->requested.load());
}

TEST_F(UpdaterPlugins, ExitEndsTheLoopWithThePagesCode) {
  EXPECT_EQ(invoke("main", "plugin:process|exit", {{"code", 3}}).value(), Json());
  EXPECT_EQ(shell_->exit_code(), 3);
  // The flag exists from set-up on, so a plain exit must leave it unset or the program would be
  // taken as asking to start again.
  EXPECT_FALSE(shell_->try_state<page_plugins::RestartRequest>()->requested.load());
}

}  // namespace
}  // namespace murvelle::updater
