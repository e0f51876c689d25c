/*
 * Runs the telemetry client against a LoopbackServer inside the test process and checks what
 * reaches the wire. A client started on the server's DSN queues what is captured, flush or close
 * sends it, and the test then takes the recorded requests from wait_for and splits them with
 * parse_envelope or items_of. The fixture gives every test a fresh server; the session test builds
 * its own servers and options, because it compares several kinds of start.
 */
#include <gtest/gtest.h>

#include "telemetry/loopback_server.hpp"
#include "telemetry/telemetry.hpp"

namespace murvelle::telemetry {
namespace {

using testing::items_of;
using testing::LoopbackServer;
using testing::parse_envelope;

Breadcrumb crumb(std::string message) {
  Breadcrumb b;
  b.message = std::move(message);
  return b;
}

class ClientTest : public ::testing::Test {
 protected:
  // Session tracking is off unless asked for, so the request counts in the tests hold just what
  // they captured and no session updates.
  ClientOptions options(bool tracking = false) {
    ClientOptions o;
    o.dsn = *parse_dsn(server.dsn());
    o.release = release_name();
    o.session_tracking = tracking;
    return o;
  }
  LoopbackServer server;
};

TEST_F(ClientTest, DisabledClientQueuesNothing) {
  ClientOptions disabled;
  // Asking for sessions without a DSN must not enable the client.
  disabled.session_tracking = true;
  auto client = start_client(disabled);
  EXPECT_FALSE(client->is_enabled());
  // A disabled client still becomes the current one, so code that goes through current() finds an
  // object to call.
  EXPECT_EQ(current(), client.get());
  client->add_breadcrumb(crumb("x"));
  // A disabled client hands back an empty id; an accepted event gets one of 32 characters, as the
  // next test checks.
  EXPECT_EQ(client->capture_error("boom"), "");
  EXPECT_EQ(client->capture_message(Level::Info, "hi"), "");
  // With nothing queued, flush succeeds instead of running into its limit.
  EXPECT_TRUE(client->flush(std::chrono::milliseconds(100)));
  client->close();
}

TEST_F(ClientTest, ErrorEventCarriesIdentityAndAuth) {
  auto client = start_client(options());
  client->set_tag("k", "v");
  std::string id = client->capture_error("disk full");
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
  // The server may record a request slightly after answering it, so a finished flush alone does
  // not mean the request is visible here yet.
  auto requests = server.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/42/envelope/");
  EXPECT_EQ(r.headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_key=pubkey, sentry_client=murvelle/1.1.1");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");

  auto env = parse_envelope(r.body);
  EXPECT_EQ(env.header["event_id"], id);
  EXPECT_EQ(env.header["dsn"], server.dsn());
  EXPECT_TRUE(env.header.contains("sent_at"));
  ASSERT_EQ(env.items.size(), 1u);
  EXPECT_EQ(env.items[0].header["type"], "event");
  // The parsed payload is dumped again without whitespace, so the sizes agree only if the client
  // sent compact JSON too.
  EXPECT_EQ(env.items[0].payload.dump().size(), env.items[0].payload_bytes);
  const auto& event = env.items[0].payload;
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["server_name"], "desktop");
  EXPECT_EQ(event["release"], "murvelle@1.1.1");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "disk full");
  EXPECT_EQ(event["tags"]["k"], "v");
  client->close();
}

