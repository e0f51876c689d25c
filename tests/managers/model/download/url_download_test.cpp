/*
 * Drives download_with_resume against a local HTTP server and checks what a call leaves behind:
 * the returned outcome or error text, the requests the server recorded, and the partial file on
 * disk. The bulk sits in a table of starting files and server replies; separate tests cover
 * progress totals, a cut connection, cancelling, a full disk and a redirect to TLS. The bodies
 * derive from one generated 5000-byte content, so a file joined at the wrong offset differs from
 * it. A FakeShell collects the emitted events, which are read once the call has returned.
 */
#include "managers/model/download/resumable.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace murvelle::managers::model::download {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Reply;

// The step of 7 walks through all 26 letters, and i / 253 shifts the sequence by one letter every
// 253 bytes: index 253 gives (1771 + 1) % 26 = 4, so 'e' rather than 'd'. A shorter pattern is a
// prefix of a longer one, so pattern(6000) begins with kContent and pattern(4999) lacks just its
// last byte.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 253) % 26);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Shrinks the waits, not the wording: the expected errors still speak of 60s although the limit
// passes in 300 ms.
UrlTimings fast() {
  UrlTimings t;
  t.scale = 0.005;  // 60 s become 300 ms
  return t;
}

const std::string kContent = pattern(5000);

// sha256_file takes a path, so the data goes through a temporary file first. The result is
// dereferenced unchecked, which presumes that hashing succeeds.
std::string digest_of(const std::string& data) {
  testing::TempDir dir;
  write_file(dir.path() / "x", data);
  return *sha256_file(dir.path() / "x");
}

struct Case {
  std::string name;
  std::optional<std::string> partial;  // the partial file before the call
  std::optional<uint64_t> expected_size;
  // When set, the digest of kContent is passed, whatever body the server sends.
  bool with_digest;
  std::function<Reply(const RecordedRequest&)> server;
  std::string error;                    // empty: Completed
  // nullopt means that a request went out without a Range header, which is not the same as "-".
  std::optional<std::string> range;     // Range header sent; "-" for no request at all
  std::optional<std::string> after;     // the partial file afterwards; nullopt: gone
};

// The table relies on this answering "bytes=1000-" with the rest of the content and "bytes=5000-",
// which starts right at the end, with a 416.
Reply ranged(const RecordedRequest& r) { return Reply::range(kContent, r); }
Reply whole(const RecordedRequest&) { return Reply::with(200, kContent); }
// The body is the correct 4000-byte tail whatever the header claims, so the Content-Range value
// alone decides between resuming and failing.
Reply with_range_header(std::string value, const RecordedRequest&) {
  return Reply::with(206, kContent.substr(1000), {{"Content-Range", std::move(value)}});
}

