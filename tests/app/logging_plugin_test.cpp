/*
 * Checks the log command that pages call: how it reads a level, what it writes to the console and
 * which calls it refuses. The fixture starts the process-wide logging with an in-memory stream as
 * its console and a fixed clock, so whole lines can be compared. Each command test sends its
 * arguments through call(), which keeps the reply and whether the command was taken, and may then
 * read the text with console(). Logging has to stop before the stream is closed.
 */
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/logging_plugin.hpp"

namespace murvelle::logging {
namespace {

using platform::Json;

// Numbers outside 1 to 5 give no level, and neither does true, which must not pass as 1. Names are
// accepted in lower and upper case.
TEST(LoggingPlugin, WebviewLevelNumbersRunFromTraceToError) {
  struct Row {
    Json value;
    std::optional<Level> level;
  };
  for (const Row& row : std::vector<Row>{{1, Level::Trace},
                                         {2, Level::Debug},
                                         {3, Level::Info},
                                         {4, Level::Warn},
                                         {5, Level::Error},
                                         {"warn", Level::Warn},
                                         {"ERROR", Level::Error},
                                         {0, std::nullopt},
                                         {6, std::nullopt},
                                         {"loud", std::nullopt},
                                         {true, std::nullopt}}) {
    auto level = level_from_webview(row.value);
    if (row.level)
      EXPECT_EQ(level.value_or(Level::Trace), *row.level) << row.value.dump();
    else
      EXPECT_FALSE(level) << row.value.dump();
  }
}

class LoggingPluginCommand : public testing::Test {
 protected:
  void SetUp() override {
    // The stream allocates the buffer and updates both variables on a flush or close; the buffer
    // is the fixture's to free. It must exist before config() copies the pointer.
    stream_ = open_memstream(&data_, &size_);
    plugin_.emplace(config());
    // What the plugin's setup() does; it needs nothing else from the shell.
    start_logging(config());
  }
  LoggingConfig config() const {
    LoggingConfig c;
    // The lowest threshold, so that the DEBUG line in the tests is not filtered out.
    c.console = ConsoleFilter::parse("trace").value();
    c.console_stream = stream_;
    c.clock = [] { return std::chrono::system_clock::time_point{}; };
    return c;
  }
  void TearDown() override {
    // Order matters: logging must let go of the stream before it closes, and closing may still
    // move the buffer that is freed last.
    stop_logging();
    std::fclose(stream_);
    std::free(data_);
  }
  std::string console() {
    // Without the flush, data_ and size_ may not yet show the latest lines.
    std::fflush(stream_);
    return std::string(data_, size_);
  }
  Result<Json> call(const std::string& command, Json args) {
    Result<Json> answer = fail("no reply");
    platform::InvokeRequest request{"main", command, std::move(args)};
    // The callback writes to a local variable, so this works for replies given before
    // handle_command returns. If none comes, the answer stays "no reply".
    handled_ = plugin_->handle_command(command, request,
                                       [&](Result<Json> r) { answer = std::move(r); });
    return answer;
  }

  std::optional<LogPlugin> plugin_;
  bool handled_ = false;
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* stream_ = nullptr;
};

TEST_F(LoggingPluginCommand, WritesTheRecordUnderItsLocation) {
  auto answer = call("log", {{"level", 4},
                             {"message", "from the page"},
                             {"location", "webview:app.tsx:12"},
                             {"file", "app.tsx"},
                             {"line", 12},
                             {"keyValues", Json::object()}});
  EXPECT_TRUE(handled_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // Without a location the line is filed under plain "webview".
  call("log", {{"level", "debug"}, {"message", "no location"}});
  EXPECT_EQ(console(),
            "[1970-01-01][00:00:00][webview:app.tsx:12][WARN] from the page\n"
            "[1970-01-01][00:00:00][webview][DEBUG] no location\n");
}

TEST_F(LoggingPluginCommand, RejectsBadArgumentsAndIgnoresOtherCommands) {
  EXPECT_FALSE(call("log", {{"level", 9}, {"message", "x"}}));
  // A refused call still counts as handled; an unknown command, further down, does not.
  EXPECT_TRUE(handled_);
  EXPECT_FALSE(call("log", {{"level", 3}}));
  EXPECT_FALSE(call("log", Json::array()));
  call("other", Json::object());
  EXPECT_FALSE(handled_);
  EXPECT_EQ(plugin_->name(), "log");
}

}  // namespace
}  // namespace murvelle::logging
