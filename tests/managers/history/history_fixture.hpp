/*
 * Runs a real history manager against a temporary data folder and lets tests look at the results
 * from outside. The manager takes its settings and events from the fake shell and its time from
 * the clock member, while the SQL helpers open connections of their own to the same file and so
 * see what was really written. Create the manager before using the row helpers, because its
 * creation makes the table and the recordings folder. Set the retention rule before a save as
 * well, since saving also cleans up.
 */
#pragma once
// A data folder, a fake shell with the history event mounted, a settable clock, and raw
// access to the database the manager writes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ipc/events.hpp"
#include "managers/history/history_manager.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::history::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream closes at the end of the statement, so the bytes are in the file on return.
// An existing file is replaced.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class HistoryFixture : public ::testing::Test {
 protected:
  HistoryFixture() {
    // The body runs after the members below are built, so the shell already exists. Without the
    // mounted event the manager's announcements would fail and only be logged.
    shell->manage(std::make_shared<ipc::EventRegistry>());
    shell->try_state<ipc::EventRegistry>()->mount({{kHistoryEvent, {"HistoryUpdatePayload", 1}}});
  }

  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path db_path() const { return data() / "history.db"; }
  std::filesystem::path recordings() const { return data() / "recordings"; }

  // Each call opens the database anew and hands back any failure, which the opening tests need;
  // manager() keeps one instance for the rest of the test.
  Result<std::shared_ptr<HistoryManager>> make() {
    ManagerOptions options;
    // Captures the fixture, so the manager must not use its clock after the fixture is gone. The
    // time is read at each call, so a changed clock counts at once.
    options.now = [this] { return clock.load(); };
    return HistoryManager::create(shell, options);
  }
  HistoryManager& manager() {
    if (!made) made = make().value();
    return *made;
  }

  sqlite::Connection raw() { return sqlite::Connection::open(db_path()).value(); }
  void sql(const std::string& text) {
    // The connection is a temporary that closes after this statement, so it holds no lock
    // afterwards. A failed ASSERT below leaves only this helper, not the calling test.
    auto r = raw().execute_batch(text);
    ASSERT_TRUE(r) << r.error() << "\n" << text;
  }
  // The query must name its result v. A failure gives -999, which no test expects.
  int64_t scalar(const std::string& query) {
    auto c = raw();
    return c.query_row(query, {}, [](const sqlite::Row& r) { return r.integer("v"); }).value_or(-999);
  }
  // A row as the dictation flow writes it, with a recording of that name.
  int64_t add_row(int64_t timestamp, bool saved = false, const std::string& source = "microphone",
                  std::string file_name = "") {
    auto c = raw();
    // AUTOINCREMENT remembers the highest id ever used, so the next one comes from there and not
    // from the rows: after rows 1 and 2, with 2 deleted, it is 3. COALESCE covers the table's
    // first insert, before a sequence row exists.
    const int64_t next = c.query_row("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'transcription_history'), 0) + 1 AS n", {},
                                     [](const sqlite::Row& r) { return r.integer("n"); }).value();
    if (file_name.empty()) file_name = "rec-" + std::to_string(next) + ".wav";
    c.execute("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, source) "
              "VALUES (?1, ?2, ?3, 'T', ?4, ?5)",
              {file_name, timestamp, int64_t{saved ? 1 : 0}, "text " + std::to_string(next), source})
        .value();
    // A name that would lead out of the folder gets a row but no file.
    if (file_name.find('/') == std::string::npos && file_name != "..") write_file(recordings() / file_name, "RIFF");
    return c.last_insert_rowid();
  }
  std::vector<int64_t> ids() {
    auto c = raw();
    auto stmt = c.prepare("SELECT id FROM transcription_history ORDER BY id").value();
    std::vector<int64_t> out;
    while (stmt.step().value_or(false)) out.push_back(stmt.row().integer("id").value());
    return out;
  }
  void retention(settings::RecordingRetentionPeriod period, uint64_t limit = 5) {
    ASSERT_TRUE(settings::update_settings(*shell, [&](settings::AppSettings& s) {
      s.recording_retention_period = period;
      s.history_limit = limit;
    }));
  }
  // Compact texts of the history events sent so far.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell->emitted())
      if (e.event == kHistoryEvent) out.push_back(e.payload.dump());
    return out;
  }

  // Order matters: the shell is built from the folder's path, and the fixture's hold on the
  // manager is released first, while clock, shell and folder still exist.
  murvelle::testing::AppTempDir dir{"history"};
  std::shared_ptr<platform::FakeShell> shell = platform::FakeShell::create(dir.path());
  std::atomic<int64_t> clock{1741165620};
  std::shared_ptr<HistoryManager> made;
};

}  // namespace murvelle::history::testing