TEST(UrlDownload, EdgeTable) {
  const std::string kCorrupt = "Download verification failed for model m: file is corrupt. Please retry.";
  const std::string prefix = kContent.substr(0, 1000);
  // A partial file made of 'z' shows whether old bytes survive: had they been kept, the digest of
  // the result could not match. The last column separates failures that keep the partial file,
  // such as a 404 or a differing advertised size, from those that drop it, such as a wrong range
  // start or a corrupt body.
  std::vector<Case> cases = {
      {"fresh", std::nullopt, std::nullopt, true, whole, "", std::nullopt, kContent},
      {"resumes with a range", prefix, std::nullopt, true, ranged, "", "bytes=1000-", kContent},
      {"range starting elsewhere", prefix, std::nullopt, false,
       [](auto& r) { return with_range_header("bytes 0-4999/5000", r); },
       "server returned Content-Range starting at Some(0), expected 1000", "bytes=1000-", std::nullopt},
      {"206 without content-range", prefix, std::nullopt, false,
       [](auto&) { return Reply::with(206, kContent.substr(1000)); },
       "server returned Content-Range starting at None, expected 1000", "bytes=1000-", std::nullopt},
      {"blanks around the start", prefix, std::nullopt, true,
       [](auto& r) { return with_range_header(" bytes  1000 -4999/5000 ", r); }, "", "bytes=1000-", kContent},
      {"range ignored", std::string(1000, 'z'), std::nullopt, true, whole, "", "bytes=1000-", kContent},
      {"other 2xx restarts", std::string(1000, 'z'), std::nullopt, true,
       [](auto&) { return Reply::with(203, kContent); }, "", "bytes=1000-", kContent},
      {"full size: no request", kContent, 5000, true, whole, "", "-", kContent},
      {"larger than expected restarts", pattern(6000), 5000, true, whole, "", std::nullopt, kContent},
      {"expected size zero still asks", std::nullopt, 0, false, [](auto&) { return Reply::with(200, ""); }, "",
       std::nullopt, ""},
      {"advertised size differs", prefix, 5000, false,
       [](auto&) { return Reply::with(206, pattern(3000), {{"Content-Range", "bytes 1000-3999/4000"}}); },
       "server advertises 4000 bytes, expected 5000", "bytes=1000-", prefix},
      {"416 verified as whole", kContent, std::nullopt, true, ranged, "", "bytes=5000-", kContent},
      {"416 without a digest", kContent, std::nullopt, false, ranged,
       "server object ends before the expected size (HTTP 416)", "bytes=5000-", std::nullopt},
      {"404", prefix, std::nullopt, false, [](auto&) { return Reply::with(404, "nope"); },
       "server returned HTTP 404 Not Found", "bytes=1000-", prefix},
      {"unknown status", std::nullopt, std::nullopt, false, [](auto&) { return Reply::with(599, ""); },
       "server returned HTTP 599 <unknown status code>", std::nullopt, std::nullopt},
      {"stall after some bytes", std::nullopt, std::nullopt, false,
       [](auto&) {
         Reply r = Reply::with(200, kContent);
         // Silence after 100 bytes runs into the stall limit. Those bytes are still good, so the
         // partial file is expected to hold exactly them.
         r.stall_after = 100;
         return r;
       },
       "transfer stalled: no data for 60s", std::nullopt, kContent.substr(0, 100)},
      {"no response", std::nullopt, std::nullopt, false, [](auto&) { return Reply::hanging(); },
       "no response within 60s from http://127.0.0.1:PORT/f", std::nullopt, std::nullopt},
      {"more than expected", std::nullopt, 5000, false,
       [](auto&) {
         Reply r = Reply::with(200, pattern(6000));
         // Without a stated length the surplus can only be noticed by counting the bytes as they
         // arrive: 6000 against the expected 5000.
         r.close_delimited = true;
         return r;
       },
       "server sent more than the expected 5000 bytes", std::nullopt, std::nullopt},
      {"clean short body", std::nullopt, 5000, false,
       [](auto&) {
         Reply r = Reply::with(200, kContent.substr(0, 4200));
         // Closing the connection is a regular end for such a body, so only the count, 4200 of
         // 5000, reveals the shortfall. The partial file goes, unlike after a broken connection.
         r.close_delimited = true;
         return r;
       },
       "download incomplete: expected 5000 bytes, got 4200", std::nullopt, std::nullopt},
      {"digest mismatch", std::nullopt, std::nullopt, true, [](auto&) { return Reply::with(200, pattern(4999)); },
       kCorrupt, std::nullopt, std::nullopt},
  };
  const std::string digest = digest_of(kContent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and server for each case keep the recorded requests and the partial file from
    // mixing with those of the case before.
    testing::TempDir dir;
    HttpTestServer server;
    server.handle("/f", c.server);
    const fs::path partial = dir.path() / "m.bin.partial";
    if (c.partial) write_file(partial, *c.partial);
    auto app = platform::FakeShell::create();
    std::stop_source cancel;
    auto r = download_with_resume(app, "m", server.url("/f"), partial, c.expected_size,
                                  c.with_digest ? std::optional(digest) : std::nullopt, cancel.get_token(), fast());
    std::string want = c.error;
    // The port is known only once the server runs, so the placeholder in the expected text is
    // filled in here.
    if (auto at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, std::to_string(server.port()));
    if (want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, DownloadOutcome::Completed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), want);
    }
    auto requests = server.requests();
    if (c.range == "-") {
      EXPECT_TRUE(requests.empty());
    } else {
      // Exactly one request, even for restarts: when the server ignores the range, the body of
      // that same response is used from byte 0 instead of asking again.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].header("range"), c.range);
      EXPECT_FALSE(requests[0].header("user-agent"));
    }
    // An empty string in the table still demands an existing file of length zero; only nullopt
    // means that it is gone.
    EXPECT_EQ(fs::exists(partial), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(read_file(partial), *c.after);
    }

    // The events: first and last progress, then the verification pair, for every success.
    auto events = app->emitted();
    // The two successes without a transferred body are left out: the file that already has its
    // full size and the 416 whose file passed the digest.
    if (want.empty() && c.range != "-" && c.name.rfind("416", 0) != 0) {
      // Two progress events and two for the verification; stopping here on fewer also keeps the
      // index size() - 3 below in range.
      ASSERT_GE(events.size(), 4u);
      EXPECT_EQ(events[0].event, "model-download-progress");
      // A resumed transfer starts counting at the 1000 kept bytes. The two excluded cases also
      // sent the range, but got a full body and so start again at 0.
      EXPECT_EQ(events[0].payload["downloaded"], c.range == "bytes=1000-" && c.name != "range ignored" &&
                                                         c.name != "other 2xx restarts"
                                                     ? 1000
                                                     : 0);
      const auto& last = events[events.size() - 3];
      EXPECT_EQ(last.event, "model-download-progress");
      // The bool acts as a factor: 5000 * 1 normally, 5000 * 0 for the case with the empty body.
      EXPECT_EQ(last.payload["downloaded"], kContent.size() * (c.name != "expected size zero still asks"));
      EXPECT_EQ(events[events.size() - 2].event, "model-verification-started");
      EXPECT_EQ(events.back().event, "model-verification-completed");
    }
  }
}

