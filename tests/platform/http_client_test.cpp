/*
 * Exercises the HTTP client over real connections to local test servers, and at the end checks two
 * behaviours of the test server itself. A test registers its replies by path, builds a client
 * through make_client and calls send. It then compares the outcome with what the server recorded,
 * which shows what was really transmitted or that nothing was. An outcome has two levels: an error
 * in place of a response, or a response whose body_error is set because the head arrived but the
 * body did not complete. Replies have to be registered before the request that needs them.
 */
#include "platform/http_client.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace murvelle::platform::http {
namespace {

using murvelle::testing::HttpTestServer;
using murvelle::testing::Reply;
using namespace std::chrono_literals;

using murvelle::testing::closed_port;

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
// function that returns a Client. The options are taken by value, so a caller passing a named
// object keeps its own copy.
Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

TEST(HttpStatusText, CodeAndStandardPhraseOrUnknown) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {422, "422 Unprocessable Entity"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

// The kinds are bits of one mask, so the order in which they are combined cannot show in the text:
// timeout, connect and request come out as "connect, request, timeout". An empty mask still gives
// a word, not an empty string.
TEST(HttpErrorKinds, NamedInFixedOrder) {
  EXPECT_EQ(kinds_text(kTimeout | kConnect | kRequest), "connect, request, timeout");
  EXPECT_EQ(kinds_text(kDecode), "decode");
  EXPECT_EQ(kinds_text(0), "unknown");
}

TEST(HttpClient, SendsExactBodyAndMergedHeaders) {
  HttpTestServer server;
  server.reply("/echo", Reply::with(201, "answer", {{"X-Reply", "yes"}}));
  ClientOptions options;
  // The default name is capitalised and the request's own is not, so the replacement works only if
  // names are matched without regard to case.
  options.default_headers = {{"User-Agent", "unit/1"}, {"Authorization", "Bearer old"}};
  Client client = make_client(options);
  // The keys are out of alphabetical order and the last value is the two UTF-8 bytes of an
  // accented letter, so parsing and rewriting the JSON on the way could show up as a changed body.
  const std::string body = "{\"b\":1,\"a\":\"\xc3\xa9\"}";
  auto r = client.send({"POST", server.url("/echo?q=1"), {{"authorization", "Bearer new"}, {"Content-Type", "application/json"}}, body});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->body, "answer");
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(r->url, server.url("/echo?q=1"));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/echo?q=1");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("authorization"), "Bearer new");
  EXPECT_EQ(got[0].header("user-agent"), "unit/1");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_FALSE(got[0].header("expect"));
  size_t authorizations = 0;
  // Counts over the raw list, because the lookup by name above yields a single value and would not
  // reveal that the old credential was sent beside the new one.
  for (const auto& h : got[0].headers) authorizations += h.first == "authorization";
  EXPECT_EQ(authorizations, 1u);
}

TEST(HttpClient, RedirectsFollowedOnlyWithinTheOrigin) {
  HttpTestServer server, elsewhere;
  elsewhere.reply("/steal", Reply::with(200, "stolen"));
  server.reply("/final", Reply::with(200, "here"));
  server.reply("/keep", Reply::with(307, "moved", {{"Location", "/final"}}));
  // A relative target without a leading slash resolves against the directory of the current path,
  // so "final" seen from /see means /final.
  server.reply("/see", Reply::with(303, "", {{"Location", "final"}}));
  server.reply("/away", Reply::with(302, "", {{"Location", elsewhere.url("/steal")}}));
  server.reply("/loop", Reply::with(302, "", {{"Location", "/loop"}}));
  ClientOptions options;
  options.default_headers = {{"Authorization", "Bearer secret"}};
  options.max_redirects = 3;
  Client client = make_client(options);

  auto kept = client.send({"POST", server.url("/keep"), {}, "payload"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->body, "here");
  EXPECT_EQ(kept->url, server.url("/final"));
  auto seen = client.send({"POST", server.url("/see"), {}, "payload"});
  ASSERT_TRUE(seen.has_value());
  auto got = server.requests();
  // The four are /keep, /final, /see and /final again, so indexes 1 and 3 are the redirected
  // requests. The 307 repeats the POST with its payload, while the 303 turns it into a GET without
  // a body.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, "payload");
  EXPECT_EQ(got[1].header("authorization"), "Bearer secret");
  EXPECT_EQ(got[3].method, "GET");
  EXPECT_EQ(got[3].body, "");

  auto away = client.send({"GET", server.url("/away")});
  ASSERT_FALSE(away.has_value());
  // Compares the whole mask, so an additional kind would fail the test as well.
  EXPECT_EQ(away.error().kinds, unsigned{kRedirect});
  // The error names the refused target, not the address the caller asked for.
  EXPECT_EQ(away.error().url, elsewhere.url("/steal"));
  EXPECT_TRUE(elsewhere.requests().empty());

  // The path redirects to itself, so max_redirects, set to 3 above, is what ends the request.
  auto loop = client.send({"GET", server.url("/loop")});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kinds, unsigned{kRedirect});
  EXPECT_EQ(loop.error().causes, std::vector<std::string>{"too many redirects"});
}

TEST(HttpClient, FailuresCarryTheirClasses) {
  HttpTestServer server;
  server.reply("/hang", Reply::hanging());
  server.reply("/close", Reply::closing());
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  struct Case {
    std::string url;
    std::vector<Header> headers;
    unsigned kinds;
    // Whether the error carries a URL. The address without a scheme yields none, while the ftp
    // address does although it is refused too.
    bool has_url;
  };
  const Case cases[] = {
      {"127.0.0.1:9/v1", {}, kBuilder, false},
      {"ftp://127.0.0.1/x", {}, kBuilder, true},
      {server.url("/hang"), {{"X-Bad", "a\r\nInjected: 1"}}, kBuilder, true},
      {refused, {}, kConnect | kRequest, true},
      {server.url("/close"), {}, kRequest, true},
      {server.url("/hang"), {}, kRequest | kTimeout, true},
  };
  ClientOptions options;
  // Only the hanging reply needs this limit; the other cases fail without waiting for it.
  options.total_timeout = 300ms;
  Client client = make_client(options);
  for (const auto& c : cases) {
    auto r = client.send({"GET", c.url, c.headers});
    ASSERT_FALSE(r.has_value()) << c.url;
    // Comparing the texts and not the masks makes a mismatch print the names of the kinds.
    EXPECT_EQ(kinds_text(r.error().kinds), kinds_text(c.kinds)) << c.url;
    EXPECT_EQ(r.error().url.has_value(), c.has_url) << c.url;
    EXPECT_FALSE(r.error().causes.empty()) << c.url;
  }
  // The header refusal sent nothing.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, BodyFailuresKeepTheHead) {
  HttpTestServer server;
  server.reply("/cut", Reply::cut(std::string(1000, 'x'), 10));
  server.reply("/big", Reply::with(200, std::string(100'000, 'y')));
  Client client = make_client();

  auto cut = client.send({"GET", server.url("/cut")});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->status, 200);
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body_error->kinds, unsigned{kBody});

  std::string streamed;
  Request stream("GET", server.url("/big"));
  // The reader's return value decides whether the transfer goes on: true asks for more, false ends
  // it.
  stream.on_body = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  auto whole = client.send(stream);
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->body_error);
  EXPECT_EQ(streamed, std::string(100'000, 'y'));
  // What a reader has taken is not also collected in the response.
  EXPECT_TRUE(whole->body.empty());

  // A reader that refuses its first chunk still leaves the caller a response; the refusal is
  // reported as a body failure, like the cut connection above.
  stream.on_body = [](std::string_view) { return false; };
  auto refused = client.send(stream);
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(refused->body_error);
  EXPECT_EQ(refused->body_error->kinds, unsigned{kBody});
}

// Without a cap of its own, a client holds no reply body past the default one in memory; a
// body given to a reader is that reader's to bound.
TEST(HttpClient, BodiesInMemoryHaveADefaultCap) {
  HttpTestServer server;
  server.reply("/endless", Reply::endless(std::string(64 * 1024, 'z')));
  // Exactly at the cap, which shows that the bound is inclusive.
  server.reply("/fits", Reply::with(200, std::string(kDefaultMaxBodyBytes, 'f')));
  Client client = make_client();

  auto endless = client.send({"GET", server.url("/endless")});
  ASSERT_TRUE(endless.has_value());
  ASSERT_TRUE(endless->body_error);
  // 8388608 is 8 * 1024 * 1024. The digits are written out here, so a change to the default cap
  // has to be made in this text too.
  EXPECT_EQ(endless->body_error->causes, (std::vector<std::string>{"the body is larger than 8388608 bytes"}));
  EXPECT_LE(endless->body.size(), kDefaultMaxBodyBytes);

  auto fits = client.send({"GET", server.url("/fits")});
  ASSERT_TRUE(fits.has_value());
  EXPECT_FALSE(fits->body_error);
  EXPECT_EQ(fits->body.size(), kDefaultMaxBodyBytes);

  size_t streamed = 0;
  Request stream("GET", server.url("/endless"));
  stream.on_body = [&](std::string_view chunk) {
    streamed += chunk.size();
    // Lets the stream run past twice the default cap before refusing, which proves that the cap
    // does not apply to a reader. The refusal is also what ends a body that has no end of its own.
    return streamed <= 2 * kDefaultMaxBodyBytes;
  };
  ASSERT_TRUE(client.send(stream).has_value());
  EXPECT_GT(streamed, 2 * kDefaultMaxBodyBytes);
}

TEST(HttpClient, StopTokenAbortsARequestInFlight) {
  HttpTestServer server;
  server.reply("/hang", Reply::hanging());
  ClientOptions options;
  options.total_timeout = 0ms;  // only the stop can end it
  Client client = make_client(options);
  std::stop_source stop;
  // send blocks, so it needs its own thread. The explicit async policy matters: a deferred call
  // would start only at get(), and the wait for the first request below would never be satisfied.
  auto pending = std::async(std::launch::async, [&] { return client.send({"GET", server.url("/hang")}, stop.get_token()); });
  // Stopping only after the server has the request makes this a test of aborting a transfer, not
  // of a token that was already stopped at the start.
  server.wait_for(1);
  stop.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
}

TEST(HttpClient, IdleDeadlineEndsAStalledBody) {
  HttpTestServer server;
  server.reply("/stall", Reply::hanging());
  ClientOptions options;
  // Zero switches the total limit off, leaving the idle limit alone to end the request.
  options.total_timeout = 0ms;
  options.idle_timeout = 200ms;
  Client client = make_client(options);
  auto r = client.send({"GET", server.url("/stall")});
  // No head has arrived here, so the timeout is an error in place of a response. Once a head is
  // in, the same timeout appears in body_error, as StallsAndCloseDelimitedBodies shows.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kinds, unsigned{kRequest | kTimeout});
}

TEST(HttpClient, RedirectPoliciesForAnotherOrigin) {
  HttpTestServer hub, cdn;
  // Answers with the Range header it received, so the response body tells whether that header
  // survived the change of origin.
  cdn.handle("/blob", [](const testing::RecordedRequest& r) { return Reply::with(200, r.header("range").value_or("")); });
  hub.reply("/file", Reply::with(302, "", {{"Location", cdn.url("/blob")}, {"X-Repo-Commit", "abc"}}));
  hub.reply("/local", Reply::with(302, "", {{"Location", "/there"}}));
  hub.reply("/there", Reply::with(200, "local"));
  struct Case {
    RedirectPolicy policy;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {RedirectPolicy::kReturnOtherOrigin, "/file", 302, ""},
      {RedirectPolicy::kReturnOtherOrigin, "/local", 200, "local"},
      {RedirectPolicy::kFollowAny, "/file", 200, "bytes=0-0"},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    options.redirects = c.policy;
    options.default_headers = {{"Authorization", "Bearer secret"}};
    Client client = make_client(options);
    auto r = client.send({"GET", hub.url(c.path), {{"Range", "bytes=0-0"}}});
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    // When the redirect is handed back, the caller can read the headers of the redirecting reply
    // itself, which following it would have passed over.
    if (c.status == 302) {
      EXPECT_EQ(r->header("x-repo-commit"), "abc");
    }
  }
  auto at_cdn = cdn.requests();
  // Only the kFollowAny case may reach the second server. Its Range header went along, but the
  // Authorization default did not.
  ASSERT_EQ(at_cdn.size(), 1u);
  EXPECT_FALSE(at_cdn[0].header("authorization")) << "credentials stay with their origin";
}

TEST(HttpClient, HeadCheckRunsBeforeAnyBodyByte) {
  HttpTestServer server;
  server.reply("/f", Reply::with(404, std::string(100000, 'x')));
  Client client = make_client();
  std::string seen;
  int heads = 0;
  Request request{"GET", server.url("/f")};
  request.on_body = [&](std::string_view chunk) {
    seen.append(chunk);
    return true;
  };
  // Returning false for a status that is not a success stops the transfer: the caller still gets
  // the 404, with body_error set, and the body reader is never called.
  request.on_head = [&](const Response& head) {
    ++heads;
    return head.success();
  };
  auto r = client.send(request);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(r->body_error.has_value());
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(seen.empty());
}

TEST(HttpClient, TlsTrustsOnlyTheGivenAuthorityForTheRightName) {
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path());
  HttpTestServer good({certs.leaf_pem, certs.leaf_key_pem});
  HttpTestServer wrong({certs.wrong_pem, certs.wrong_key_pem});
  HttpTestServer rogue({certs.rogue_pem, certs.rogue_key_pem});
  for (auto* s : {&good, &wrong, &rogue}) s->reply("/x", Reply::with(200, "secure"));
  ClientOptions options;
  options.ca_file = certs.ca_cert.string();
  Client client = make_client(options);
  auto ok = client.send({"GET", good.url("/x")});
  ASSERT_TRUE(ok.has_value()) << (ok ? "" : ok.error().causes.at(0));
  EXPECT_EQ(ok->body, "secure");
  for (auto* s : {&wrong, &rogue}) {
    auto r = client.send({"GET", s->url("/x")});
    ASSERT_FALSE(r.has_value());
    // Tests a single bit, so other kinds may be set beside it.
    EXPECT_TRUE(r.error().kinds & kConnect);
  }
}

TEST(HttpClient, NoRedirectLeavesHttpsWhateverThePolicy) {
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path());
  HttpTestServer secure({certs.leaf_pem, certs.leaf_key_pem});
  HttpTestServer plain;
  plain.reply("/model.tar.gz", Reply::with(200, "unchecked bytes"));
  secure.reply("/model.tar.gz", Reply::with(302, "", {{"Location", plain.url("/model.tar.gz")}}));
  // kSameOrigin would refuse this target in any case, since it is another origin. Expecting the
  // same cause under both policies pins down that the HTTPS rule is the one reported.
  for (auto policy : {RedirectPolicy::kFollowAny, RedirectPolicy::kSameOrigin}) {
    ClientOptions options;
    options.ca_file = certs.ca_cert.string();
    options.redirects = policy;
    Client client = make_client(options);
    auto r = client.send({"GET", secure.url("/model.tar.gz")});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().kinds & kRedirect);
    EXPECT_EQ(r.error().causes, (std::vector<std::string>{"redirect from HTTPS to an unencrypted address refused"}));
  }
  EXPECT_TRUE(plain.requests().empty());
}

