// The history's hot paths on a large database: a page of the list (against the same query
// on a bare connection), the clean-up after a save, the whole list as JSON, one connection,
// and the one-off clean-up of 100,000 rows.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "ipc/events.hpp"
#include "managers/history/history_manager.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"

namespace {

using namespace murvelle;
namespace fs = std::filesystem;

// A throwaway history: a fake shell in its own temporary directory, the retention settings stored
// first, then the manager, then `rows` entries. Nothing here creates the .wav files the entries
// name.
struct Bed {
  explicit Bed(int rows, settings::RecordingRetentionPeriod period, uint64_t limit) {
    root = fs::temp_directory_path() / ("murvelle-history-bench-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(rows) + "-" + std::to_string(limit));
    fs::remove_all(root);
    shell = platform::FakeShell::create(root);
    shell->manage(std::make_shared<ipc::EventRegistry>());
    (void)settings::update_settings(*shell, [&](settings::AppSettings& s) {
      s.recording_retention_period = period;
      s.history_limit = limit;
    });
    manager = history::HistoryManager::create(shell).value();
    auto db = manager->open_connection().value();
    (void)db.execute_batch("BEGIN");
    // One transaction wraps the loop, since SQLite would otherwise commit each insert by itself,
    // 100,000 times for the large bed. Row 1 gets timestamp 1700000001 and each later row one
    // second more; columns left out take the table's defaults.
    for (int i = 1; i <= rows; ++i)
      (void)db.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       {"murvelle-" + std::to_string(i) + ".wav", int64_t{1700000000} + i,
                        history::format_recording_title(1700000000 + i),
                        std::string("A dictated sentence of ordinary length, number ") + std::to_string(i)});
    (void)db.execute_batch("COMMIT");
  }
  ~Bed() {
    // The manager and then the shell are let go before the directory is deleted, so this bed does
    // not hold on to files being removed.
    manager.reset();
    shell.reset();
    fs::remove_all(root);
  }
  fs::path root;
  std::shared_ptr<platform::FakeShell> shell;
  std::shared_ptr<history::HistoryManager> manager;
};

// Built on the first call and kept until exit, so the 100,000 inserts are paid once for the
// benchmarks that read it. They call it before their loop, which keeps the filling out of the
// timing.
Bed& large() {
  static Bed bed(100000, settings::RecordingRetentionPeriod::Never, 5);
  return bed;
}

void BM_PageOf50(benchmark::State& state) {
  auto& m = *large().manager;
  for (auto _ : state) {
    auto page = m.get_history_entries(std::nullopt, 50);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageOf50)->Unit(benchmark::kMicrosecond);

// The same query and columns on a bare connection opened per call, as every operation does.
void BM_PageOf50BareSqlite(benchmark::State& state) {
  const std::string path = large().manager->db_path().string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. NOMUTEX
    // drops the connection's own lock, which a single thread can do without.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
                       "post_process_prompt, post_process_requested, source FROM transcription_history WHERE "
                       "source = 'microphone' ORDER BY id DESC LIMIT ?1",
                       -1, &stmt, nullptr);
    // 50 + 1: one row past the page, the usual way to learn whether another page follows.
    sqlite3_bind_int64(stmt, 1, 51);
    int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Column numbers follow the SELECT list: 0, 2, 3 and 8 are id, timestamp, saved and
      // post_process_requested, the rest are read as text. Reordering the query means changing
      // both lists.
      for (int c : {0, 2, 3, 8}) sum += sqlite3_column_int64(stmt, c);
      for (int c : {1, 4, 5, 6, 7, 9}) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
        // Asked after sqlite3_column_text, so it is the length of that UTF-8 text; a NULL column
        // adds 0.
        sum += sqlite3_column_bytes(stmt, c);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PageOf50BareSqlite)->Unit(benchmark::kMicrosecond);

// After a save at history_limit 10,000 with 10,000 unsaved rows: nothing is past the limit.
void BM_CleanupAtLimit(benchmark::State& state) {
  // Clean-up removes nothing at this limit, so the bed stays the same and one fill serves every
  // iteration.
  static Bed bed(10000, settings::RecordingRetentionPeriod::PreserveLimit, 10000);
  for (auto _ : state) {
    auto r = bed.manager->cleanup_old_entries();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CleanupAtLimit)->Unit(benchmark::kMicrosecond);

void BM_AllEntriesToJson(benchmark::State& state) {
  static Bed bed(10000, settings::RecordingRetentionPeriod::Never, 5);
  for (auto _ : state) {
    auto page = bed.manager->get_history_entries(std::nullopt, std::nullopt);
    auto text = history::to_json(*page).dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_AllEntriesToJson)->Unit(benchmark::kMillisecond);

void BM_OpenAndClose(benchmark::State& state) {
  auto& m = *large().manager;
  for (auto _ : state) {
    // The connection goes out of scope at the end of each pass, so closing it is timed too.
    auto c = m.open_connection();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_OpenAndClose)->Unit(benchmark::kMicrosecond);

// From never with 100,000 rows to preserve_limit 5: one transaction, then the files.
void BM_CleanupOf100kRows(benchmark::State& state) {
  for (auto _ : state) {
    Bed bed(100000, settings::RecordingRetentionPeriod::Never, 5);
    (void)settings::update_settings(*bed.shell, [](settings::AppSettings& s) {
      // Switched only after the filling: with limit 5, 99,995 of the 100,000 unsaved rows are now
      // past it.
      s.recording_retention_period = settings::RecordingRetentionPeriod::PreserveLimit;
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = bed.manager->cleanup_old_entries();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(r);
  }
}
// Fixed at one iteration, as the library would otherwise repeat until enough time had been
// measured, filling 100,000 rows each time.
BENCHMARK(BM_CleanupOf100kRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The settings read that every clean-up starts with, for scale.
void BM_CleanupNever(benchmark::State& state) {
  static Bed bed(10, settings::RecordingRetentionPeriod::Never, 5);
  for (auto _ : state) benchmark::DoNotOptimize(bed.manager->cleanup_old_entries());
}
BENCHMARK(BM_CleanupNever)->Unit(benchmark::kMicrosecond);

}  // namespace
