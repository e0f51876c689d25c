// Cost of one record: dropped by the filters, and written to the log file.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "lib/logging.hpp"

namespace logging = murvelle::logging;

namespace {

struct TempDir {
  TempDir() {
    char name[] = "/tmp/murvelle-log-bench-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

struct DevNull {
  std::FILE* file = std::fopen("/dev/null", "w");
  ~DevNull() { std::fclose(file); }
};

// A trace record with the default levels: no sink takes it.
void BM_FilteredOutRecord(benchmark::State& state) {
  DevNull null;
  logging::LoggingConfig config;
  config.console_stream = null.file;
  logging::start_logging(std::move(config));
  logging::FILE_LOG_LEVEL = 4;
  int i = 0;
  for (auto _ : state) logging::trace("murvelle_lib::audio", "frame {} energy {}", ++i, 0.25);
  logging::stop_logging();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutRecord);

// The console rules must be scanned before the record is dropped.
void BM_FilteredOutByConsoleRule(benchmark::State& state) {
  DevNull null;
  logging::LoggingConfig config;
  config.console = logging::ConsoleFilter::parse("info,murvelle_lib::settings=trace").value();
  config.console_stream = null.file;
  logging::start_logging(std::move(config));
  logging::FILE_LOG_LEVEL = 4;
  int i = 0;
  for (auto _ : state) logging::trace("murvelle_lib::audio", "frame {} energy {}", ++i, 0.25);
  logging::stop_logging();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutByConsoleRule);

// An info record formatted and appended to the log file (rotating as it fills).
void BM_FileRecord(benchmark::State& state) {
  static TempDir dir;
  if (state.thread_index() == 0) {
    logging::LoggingConfig config;
    config.console = logging::ConsoleFilter::parse("off").value();
    config.log_dir = dir.path;
    logging::start_logging(std::move(config));
    logging::FILE_LOG_LEVEL = 4;
  }
  int i = 0;
  for (auto _ : state)
    logging::info("murvelle_lib::managers::audio", "recorded {} samples at {} Hz", ++i, 16000);
  if (state.thread_index() == 0) logging::stop_logging();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileRecord);
BENCHMARK(BM_FileRecord)->Threads(4)->UseRealTime();

}  // namespace
