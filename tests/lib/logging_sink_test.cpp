/*
 * Exercises the running logger from start to stop and compares what reaches the console, the log
 * file and the webview callback. Each test takes a configuration with a fixed clock, an in-memory
 * console and a temporary folder, changes what it needs, starts logging, writes records and reads
 * the results. The logger and its two switches are global, so the fixture resets them around each
 * test. The file is usually read through a helper that stops logging first, so a test that wants
 * to write more has to start again. Rotation, loss of the file and writing from several threads
 * are covered as well.
 */
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/logging.hpp"

namespace murvelle::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A fixed instant in UTC; `kStamp` is the same instant as the log prints it.
const system_clock::time_point kWhen =
    sys_days{year{2025} / March / 4} + hours{9} + minutes{5} + seconds{7};
constexpr const char* kStamp = "[2025-03-04][09:05:07]";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Console output kept in memory.
class Capture {
 public:
  // `stream_` must remain the last member. The buffer pointer and size are initialised before the
  // stream is opened; in the other order their initialisers would overwrite what `open_memstream`
  // had stored.
  Capture() : stream_(open_memstream(&data_, &size_)) {}
  ~Capture() {
    // Closing comes before freeing, because it flushes into the buffer and may still move it.
    std::fclose(stream_);
    std::free(data_);
  }
  std::FILE* stream() const { return stream_; }
  std::string text() {
    // `data_` and `size_` are only up to date after a flush.
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* stream_;
};

class LoggingSinks : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char name[] = "/tmp/murvelle-log-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    FILE_LOG_LEVEL = 4;
    WEBVIEW_LOG_ENABLED = false;
  }
  void TearDown() override {
    // Logging stops first, while the console stream and the folder it writes to still exist. Tests
    // may have stopped it already, so a second stop has to be harmless.
    stop_logging();
    FILE_LOG_LEVEL = 4;
    WEBVIEW_LOG_ENABLED = false;
    fs::remove_all(dir_);
  }

  // The `logs` folder is not created here; starting the logger has to do that.
  LoggingConfig config() {
    LoggingConfig c;
    c.log_dir = dir_ / "logs";
    c.clock = [] { return kWhen; };
    c.console_stream = console_.stream();
    return c;
  }
  void start(LoggingConfig c) { start_logging(std::move(c)); }
  void start() { start(config()); }

  fs::path log_file() const { return dir_ / "logs" / "murvelle.log"; }
  // Ends logging before it reads, so records logged afterwards are dropped until the next `start`.
  std::string file_text() {
    stop_logging();
    return read_file(log_file());
  }
  static std::string line(const char* target, const char* level, const std::string& message) {
    return std::string(kStamp) + "[" + target + "][" + level + "] " + message + "\n";
  }

  fs::path dir_;
  Capture console_;
};

TEST_F(LoggingSinks, LineFormatOnConsoleAndFile) {
  start();
  info("murvelle_lib::settings", "loaded {} keys", 42);
  const std::string expected = line("murvelle_lib::settings", "INFO", "loaded 42 keys");
  // Spelled out in full, so that a mistake shared by the logger and the `line` helper would still
  // show.
  EXPECT_EQ(expected.rfind("[2025-03-04][09:05:07][murvelle_lib::settings][INFO] ", 0), 0u);
  EXPECT_EQ(console_.text(), expected);
  EXPECT_EQ(file_text(), expected);
}

// Line breaks in both target and message are written as a backslash and a letter, so one record
// remains one line and its text cannot pass for a second record.
TEST_F(LoggingSinks, LineBreaksInMessagesCannotForgeLines) {
  start();
  log(Level::Warn, "webview\nx", "a\nb\r\n[2025-01-01][00:00:00][murvelle_lib][ERROR] forged");
  EXPECT_EQ(file_text(),
            line("webview\\nx", "WARN",
                 "a\\nb\\r\\n[2025-01-01][00:00:00][murvelle_lib][ERROR] forged"));
}

TEST_F(LoggingSinks, DefaultsSendDebugToFileButNotConsole) {
  start();
  error("t", "e");
  info("t", "i");
  debug("t", "d");
  trace("t", "t");
  EXPECT_EQ(console_.text(), line("t", "ERROR", "e") + line("t", "INFO", "i"));
  EXPECT_EQ(file_text(),
            line("t", "ERROR", "e") + line("t", "INFO", "i") + line("t", "DEBUG", "d"));
}