// One trust rule for every client: without certificates of its own, a client trusts what
// SSL_CERT_FILE names instead of the system's.
TEST(HttpClient, TlsTrustsTheCertificatesTheEnvironmentNames) {
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path());
  HttpTestServer good({certs.leaf_pem, certs.leaf_key_pem});
  HttpTestServer rogue({certs.rogue_pem, certs.rogue_key_pem});
  for (auto* s : {&good, &rogue}) s->reply("/x", Reply::with(200, "secure"));
  // The control: without the variable the same server must be refused, so the later success can
  // only come from the certificates it names.
  ASSERT_FALSE(make_client().send({"GET", good.url("/x")}).has_value());  // the system's roots
  ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
  // Built while the variable is set and used after it is removed, so the client has to take in the
  // setting at creation, not at the first request.
  Client client = make_client();
  ::unsetenv("SSL_CERT_FILE");
  auto ok = client.send({"GET", good.url("/x")});
  ASSERT_TRUE(ok.has_value()) << ok.error().causes.at(0);
  EXPECT_EQ(ok->body, "secure");
  auto refused = client.send({"GET", rogue.url("/x")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().kinds & kConnect);
}

TEST(HttpTestKit, RangesAsAServerHonouringThemAnswers) {
  const std::string content = "0123456789";
  // The content has 10 bytes, with last index 9. An end past that is clamped, so 8-20 gives "89"
  // as 8-9/10, while a start at 10 selects nothing and gives 416 with only the total length.
  struct Case {
    std::optional<std::string> range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {std::nullopt, 200, content, ""},
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=8-20", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    testing::RecordedRequest request;
    if (c.range) request.headers.emplace_back("range", *c.range);
    Reply r = Reply::range(content, request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Stays empty if the header is absent, which is what the case without a range expects.
    std::string cr;
    for (const auto& [n, v] : r.headers)
      if (n == "Content-Range") cr = v;
    EXPECT_EQ(cr, c.content_range);
  }
}

TEST(HttpTestKit, StallsAndCloseDelimitedBodies) {
  HttpTestServer server;
  Reply stall = Reply::with(200, "abcdef");
  // The reply goes silent after two of its six bytes, so the idle limit has to end it, and "ab"
  // must already have reached the reader.
  stall.stall_after = 2;
  Reply open_ended = Reply::with(200, "whole");
  // The end of the connection marks the end of this body, so here the client must take a close as
  // completion and not as a cut transfer.
  open_ended.close_delimited = true;
  server.reply("/stall", stall);
  server.reply("/open", open_ended);
  ClientOptions options;
  options.idle_timeout = 200ms;
  Client client = make_client(options);
  std::string got;
  Request request{"GET", server.url("/stall")};
  request.on_body = [&](std::string_view c) {
    got.append(c);
    return true;
  };
  auto stalled = client.send(request);
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE(stalled->body_error.has_value());
  EXPECT_TRUE(stalled->body_error->kinds & kTimeout);
  EXPECT_EQ(got, "ab");
  auto open = client.send({"GET", server.url("/open")});
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->body_error.has_value());
  EXPECT_EQ(open->body, "whole");
}

}  // namespace
}  // namespace murvelle::platform::http