// The total comes from the expected size if given, otherwise from the kept bytes plus the stated
// body length, here 1000 + 4000 = 5000. With neither known it is 0.
TEST(UrlDownload, EveryProgressEventCarriesTheTotalAsFarAsItIsKnown) {
  struct Case {
    std::string name;
    std::optional<std::string> partial;
    std::optional<uint64_t> expected_size;
    bool close_delimited;  // the body length is not stated
    uint64_t total;
  } cases[] = {
      {"unknown", std::nullopt, std::nullopt, true, 0},
      {"unknown while resuming", kContent.substr(0, 1000), std::nullopt, true, 0},
      {"stated length", std::nullopt, std::nullopt, false, 5000},
      {"kept bytes plus the stated length", kContent.substr(0, 1000), std::nullopt, false, 5000},
      {"expected size over an unstated length", std::nullopt, 5000, true, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    HttpTestServer server;
    server.handle("/f", [&](const RecordedRequest& r) {
      Reply reply = Reply::range(kContent, r);
      reply.close_delimited = c.close_delimited;
      return reply;
    });
    const fs::path partial = dir.path() / "m.partial";
    if (c.partial) write_file(partial, *c.partial);
    auto app = platform::FakeShell::create();
    auto r = download_with_resume(app, "m", server.url("/f"), partial, c.expected_size, std::nullopt, {}, fast());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(partial), kContent);
    size_t progress = 0;
    for (const auto& e : app->emitted()) {
      if (e.event != "model-download-progress") continue;
      ++progress;
      EXPECT_EQ(e.payload["total"], c.total);
      if (c.total == 0) {
        // Comparing the dumped text tells 0.0 from an integer 0, which a numeric comparison would
        // accept as equal.
        EXPECT_EQ(e.payload["percentage"].dump(), "0.0");
      }
    }
    // Without this the loop above would pass even if no progress event had been sent.
    EXPECT_GE(progress, 2u);
  }
}

