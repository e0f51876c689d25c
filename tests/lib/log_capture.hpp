#pragma once
// Captures every log record (console at trace) into a temporary file for assertions.
#include <unistd.h>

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
  // Lines without their date/time prefix: "[target][LEVEL] message". Reads beside the
  // writer: other threads may still be logging, and moving the stream's position would
  // make them overwrite what is already there.
  std::vector<std::string> lines() {
    std::fflush(file_);
    std::string all;
    char buf[65536];
    ssize_t n = 0;
    for (off_t at = 0; (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n) all.append(buf, n);
    std::vector<std::string> out;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      start = end + 1;
      // Skip "[YYYY-MM-DD][HH:MM:SS]".
      out.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return out;
  }
  // The lines that hold `part` (a level such as "][ERROR]", a piece of a message).
  std::vector<std::string> lines_containing(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(std::move(l));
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