TEST_F(ClientTest, BreadcrumbsKeepTheNewestHundred) {
  auto client = start_client(options());
  // Numbers 0 to 149 are added to a list that holds 100, so the oldest 50 fall out and "crumb 50"
  // becomes the first.
  for (int i = 0; i < 150; ++i) client->add_breadcrumb(crumb("crumb " + std::to_string(i)));
  client->capture_message(Level::Warning, "with crumbs");
  // No flush comes before this: close itself has to deliver the queued event within its limit.
  client->close(std::chrono::seconds(10));
  auto events = items_of(server.wait_for(1), "event");
  ASSERT_EQ(events.size(), 1u);
  const auto& crumbs = events[0].payload["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "crumb 50");
  EXPECT_EQ(crumbs.back()["message"], "crumb 149");
  EXPECT_EQ(events[0].payload["message"]["formatted"], "with crumbs");
  EXPECT_EQ(events[0].payload["level"], "warning");
}

TEST_F(ClientTest, SessionOnlyForAFullStartOutsideTheMonitor) {
  struct Case {
    bool full_start;
    bool monitor_key;
    size_t sessions;  // the opening update and the closing one
  };
  for (const Case c : {Case{true, false, 2}, Case{true, true, 0}, Case{false, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.full_start << c.monitor_key);
    // A server per case keeps the requests of one case out of the counts of the next.
    LoopbackServer own;
    // Replaces the process environment, so the result does not depend on the variables of the
    // machine that runs the test.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      if (c.monitor_key && std::string(name) == "_CRASH_REPORTER_SERVER") return "";
      return std::nullopt;
    };
    auto client = start_client(resolve_options(c.full_start, own.dsn(), env, nullptr));
    ASSERT_TRUE(client->is_enabled());
    client->capture_error("counted");
    client->close(std::chrono::seconds(10));
    // The captured error is one request and each session update another: 1 + 2 = 3 for the full
    // start, 1 for the other two cases.
    auto requests = own.wait_for(1 + c.sessions);
    EXPECT_EQ(items_of(requests, "event").size(), 1u);
    auto sessions = items_of(requests, "session");
    ASSERT_EQ(sessions.size(), c.sessions);
    if (c.sessions == 0) continue;
    const auto& open = sessions[0].payload;
    const auto& done = sessions[1].payload;
    EXPECT_EQ(open["init"], true);
    EXPECT_EQ(open["status"], "ok");
    EXPECT_EQ(open["attrs"]["release"], "murvelle@1.1.1");
    EXPECT_EQ(open["attrs"]["environment"], "production");
    // Both updates must share the sid, since that is what ties the closing one to the session it
    // ends; its error count is 1 because of the single capture_error above.
    EXPECT_EQ(done["sid"], open["sid"]);
    EXPECT_EQ(done["init"], false);
    EXPECT_EQ(done["status"], "exited");
    EXPECT_EQ(done["errors"], 1);
  }
}

TEST_F(ClientTest, BridgeHandsWebViewReportsToTheClient) {
  auto client = start_client(options());
  auto plugin = make_bridge_plugin(client);
  EXPECT_EQ(plugin->name(), "crash-reporter");
  int replies = 0;
  // Counts successful replies alone, so the final value of 2 shows that both known commands
  // succeeded and the unknown one added no success.
  platform::InvokeReply reply = [&](Result<platform::Json> r) { replies += r ? 1 : 0; };
  platform::InvokeRequest crumb{"main", "plugin:crash-reporter|add_breadcrumb",
                                {{"category", "ui.click"}, {"message", "Save"}, {"level", "warning"}}};
  ASSERT_TRUE(plugin->handle_command("add_breadcrumb", crumb, reply));
  // A complete envelope in three lines: its header, an item header announcing 2 bytes, and the
  // payload {} of that length.
  std::string raw = "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\n{\"type\":\"event\",\"length\":2}\n{}\n";
  ASSERT_TRUE(plugin->handle_command("envelope", {"main", "", {{"envelope", raw}}}, reply));
  EXPECT_FALSE(plugin->handle_command("unknown", crumb, reply));
  EXPECT_EQ(replies, 2);
  client->capture_error("after click");
  client->close(std::chrono::seconds(10));
  auto requests = server.wait_for(2);
  ASSERT_EQ(requests.size(), 2u);
  // The web view's envelope is passed on byte for byte and, being handed over first, arrives
  // before the client's own event.
  EXPECT_EQ(requests[0].body, raw);
  auto events = items_of({requests[1]}, "event");
  ASSERT_EQ(events.size(), 1u);
  const auto& c = events[0].payload["breadcrumbs"]["values"][0];
  EXPECT_EQ(c["category"], "ui.click");
  EXPECT_EQ(c["level"], "warning");
}

}  // namespace
}  // namespace murvelle::telemetry