TEST(UrlDownload, CutBodyKeepsItsBytesAndTheNextCallResumes) {
  testing::TempDir dir;
  HttpTestServer server;
  // The replies are used in order: the first call gets the broken body, the second the remaining
  // 3200 bytes from offset 1800.
  server.replies("/f", {Reply::cut(kContent, 1800), Reply::with(206, kContent.substr(1800),
                                                              {{"Content-Range", "bytes 1800-4999/5000"}})});
  const fs::path partial = dir.path() / "m.partial";
  auto app = platform::FakeShell::create();
  std::stop_source cancel;
  auto first = download_with_resume(app, "m", server.url("/f"), partial, 5000, std::nullopt, cancel.get_token(), fast());
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().find("error reading a body from connection"), std::string::npos) << first.error();
  EXPECT_EQ(read_file(partial), kContent.substr(0, 1800));
  auto second =
      download_with_resume(app, "m", server.url("/f"), partial, 5000, digest_of(kContent), cancel.get_token(), fast());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(server.requests().at(1).header("range"), "bytes=1800-");
  EXPECT_EQ(read_file(partial), kContent);
}

TEST(UrlDownload, CancelKeepsThePartialFileWithoutVerification) {
  testing::TempDir dir;
  HttpTestServer server;
  Reply r = Reply::with(200, kContent);
  r.stall_after = 100;
  server.reply("/f", r);
  const fs::path partial = dir.path() / "m.partial";
  auto app = platform::FakeShell::create();
  std::stop_source cancel;
  // Waiting for the first request makes the stop arrive while the call is under way, not before it
  // has begun.
  std::thread canceller([&] {
    server.wait_for(1);
    cancel.request_stop();
  });
  UrlTimings slow;  // real limits: only the cancel can end it
  auto out = download_with_resume(app, "m", server.url("/f"), partial, std::nullopt, std::nullopt, cancel.get_token(), slow);
  // Must come before the ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the whole process.
  canceller.join();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, DownloadOutcome::Cancelled);
  for (const auto& e : app->emitted()) EXPECT_EQ(e.event, "model-download-progress");
  // How much was written before the stop depends on timing, so a missing file is accepted, and an
  // existing one must hold a prefix of the content.
  if (fs::exists(partial)) {
    EXPECT_EQ(kContent.substr(0, fs::file_size(partial)), read_file(partial));
  }
}

TEST(UrlDownload, DiskFullKeepsThePartialAndFails) {
  testing::TempDir dir;
  HttpTestServer server;
  server.reply("/f", Reply::with(200, kContent));
  // A link to the full device: the download writes through it, and a removal would only
  // take the link.
  const fs::path partial = dir.path() / "m.partial";
  // Opening /dev/full works but each write to it fails with ENOSPC, which is the error 28 expected
  // below.
  fs::create_symlink("/dev/full", partial);
  auto app = platform::FakeShell::create();
  std::stop_source cancel;
  auto out = download_with_resume(app, "m", server.url("/f"), partial, std::nullopt, std::nullopt, cancel.get_token(), fast());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "No space left on device (os error 28)");
  // is_symlink looks at the link itself, so this shows that the failed download did not remove its
  // partial path.
  EXPECT_TRUE(fs::is_symlink(partial));
}

}  // namespace
}  // namespace murvelle::managers::model::download

namespace murvelle::managers::model::download {
namespace {

TEST(UrlDownload, FollowsTheHostToItsCdnAndOverTls) {
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path() / "certs");
  HttpTestServer cdn({certs.leaf_pem, certs.leaf_key_pem});
  HttpTestServer host;
  cdn.reply("/blob", Reply::with(200, kContent));
  // The CDN server has to exist first, because its address goes into the Location header.
  host.reply("/f", Reply::with(302, "", {{"Location", cdn.url("/blob")}}));
  auto app = platform::FakeShell::create();
  UrlTimings timings = fast();
  // The CDN's certificate is issued by the test CA, which no system store knows; without this file
  // the TLS handshake would be refused.
  timings.ca_file = certs.ca_cert.string();
  auto r = download_with_resume(app, "m", host.url("/f"), dir.path() / "m.partial", 5000, digest_of(kContent), {},
                                timings);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(dir.path() / "m.partial"), kContent);
}

}  // namespace
}  // namespace murvelle::managers::model::download
