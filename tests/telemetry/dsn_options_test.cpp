#include <gtest/gtest.h>

#include <map>

#include "telemetry/telemetry.hpp"

namespace murvelle::telemetry {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Dsn, ParsesOrRejects) {
  struct Case {
    const char* text;
    const char* url;    // envelope URL, or nullptr when invalid
    const char* error;  // expected error when invalid
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example.com/123", "https://o1.ingest.example.com/api/123/envelope/", nullptr},
      {"http://abc:secret@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", nullptr},
      {"https://abc@host/prefix/path/55/", "https://host/prefix/path/api/55/envelope/", nullptr},
      {"https://abc@[::1]:8080/9", "https://[::1]:8080/api/9/envelope/", nullptr},
      {" https://abc@host/1", nullptr, "the DSN contains white space or control characters"},
      {"ftp://abc@host/1", nullptr, "unsupported scheme \"ftp\""},
      {"host/1", nullptr, "not a URL (no \"://\")"},
      {"https://host/1", nullptr, "missing public key"},
      {"https://@host/1", nullptr, "missing public key"},
      {"https://abc@host", nullptr, "missing project id"},
      {"https://abc@host/", nullptr, "missing project id"},
      {"https://abc@/1", nullptr, "missing host"},
      {"https://abc@host:99999/1", nullptr, "invalid port"},
      {"https://abc@host:/1", nullptr, "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = parse_dsn(c.text);
    if (c.url) {
      ASSERT_TRUE(dsn) << dsn.error();
      EXPECT_EQ(dsn->envelope_url(), c.url);
      EXPECT_EQ(dsn->public_key, "abc");
    } else {
      ASSERT_FALSE(dsn);
      EXPECT_EQ(dsn.error(), c.error);
    }
  }
}

TEST(Dsn, AuthHeaderNamesKeyAndClient) {
  auto dsn = parse_dsn("https://k3y@host/1");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->auth_header(), "Sentry sentry_version=7, sentry_key=k3y, sentry_client=murvelle/1.1.1");
}

TEST(Options, DsnSourcesAndDiagnostic) {
  struct Case {
    const char* name;
    const char* builtin;
    std::map<std::string, std::string> env;
    const char* dsn;  // nullptr: disabled
    const char* diagnostic;
  };
  const Case cases[] = {
      {"empty", "", {}, nullptr, ""},
      {"blanks", " \t\n\u3000", {}, nullptr, ""},
      {"trimmed", "\u00a0 https://k@h/1 \n", {}, "https://k@h/1", ""},
      {"invalid", "nonsense", {},
       nullptr, "MURVELLE_SENTRY_DSN is not a valid DSN, error reporting disabled: not a URL (no \"://\")\n"},
      // The environment is not consent: only the build can turn sending on.
      {"invalid, env ignored", "ftp://k@h/1", {{"SENTRY_DSN", "https://e@h/2"}}, nullptr,
       "MURVELLE_SENTRY_DSN is not a valid DSN, error reporting disabled: unsupported scheme \"ftp\"\n"},
      {"env alone", "", {{"SENTRY_DSN", " https://e@h/2 "}}, nullptr, ""},
      {"invalid env is silent", "", {{"SENTRY_DSN", "garbage"}}, nullptr, ""},
      {"built-in kept", "https://b@h/1", {{"SENTRY_DSN", "https://e@h/2"}}, "https://b@h/1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string diagnostic = "stale";
    ClientOptions o = resolve_options(true, c.builtin, env_of(c.env), &diagnostic);
    EXPECT_EQ(diagnostic, c.diagnostic);
    ASSERT_EQ(o.dsn.has_value(), c.dsn != nullptr);
    if (c.dsn) {
      EXPECT_EQ(o.dsn->text, c.dsn);
    }
    EXPECT_EQ(o.release, "murvelle@1.1.1");
    EXPECT_EQ(o.environment, "production");
    EXPECT_EQ(o.server_name, "desktop");
    EXPECT_EQ(o.max_breadcrumbs, 100u);
  }
}

TEST(Options, SessionTrackingOnlyForFullStartsOutsideTheMonitor) {
  struct Case {
    bool full_start;
    std::map<std::string, std::string> env;
    bool tracking;
  };
  const Case cases[] = {
      {true, {}, true},
      {true, {{"_CRASH_REPORTER_SERVER", "/run/x.sock"}}, false},
      {true, {{"_CRASH_REPORTER_SERVER", ""}}, false},
      {false, {}, false},
  };
  for (const auto& c : cases) {
    ClientOptions o = resolve_options(c.full_start, "https://k@h/1", env_of(c.env), nullptr);
    EXPECT_EQ(o.session_tracking, c.tracking) << c.full_start << " " << c.env.size();
  }
}

TEST(Options, ProxyPrecedence) {
  struct Case {
    std::map<std::string, std::string> env;
    Proxies expected;
  };
  const Case cases[] = {
      {{}, {"", ""}},
      {{{"HTTP_PROXY", "http://A"}, {"http_proxy", "http://a"}}, {"http://A", "http://A"}},
      {{{"http_proxy", "http://a"}}, {"http://a", "http://a"}},
      {{{"http_proxy", "http://a"}, {"https_proxy", "http://s"}}, {"http://a", "http://s"}},
      {{{"HTTPS_PROXY", "http://S"}, {"https_proxy", "http://s"}, {"HTTP_PROXY", "http://A"}},
       {"http://A", "http://S"}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://s"}}, {"", "http://s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies_from_env(env_of(c.env)), c.expected);
}

}  // namespace
}  // namespace murvelle::telemetry
