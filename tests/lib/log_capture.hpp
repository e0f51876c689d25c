#pragma once
// Captures every log record (console at trace) into a temporary file for assertions.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/logging.hpp"

namespace murvelle::testing {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    logging::LoggingConfig config;
    config.console = *logging::ConsoleFilter::parse("trace");
    config.console_stream = file_;
    logging::start_logging(std::move(config));
  }
  ~LogCapture() {
    logging::stop_logging();
    std::fclose(file_);
  }
  // Lines without their date/time prefix: "[target][LEVEL] message".
  std::vector<std::string> lines() {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, file_)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      // Skip "[YYYY-MM-DD][HH:MM:SS]".
      out.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return out;
  }
  bool contains(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  std::FILE* file_;
};

}  // namespace murvelle::testing