// Each number lets through that many of the five levels: 3 gives error, warn and info, so three
// lines. Values above 5 act like 5.
TEST_F(LoggingSinks, FileLevelGatesTheFile) {
  struct Row {
    uint8_t file_level;
    int records;  // how many of error..trace reach the file
  };
  for (const Row& row : std::vector<Row>{{0, 0}, {1, 1}, {3, 3}, {5, 5}, {9, 5}}) {
    // Files are appended to across starts, so without this the count would include the previous
    // row's records.
    fs::remove(log_file());
    start();
    // Set after the start, which shows that a running logger follows the change.
    FILE_LOG_LEVEL = row.file_level;
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
      log(level, "t", "m");
    const std::string text = file_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), row.records)
        << "FILE_LOG_LEVEL " << int(row.file_level) << ": " << text;
  }
}

TEST_F(LoggingSinks, WebviewFollowsSwitchAndFileLevel) {
  struct Got {
    std::string message;
    Level level;
  };
  std::mutex mutex;
  std::vector<Got> got;
  LoggingConfig c = config();
  // The list is checked right after each logging call, so the callback must have run by the time
  // that call returns.
  c.webview = [&](const std::string& message, Level level) {
    std::lock_guard lock(mutex);
    got.push_back({message, level});
  };
  start(std::move(c));

  error("t", "while off");
  EXPECT_TRUE(got.empty());

  WEBVIEW_LOG_ENABLED = true;
  FILE_LOG_LEVEL = 2;
  error("t", "a\nb");
  warn("t", "w");
  info("t", "i");
  ASSERT_EQ(got.size(), 2u);
  // The webview gets the bare message: no stamp, and the line break unchanged.
  EXPECT_EQ(got[0].message, "a\nb");
  EXPECT_EQ(got[0].level, Level::Error);
  EXPECT_EQ(got[1].level, Level::Warn);

  // Level 0 silences the webview too, although its own switch is still on.
  FILE_LOG_LEVEL = 0;
  error("t", "none");
  EXPECT_EQ(got.size(), 2u);
}

// The callback logs a record of its own. If that were forwarded, the callback would call itself
// without end; it must reach the file only, after the record that caused it.
TEST_F(LoggingSinks, RecordLoggedByTheWebviewCallbackIsNotForwardedAgain) {
  int calls = 0;
  LoggingConfig c = config();
  c.webview = [&](const std::string&, Level) {
    ++calls;
    warn("murvelle_lib::webview", "emit failed");
  };
  start(std::move(c));
  WEBVIEW_LOG_ENABLED = true;
  info("t", "hello");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(file_text(),
            line("t", "INFO", "hello") + line("murvelle_lib::webview", "WARN", "emit failed"));
}

