/*
 * Tests the parts of the hub download one by one against loopback servers and temporary folders:
 * error texts, cache path rules, the metadata probe, the ranged transfer and the blob lock. The
 * transfer tests share a fixture with 30 bytes of content fetched in ranges of 10. While a
 * transfer is unfinished, its part file is 38 bytes: the content area plus an 8-byte trailer
 * holding the length of the gap-free prefix. Success cuts the trailer off, and a later call
 * resumes from it. Tests that cancel do so through a stop token from a second thread.
 */
#include "hub/hub_api.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "hub/hub_fake.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::hub {
namespace {

namespace fs = std::filesystem;
using namespace hub::testing;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// fails when the file is missing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The debug form quotes and escapes its text, so each single backslash of the lock path appears
// doubled there. A retry error wraps the last error and shows it in the matching form, display
// inside display and debug inside debug.
TEST(HubErrors, DisplayAndDebugForms) {
  struct Case {
    HubApiError error;
    std::string display, debug;
  } cases[] = {
      {HubApiError::missing_header("etag"), "Header etag is missing", "MissingHeader(\"etag\")"},
      {HubApiError::invalid_header("x-repo-commit"), "Header x-repo-commit is invalid", "InvalidHeader(\"x-repo-commit\")"},
      {HubApiError::cancelled(), "Download cancelled", "Cancelled"},
      {HubApiError::lock("C:\\cache\\x.lock"), "Lock acquisition failed: C:\\cache\\x.lock",
       "LockAcquisition(\"C:\\\\cache\\\\x.lock\")"},
      {HubApiError::io_errno(2), "I/O error No such file or directory (os error 2)",
       "IoError(\"No such file or directory (os error 2)\")"},
      {HubApiError::too_many_retries(HubApiError::io("disk")), "Too many retries: I/O error disk",
       "TooManyRetries(IoError(\"disk\"))"},
      {HubApiError::parse_int(), "Cannot parse int", "ParseIntError(ParseIntError { kind: InvalidDigit })"},
      {HubApiError::to_str(), "header value is not a string", "ToStr(ToStrError { _priv: () })"},
      {HubApiError::request("boom"), "request error: boom", "RequestError(\"boom\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(HubLayout, LinkTargetsExtensionsAndRefs) {
  const fs::path repo = "/c/models--org--m";
  // The target is relative to the folder that holds the link. snapshots/c lies two levels below
  // the repository, hence two steps up, and the onnx folder adds a third.
  EXPECT_EQ(relative_link_target(repo / "blobs/e", repo / "snapshots/c/f"), fs::path("../../blobs/e"));
  EXPECT_EQ(relative_link_target(repo / "blobs/e", repo / "snapshots/c/onnx/model.onnx"), fs::path("../../../blobs/e"));
  EXPECT_EQ(with_extension(repo / "blobs/abc", "lock"), repo / "blobs/abc.lock");
  EXPECT_EQ(with_extension(repo / "blobs/abc", "sync.part"), repo / "blobs/abc.sync.part");
  // Whatever follows the last dot is replaced, not extended: "a.b" becomes "a.lock", while "abc"
  // has no extension and simply gains one.
  EXPECT_EQ(with_extension(repo / "blobs/a.b", "lock"), repo / "blobs/a.lock");

  murvelle::testing::TempDir dir;
  // All rows write into the same folder, so the second "main" row also shows that an existing ref
  // is overwritten. A revision that already begins with "refs/" is still placed below the refs
  // folder, which doubles the prefix.
  struct Case {
    std::string revision, commit;
    bool ok;
    std::string file;
  } cases[] = {
      {"main", "h1", true, "refs/main"},
      {"main", "h2", true, "refs/main"},
      {"refs/pr/1", "h3", true, "refs/refs/pr/1"},
      {"../../escape", "h4", false, ""},
      {"", "h5", false, ""},
      {"main", "../x", false, ""},
  };
  for (const auto& c : cases) {
    auto r = create_ref(dir.path(), c.revision, c.commit);
    EXPECT_EQ(r.has_value(), c.ok) << c.revision << " " << c.commit;
    if (c.ok) {
      EXPECT_EQ(read_file(dir.path() / c.file), c.commit);
    }
  }
  // From the refs folder, "../../escape" would land beside the temporary folder, so that is where
  // a leak would show.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
}

// Linked headers win over the plain ones, and a linked size saves the request to the redirect
// target. Without it, the size comes from the total in Content-Range, asked from the target if the
// hub redirects. The tag and the commit become path parts, so values that hold a slash or climb
// are refused. A weak tag W/"t" fails for that reason, as its slash stays.
TEST(HubMetadata, HeaderTable) {
  HttpTestServer hub, cdn;
  cdn.reply("/blob", Reply::with(206, "x", {{"Content-Range", "bytes 0-0/1234"}}));
  using H = std::vector<std::pair<std::string, std::string>>;
  const H base = {{"ETag", "\"tag\""}, {"X-Repo-Commit", "c1"}};
  // Takes the base headers by value, so the shared list stays as it is for the next row.
  auto with = [](H h, H more) {
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  // Each row sets exactly one of meta and error. The loop picks its branch by meta and then reads
  // error unchecked, so a row with neither would dereference an empty optional.
  struct Case {
    std::string name;
    int status;
    H headers;
    std::optional<HubFileMetadata> meta;
    std::optional<HubApiError> error;
    size_t cdn_requests;
  } cases[] = {
      {"linked values on a redirect", 302,
       {{"Location", cdn.url("/blob")}, {"X-Linked-Etag", "\"sha\""}, {"X-Linked-Size", "99"}, {"X-Repo-Commit", "c1"},
        {"ETag", "other"}},
       HubFileMetadata{"c1", "sha", 99}, std::nullopt, 0},
      {"size from the redirect target", 302, with(base, {{"Location", cdn.url("/blob")}}),
       HubFileMetadata{"c1", "tag", 1234}, std::nullopt, 1},
      {"content-range", 206, with(base, {{"Content-Range", "bytes 0-0/5000"}}), HubFileMetadata{"c1", "tag", 5000},
       std::nullopt, 0},
      {"plus sign", 200, with(base, {{"X-Linked-Size", "+42"}}), HubFileMetadata{"c1", "tag", 42}, std::nullopt, 0},
      {"weak tag keeps its slash", 200, {{"ETag", "W/\"t\""}, {"X-Repo-Commit", "c1"}, {"X-Linked-Size", "1"}},
       std::nullopt, HubApiError::invalid_header("etag"), 0},
      {"no size", 200, base, std::nullopt, HubApiError::missing_header("content-range"), 0},
      {"star size", 206, with(base, {{"Content-Range", "bytes 0-0/*"}}), std::nullopt, HubApiError::parse_int(), 0},
      {"negative size", 200, with(base, {{"X-Linked-Size", "-1"}}), std::nullopt, HubApiError::parse_int(), 0},
      {"no etag", 200, {{"X-Repo-Commit", "c1"}}, std::nullopt, HubApiError::missing_header("etag"), 0},
      {"no commit", 200, {{"ETag", "t"}}, std::nullopt, HubApiError::missing_header("x-repo-commit"), 0},
      {"climbing etag", 200, {{"ETag", "../../x"}, {"X-Repo-Commit", "c1"}}, std::nullopt,
       HubApiError::invalid_header("etag"), 0},
      {"climbing linked etag", 200, {{"X-Linked-Etag", ".."}, {"X-Repo-Commit", "c1"}}, std::nullopt,
       HubApiError::invalid_header("x-linked-etag"), 0},
      {"commit with a slash", 200, {{"ETag", "t"}, {"X-Repo-Commit", "a/b"}}, std::nullopt,
       HubApiError::invalid_header("x-repo-commit"), 0},
      {"not text", 200, {{"ETag", "t\xC3\xA9"}, {"X-Repo-Commit", "c1"}}, std::nullopt, HubApiError::to_str(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reply("/f", Reply::with(c.status, "x", c.headers));
    // The second server keeps its request list across rows, so only the difference belongs to this
    // row.
    const size_t before = cdn.requests().size();
    auto api = HubApi::build(options_for(hub, "/nonexistent"));
    auto r = hub_fetch_metadata(api, hub.url("/f"));
    if (c.meta) {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(r->commit_hash, c.meta->commit_hash);
      EXPECT_EQ(r->etag, c.meta->etag);
      EXPECT_EQ(r->size, c.meta->size);
    } else {
      ASSERT_FALSE(r.has_value());
      // The debug text covers the kind and also the header name, so an error about the wrong
      // header fails here too.
      EXPECT_EQ(r.error().debug(), c.error->debug());
    }
    EXPECT_EQ(cdn.requests().size() - before, c.cdn_requests);
    // The probe asks for a single byte, which makes the server state the full size in
    // Content-Range without sending the file.
    EXPECT_EQ(hub.requests().back().header("range"), "bytes=0-0");
  }
  hub.reply("/f", Reply::with(404, "gone"));
  auto api = HubApi::build(options_for(hub, "/nonexistent"));
  auto r = hub_fetch_metadata(api, hub.url("/f"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HubApiError::Kind::RequestError);
  EXPECT_NE(r.error().display().find("404 Not Found"), std::string::npos);
}

// A hub that ignores the one-byte range and sends the file (here without end): the probe reads
// the head and stops, whatever the status.
TEST(HubMetadata, AProbeAnsweredWithTheWholeFileReadsOnlyTheHead) {
  HttpTestServer hub;
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    // The body never ends, so a probe that tried to drain it, even for a 404, would not return by
    // itself. The size it reports must come from the header.
    Reply whole = Reply::endless(std::string(64 * 1024, 'z'));
    whole.status = status;
    whole.headers = {{"ETag", "\"tag\""}, {"X-Repo-Commit", "c1"}, {"X-Linked-Size", "200000000"}};
    hub.reply("/f", whole);
    auto api = HubApi::build(options_for(hub, "/nonexistent"));
    // Bounds the test if the probe waits for the body after all.
    std::stop_source give_up;
    std::jthread guard([&](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // wait_for returns the predicate, which is false both on timeout and when the guard is
      // stopped, so give_up is requested in either case. In the normal case the fetch has already
      // returned by then, and the request has no effect.
      if (!cv.wait_for(lock, done, std::chrono::seconds(20), [] { return false; })) give_up.request_stop();
    });
    auto r = hub_fetch_metadata(api, hub.url("/f"), give_up.get_token());
    guard.request_stop();
    if (status == 200) {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(r->size, 200000000u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find("404 Not Found"), std::string::npos) << r.error().display();
    }
  }
}

// Handlers read content through the fixture. It is declared before the server and so is destroyed
// after it.
class Chunks : public ::testing::Test {
 protected:
  const std::string content = pattern(30);
  fs::path part() const { return dir.path() / "blob.sync.part"; }
  HubApi api(size_t streams) {
    auto o = options_for(hub, dir.path());
    // Splits the 30 bytes into 0-9, 10-19 and 20-29. The number of streams sets how many of these
    // may run at once.
    o.range_size = 10;
    o.streams = streams;
    // Records each prefix length as it is committed. The lock is there because the call may come
    // from a transfer thread.
    o.on_commit = [this](uint64_t c) {
      std::lock_guard l(m);
      commits.push_back(c);
    };
    return HubApi::build(o);
  }
  murvelle::testing::TempDir dir;
  HttpTestServer hub;
  std::mutex m;
  std::vector<uint64_t> commits;
};

TEST_F(Chunks, OutOfOrderRangesAdvanceTheTrailerOverTheGapFreePrefix) {
  // Ranges finish 3, 1, 2: nothing to commit after 3, then 10, then 30 at once.
  auto served = std::make_shared<std::vector<std::string>>();
  // The handler stays registered in the fixture's server after this test body has ended, so it
  // holds its shared state through shared pointers instead of references to locals.
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  hub.handle("/f", [=, this](const RecordedRequest& r) {
    const std::string range = *r.header("range");
    // Range 0-9 waits for 20-29, and 10-19 waits for 0-9. This needs three streams: with fewer,
    // the awaited request might never arrive, and the wait would only end after five seconds.
    const std::string after = range == "bytes=0-9" ? "bytes=20-29" : range == "bytes=10-19" ? "bytes=0-9" : "";
    std::unique_lock l(*mu);
    if (!after.empty()) {
      cv->wait_for(l, std::chrono::seconds(5), [&] { return std::count(served->begin(), served->end(), after) > 0; });
      // The sleep runs without the lock, otherwise it would hold up the other handlers.
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // lets the earlier range be taken in first
      l.lock();
    }
    served->push_back(range);
    cv->notify_all();
    return Reply::range(content, r);
  });
  CountingProgress progress;
  std::stop_source stop;
  auto r = hub_download_chunks(api(3), hub.url("/f"), 30, part(), progress, stop.get_token());
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*served, (std::vector<std::string>{"bytes=20-29", "bytes=0-9", "bytes=10-19"}));
  EXPECT_EQ(commits, (std::vector<uint64_t>{10, 30}));
  EXPECT_EQ(read_file(part()), content);
  EXPECT_EQ(progress.received, 30u);
  // The first update reports the bytes already present from an earlier attempt, which is 0 for a
  // new part file.
  EXPECT_EQ(progress.updates.front(), 0u);
  EXPECT_EQ(progress.finishes, 1);
}

TEST_F(Chunks, AFailedRangeKeepsThePrefixAndTheNextCallResumesFromIt) {
  // With one stream the ranges run in order, so the first reply fills bytes 0-9 and the 404 hits
  // the second range.
  hub.replies("/f", {Reply::with(206, content.substr(0, 10), {{"Content-Range", "bytes 0-9/30"}}),
                     Reply::with(404, "gone")});
  CountingProgress progress;
  std::stop_source stop;
  auto first = hub_download_chunks(api(1), hub.url("/f"), 30, part(), progress, stop.get_token());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, HubApiError::Kind::RequestError);
  // The part file stays after the failure: 30 bytes of content area plus the 8-byte trailer, which
  // now says 10.
  EXPECT_EQ(fs::file_size(part()), 38u);
  EXPECT_EQ(commits, (std::vector<uint64_t>{10}));

  hub.handle("/f", [this](const RecordedRequest& r) { return Reply::range(content, r); });
  CountingProgress again;
  auto second = hub_download_chunks(api(1), hub.url("/f"), 30, part(), again, stop.get_token());
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  EXPECT_EQ(again.updates.front(), 10u);
  auto reqs = hub.requests();
  // Requests 0 and 1 belong to the first call. The second call begins at byte 10 and never asks
  // for 0-9 again.
  EXPECT_EQ(reqs[2].header("range"), "bytes=10-19");
  EXPECT_EQ(reqs[3].header("range"), "bytes=20-29");
  EXPECT_EQ(read_file(part()), content);
}

TEST_F(Chunks, RepliesThatAreNotTheAskedRangeFail) {
  // Each reply breaks one condition. The first has status 200 instead of 206. The second has the
  // right length but covers 5-14, and the third claims 0-9 but carries only 4 of the 10 bytes.
  struct Case {
    std::string name;
    Reply reply;
  } cases[] = {
      {"whole file", Reply::with(200, content)},
      {"other range", Reply::with(206, content.substr(5, 10), {{"Content-Range", "bytes 5-14/30"}})},
      {"short range", Reply::with(206, content.substr(0, 4), {{"Content-Range", "bytes 0-9/30"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the part file of the row before would be taken up as something to resume.
    fs::remove(part());
    hub.reply("/f", c.reply);
    CountingProgress progress;
    std::stop_source stop;
    auto r = hub_download_chunks(api(1), hub.url("/f"), 30, part(), progress, stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HubApiError::Kind::RequestError) << r.error().debug();
    EXPECT_EQ(fs::file_size(part()), 38u);
  }
}

TEST_F(Chunks, ExistingPartFiles) {
  hub.handle("/f", [this](const RecordedRequest& r) { return Reply::range(content, r); });
  // Seven bytes cannot be content plus trailer, so the transfer starts over. The trailer is a
  // little-endian 64-bit number: 0x14 is 20, which leaves only the last range to fetch. 0x28 is
  // 40, beyond the 30 bytes, so no range is left to ask for.
  struct Case {
    std::string name;
    std::string part;
    std::vector<std::string> ranges;
  } cases[] = {
      {"other size: from the start", std::string(7, 'z'), {"bytes=0-9", "bytes=10-19", "bytes=20-29"}},
      {"trailer at 20", content.substr(0, 20) + std::string(10, '\0') + std::string("\x14\0\0\0\0\0\0\0", 8),
       {"bytes=20-29"}},
      {"trailer past the end", content + std::string("\x28\0\0\0\0\0\0\0", 8), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(part(), std::ios::binary | std::ios::trunc) << c.part;
    const size_t before = hub.requests().size();
    CountingProgress progress;
    std::stop_source stop;
    auto r = hub_download_chunks(api(1), hub.url("/f"), 30, part(), progress, stop.get_token());
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    auto reqs = hub.requests();
    std::vector<std::string> asked;
    for (size_t i = before; i < reqs.size(); ++i) asked.push_back(*reqs[i].header("range"));
    EXPECT_EQ(asked, c.ranges);
    EXPECT_EQ(fs::file_size(part()), 30u);
  }
}

TEST_F(Chunks, CancelEndsEveryRangeFirstAndTheTrailerResumes) {
  hub.handle("/f", [this](const RecordedRequest& r) {
    Reply stall = Reply::range(content, r);
    // Each reply sends 3 of its 10 bytes and then hangs, so only the cancel can end the transfer.
    stall.stall_after = 3;
    return stall;
  });
  CountingProgress progress;
  std::stop_source stop;
  std::thread canceller([&] {
    hub.wait_for(3);
    stop.request_stop();
  });
  auto r = hub_download_chunks(api(4), hub.url("/f"), 30, part(), progress, stop.get_token());
  // Joined before the first ASSERT, because that may return early and destroying a joinable thread
  // ends the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HubApiError::Kind::Cancelled);
  EXPECT_EQ(fs::file_size(part()), 38u);
  // Four streams are allowed, but there are only three ranges to hand out.
  EXPECT_LE(hub.max_in_flight(), 3u);
}

TEST_F(Chunks, AFullDiskFailsWithTheSystemsText) {
  hub.handle("/f", [this](const RecordedRequest& r) { return Reply::range(content, r); });
  // A link to the full device: writes go through it; nothing here removes the part file.
  fs::create_symlink("/dev/full", part());
  CountingProgress progress;
  std::stop_source stop;
  auto r = hub_download_chunks(api(2), hub.url("/f"), 30, part(), progress, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "IoError(\"No space left on device (os error 28)\")");
  EXPECT_TRUE(commits.empty());
  EXPECT_TRUE(fs::is_symlink(part()));
}

TEST(HubLock, HeldElsewhereFailsWithThePathAndCancelEndsTheWait) {
  murvelle::testing::TempDir dir;
  HttpTestServer hub;
  auto api = HubApi::build(options_for(hub, dir.path()));
  const fs::path blob = dir.path() / "blobs" / "tag";
  fs::create_directories(blob.parent_path());
  // A flock belongs to the open file description, so this separate open blocks the code under test
  // even inside the same process.
  int other = ::open((blob.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto r = hub_lock_blob(api, blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "LockAcquisition(\"" + blob.string() + ".lock\")");

  auto slow = api;
  // With an hour between attempts, the test can finish soon only if the cancel interrupts the wait
  // itself.
  slow.options.lock_retry = std::chrono::hours(1);
  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  auto cancelled = hub_lock_blob(slow, blob, stop.get_token());
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, HubApiError::Kind::Cancelled);

  ::close(other);
  // Closing the descriptor released the outside lock. The result stays in scope, so its lock is
  // still held when the second attempt runs.
  auto mine = hub_lock_blob(api, blob);
  ASSERT_TRUE(mine.has_value());
  // Two tasks of one process exclude each other too.
  auto second = hub_lock_blob(api, blob);
  EXPECT_FALSE(second.has_value());
}

}  // namespace
}  // namespace murvelle::hub
