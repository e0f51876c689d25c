/*
 * Pins down the exact events that a model download sends to the shell, and the outcome of the
 * digest check on a downloaded file. FakeShell records what is emitted; the tests read that list
 * back and compare names and payload text. The digest cases run real files through verify_download
 * and look at the error, at whether the file survives and at the number of events.
 */
#include "managers/model/download/events.hpp"

#include <gtest/gtest.h>

#include "managers/model/download/verify.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <fstream>

namespace murvelle::managers::model::download {
namespace {

TEST(DownloadEvents, ProgressTextKeepsFieldOrderAndShortestPercentage) {
  // A total of 0 gives 0.0 instead of a division by zero, and 1 of 3 gives the shortest text that
  // reads back as the same number. The 1e-7 row fills the struct directly to reach the exponent
  // form.
  struct Case {
    DownloadProgress progress;
    std::string text;
  } cases[] = {
      {DownloadProgress::of("m", 1, 3), R"({"model_id":"m","downloaded":1,"total":3,"percentage":33.33333333333333})"},
      {DownloadProgress::of("m", 7, 0), R"({"model_id":"m","downloaded":7,"total":0,"percentage":0.0})"},
      {DownloadProgress::of("m", 5, 5), R"({"model_id":"m","downloaded":5,"total":5,"percentage":100.0})"},
      {{"m", 1, 2, 1e-7}, R"({"model_id":"m","downloaded":1,"total":2,"percentage":1e-7})"},
      {DownloadProgress::of("a\"b\n", 0, 10), R"({"model_id":"a\"b\n","downloaded":0,"total":10,"percentage":0.0})"},
  };
  for (const auto& c : cases) {
    // Compared as text, because the order of the fields matters here. The next check parses both
    // sides and so covers only the values.
    EXPECT_EQ(to_json_text(c.progress), c.text);
    EXPECT_EQ(nlohmann::json::parse(c.text), nlohmann::json::parse(to_json(c.progress).dump()));
  }
}

TEST(DownloadEvents, PayloadsAsTheShellReceivesThem) {
  auto app = platform::FakeShell::create();
  emit_failure_event(*app, kDownloadFailed, "m", "boom");
  emit_model_event(*app, kDownloadComplete, "q\"x");
  auto sink = app_event_sink(app, "m");
  sink({DownloadEventKind::VerificationStarted, {}});
  sink({DownloadEventKind::Progress, DownloadProgress::of("m", 1, 4)});
  sink({DownloadEventKind::VerificationCompleted, {}});
  auto events = app->emitted();
  // Must stop the test on a mismatch, since the lines below index into the list.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].event, "model-download-failed");
  EXPECT_EQ(events[0].payload.dump(), R"({"error":"boom","model_id":"m"})");
  EXPECT_EQ(events[1].payload.get<std::string>(), "q\"x");
  EXPECT_EQ(events[2].event, "model-verification-started");
  EXPECT_EQ(events[3].payload.dump(), R"({"model_id":"m","downloaded":1,"total":4,"percentage":25.0})");
  EXPECT_EQ(events[4].event, "model-verification-completed");
}

TEST(DownloadVerification, DigestTable) {
  testing::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir.path() / name, std::ios::binary) << data;
    return dir.path() / name;
  };
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string corrupt = "Download verification failed for model m: file is corrupt. Please retry.";
  // Without an expected digest the file is accepted unread against anything. A given digest must
  // match to the character: the right one in upper case or with a space after it counts as
  // corrupt, and the file is deleted.
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> expected;
    std::string error;                   // empty: success
    bool kept;
  } cases[] = {
      {"abc", abc, "", true},
      {"abc", std::nullopt, "", true},
      {"", empty, "", true},
      {"abd", abc, corrupt, false},
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", corrupt, false},
      {"abc", "", corrupt, false},
      {"abc", abc + " ", corrupt, false},
      {std::nullopt, abc, "Failed to verify download for model m: No such file or directory (os error 2). Please retry.", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own path, so a file kept by one cannot influence the next. The counter
    // goes up here, so the messages below number the cases from one.
    const auto path = dir.path() / ("f" + std::to_string(i++));
    if (c.content) write(path.filename(), *c.content);
    auto app = platform::FakeShell::create();
    auto r = verify_download(path, "m", c.expected, app_event_sink(app, "m"));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << i;
    EXPECT_EQ(std::filesystem::exists(path), c.kept) << i;
    auto events = app->emitted();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().event, "model-verification-started");
    // The started event goes out even when the file is missing; the completed event follows only
    // on success.
    EXPECT_EQ(events.size(), c.error.empty() ? 2u : 1u) << i;
  }
}

}  // namespace
}  // namespace murvelle::managers::model::download