TEST_F(LoggingSinks, RotatesBeforeAWriteThatWouldPassTheMaximum) {
  // This record is 53 bytes long. After 499'990 bytes it would end at 500'043, so the file is
  // rotated first; after 499'947 it ends at exactly 500'000, which is still allowed.
  const std::string record = line("t", "INFO", "twenty bytes or more");
  struct Row {
    size_t existing;
    bool rotated;
  };
  for (const Row& row : std::vector<Row>{{499'990, true}, {500'000 - record.size(), false}}) {
    fs::create_directories(log_file().parent_path());
    write_file(log_file(), row.existing);
    start();
    info("t", "twenty bytes or more");
    const std::string text = file_text();
    if (row.rotated) {
      EXPECT_EQ(text, record);
    } else {
      EXPECT_EQ(text.size(), 500'000u);
      EXPECT_EQ(text.substr(row.existing), record);
    }
  }
}

// At start the rule is stricter than before a write: a file of exactly 500'000 bytes is emptied
// before any record arrives.
TEST_F(LoggingSinks, FileAtTheMaximumIsStartedAfreshAtStart) {
  fs::create_directories(log_file().parent_path());
  write_file(log_file(), 500'000);
  start();
  EXPECT_EQ(fs::file_size(log_file()), 0u);
  info("t", "first");
  EXPECT_EQ(file_text(), line("t", "INFO", "first"));
}

// A record is never cut. It replaces the file that held "before", stands there whole although it
// exceeds the maximum, and is itself cleared at the next start.
TEST_F(LoggingSinks, RecordLongerThanTheMaximumGoesIntoAFreshFile) {
  start();
  info("t", "before");
  const std::string big(600'000, 'b');
  log(Level::Info, "t", big);
  stop_logging();
  EXPECT_EQ(read_file(log_file()), line("t", "INFO", big));

  start();
  info("t", "after");
  EXPECT_EQ(file_text(), line("t", "INFO", "after"));
}

TEST_F(LoggingSinks, SizeIsTakenFromTheFileItself) {
  start();
  info("t", "first");
  // Another writer appends to the same file; its bytes count towards the maximum.
  std::ofstream(log_file(), std::ios::binary | std::ios::app) << std::string(499'990, 'o');
  // A logger that counted only its own output would think the file held 38 bytes and append. With
  // the foreign bytes it holds 500'028, so this record must open a fresh file.
  info("t", "second");
  EXPECT_EQ(file_text(), line("t", "INFO", "second"));
}

// The file is deleted, rotated away or replaced while the program runs: later records go to
// whatever file the path names now, not to the lost one.
TEST_F(LoggingSinks, FileGoneFromItsPathIsOpenedAgain) {
  struct Row {
    const char* name;
    void (*act)(const fs::path& file);
    const char* left_at_path;  // what the path held before "after" was written
    bool needs_time;           // only the periodic check can see it
  };
  const Row rows[] = {
      {"deleted", [](const fs::path& f) { fs::remove(f); }, "", false},
      {"folder deleted", [](const fs::path& f) { fs::remove_all(f.parent_path()); }, "", false},
      {"renamed away", [](const fs::path& f) { fs::rename(f, f.string() + ".1"); }, "", true},
      {"replaced",
       [](const fs::path& f) {
         // Renaming another file over the log leaves a file at the path, so checking that one
         // exists is not enough to notice the change.
         const fs::path other = f.string() + ".new";
         std::ofstream(other, std::ios::binary) << "other\n";
         fs::rename(other, f);
       },
       "other\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(log_file().parent_path());
    // Shared with the clock, so the test can move time forward without waiting.
    auto now = std::make_shared<system_clock::time_point>(kWhen);
    LoggingConfig c = config();
    c.clock = [now] { return *now; };
    start(std::move(c));
    info("t", "before");
    row.act(log_file());
    // Three seconds are enough for the periodic check and turn the stamp into 09:05:10. In the
    // other rows the clock stands still, so the loss must be noticed without it.
    if (row.needs_time) *now += seconds{3};
    info("t", "after");
    stop_logging();
    const std::string stamp = row.needs_time ? "[2025-03-04][09:05:10]" : kStamp;
    EXPECT_EQ(read_file(log_file()), std::string(row.left_at_path) + stamp + "[t][INFO] after\n");
    // The file that was moved away must hold the first record only.
    if (fs::exists(log_file().string() + ".1")) {
      EXPECT_EQ(read_file(log_file().string() + ".1"), line("t", "INFO", "before"));
    }
  }
}

TEST_F(LoggingSinks, RecordsFromManyThreadsStayWholeLines) {
  LoggingConfig c = config();
  c.console = ConsoleFilter::parse("off").value();
  start(std::move(c));
  constexpr int kThreads = 4, kRecords = 500;
  {
    // The threads are joined at the end of this block, before `file_text` stops logging; a record
    // written after that would be lost. All 2000 lines together stay far below the maximum, so no
    // rotation upsets the count.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < kRecords; ++i) info("t", "writer {} record {}", t, i);
      });
  }
  std::istringstream text(file_text());
  int lines = 0;
  for (std::string l; std::getline(text, l); ++lines)
    ASSERT_EQ(l.rfind(std::string(kStamp) + "[t][INFO] writer ", 0), 0u) << l;
  EXPECT_EQ(lines, kThreads * kRecords);
}

TEST_F(LoggingSinks, AppendsAcrossStarts) {
  start();
  info("t", "one");
  stop_logging();
  start();
  info("t", "two");
  EXPECT_EQ(file_text(), line("t", "INFO", "one") + line("t", "INFO", "two"));
}

TEST_F(LoggingSinks, GoesOnWithoutFileWhenTheFolderCannotBeMade) {
  // A regular file where a parent folder is needed makes creating the log folder fail.
  write_file(dir_ / "blocker", 1);
  LoggingConfig c = config();
  c.log_dir = dir_ / "blocker" / "logs";
  start(std::move(c));
  info("t", "still on the console");
  const std::string text = console_.text();
  const std::string warning =
      std::string(kStamp) + "[murvelle_lib][WARN] Failed to create the log folder ";
  EXPECT_EQ(text.rfind(warning, 0), 0u) << text;
  EXPECT_NE(text.find(line("t", "INFO", "still on the console")), std::string::npos);
  // With no file to write, only the console's info level counts. The file level of 4 would
  // otherwise have made debug enabled.
  EXPECT_FALSE(enabled(Level::Debug, "t"));
}

TEST_F(LoggingSinks, PendingWarningIsLoggedOnceRunning) {
  LoggingConfig c = config();
  // Carries a warning found before logging runs; it is written at start, with no further call.
  c.pending_warning = "filter ignored";
  start(std::move(c));
  EXPECT_EQ(console_.text(), line("murvelle_lib", "WARN", "filter ignored"));
}

TEST_F(LoggingSinks, RecordsBeforeStartAreDropped) {
  stop_logging();
  EXPECT_FALSE(enabled(Level::Error, "t"));
  error("t", "early");
  start();
  error("t", "late");
  EXPECT_EQ(console_.text(), line("t", "ERROR", "late"));
  EXPECT_EQ(file_text(), line("t", "ERROR", "late"));
}

}  // namespace
}  // namespace murvelle::logging
