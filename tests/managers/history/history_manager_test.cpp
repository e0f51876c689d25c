// The history manager on real database files: opening and migrating, saving and titles,
// retention and deletion.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/log_capture.hpp"
#include "managers/history/history_fixture.hpp"

namespace murvelle::history {
namespace {

using settings::RecordingRetentionPeriod;
using testing::read_file;
using testing::write_file;

// SQLite stores the CREATE TABLE text as written and splices each added column in before the
// closing bracket, which is why a comma follows the line break. The comparison therefore covers
// the spacing of the migration steps too.
constexpr const char* kCurrentSql =
    "CREATE TABLE transcription_history (\n            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            file_name TEXT NOT NULL,\n            timestamp INTEGER NOT NULL,\n"
    "            saved BOOLEAN NOT NULL DEFAULT 0,\n            title TEXT NOT NULL,\n"
    "            transcription_text TEXT NOT NULL\n        , post_processed_text TEXT, post_process_prompt TEXT, "
    "source TEXT NOT NULL DEFAULT 'microphone', post_process_requested BOOLEAN NOT NULL DEFAULT 0)";

class Opening : public testing::HistoryFixture {};

TEST_F(Opening, FirstStartCreatesBothAndMigratesOnce) {
  {
    murvelle::testing::LogCapture log;
    ASSERT_TRUE(make());
    EXPECT_TRUE(log.contains("[murvelle_lib::managers::history][INFO] Database migrated from version 0 to 5"));
  }
  EXPECT_TRUE(std::filesystem::is_directory(recordings()));
  EXPECT_EQ(scalar("SELECT user_version AS v FROM pragma_user_version"), 5);
  auto c = raw();
  EXPECT_EQ(c.query_row("SELECT sql FROM sqlite_master WHERE name = 'transcription_history'", {},
                        [](const sqlite::Row& r) { return r.text("sql"); })
                .value_or("?"),
            kCurrentSql);
  // Taken before the second opening; equal bytes afterwards show that opening an up-to-date
  // database writes nothing.
  const std::string bytes = read_file(db_path());
  murvelle::testing::LogCapture log;
  ASSERT_TRUE(make());
  EXPECT_TRUE(log.contains("[murvelle_lib::managers::history][DEBUG] Database already at latest version 5"));
  EXPECT_EQ(read_file(db_path()), bytes);
}

// A database at `version` as that version's steps leave it, with one row.
void build_at(const std::filesystem::path& path, int version) {
  auto c = sqlite::Connection::open(path).value();
  const auto& steps = history_migrations();
  // The bound of 5 lets version 6 run the five known steps and merely carry a higher number.
  // Version -1 runs none and stays without a table.
  for (int i = 0; i < version && i < 5; ++i) ASSERT_TRUE(c.execute_batch(steps[static_cast<size_t>(i)]));
  if (version >= 1) {
    ASSERT_TRUE(c.execute_batch("INSERT INTO transcription_history (file_name, timestamp, title, "
                                "transcription_text) VALUES ('a.wav', 1, 'old', 'kept')"));
  }
  // The steps are run by hand here, so the version number has to be set separately.
  ASSERT_TRUE(c.execute_batch("PRAGMA user_version = " + std::to_string(version)));
}

TEST_F(Opening, EveryKnownVersionReachesTheLatestAndKeepsItsRows) {
  for (int version = 0; version <= 5; ++version) {
    SCOPED_TRACE(version);
    std::filesystem::create_directories(data());
    // Removing the file makes each round start from the version under test and not from the
    // migrated database of the round before.
    std::filesystem::remove(db_path());
    build_at(db_path(), version);
    auto m = make();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(scalar("SELECT user_version AS v FROM pragma_user_version"), 5);
    // The old row was inserted without a source, so finding "microphone" shows that the column's
    // default reached it. Version 0 had no table to hold a row, hence the count of 0.
    EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM transcription_history WHERE transcription_text = 'kept' AND "
                     "source = 'microphone'"),
              version >= 1 ? 1 : 0);
  }
}

TEST_F(Opening, OldTrackerGivesTheVersionItRecorded) {
  struct Case {
    int applied;      // steps the old store ran
    const char* rows;  // its tracker rows
    const char* line;
  };
  // The second case has a fourth tracker row marked as unsuccessful. Only three steps count as
  // applied, so migration starts at step 4; counting the failed row would skip that step.
  for (const Case& c : {Case{5, "(1,1),(2,1),(3,1),(4,1),(5,1)",
                             "[murvelle_lib::managers::history][DEBUG] Database already at latest version 5"},
                        Case{3, "(1,1),(2,1),(3,1),(4,0)",
                             "[murvelle_lib::managers::history][INFO] Database migrated from version 3 to 5"}}) {
    SCOPED_TRACE(c.applied);
    std::filesystem::create_directories(data());
    std::filesystem::remove(db_path());
    build_at(db_path(), c.applied);
    // build_at has just set user_version, so it goes back to 0 here; otherwise the manager would
    // already know the version without the tracker.
    sql("PRAGMA user_version = 0; CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT, "
        "success BOOLEAN NOT NULL); INSERT INTO _sqlx_migrations (version, success) VALUES " + std::string(c.rows));
    murvelle::testing::LogCapture log;
    auto m = make();
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains("[murvelle_lib::managers::history][INFO] Migration tracking converted: user_version "
                             "set to " + std::to_string(c.applied)));
    EXPECT_EQ(scalar("SELECT user_version AS v FROM pragma_user_version"), 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM transcription_history WHERE transcription_text = 'kept'"), 1);
    // The tracker's rows stay after the conversion: five in the first case and four in the second,
    // the failed one included.
    EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM _sqlx_migrations"), 5 - (c.applied == 5 ? 0 : 1));
  }
}

TEST_F(Opening, DatabasesItDoesNotUnderstandAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> build;
    const char* error;
  };
  const std::vector<Case> cases{
      {"newer", [](const auto& p) { build_at(p, 6); },
       "Database version 6 is newer than the latest version 5 this program knows"},
      {"negative", [](const auto& p) { build_at(p, -1); }, "Database version -1 is invalid"},
      {"failing step",
       [](const auto& p) {
         // The file claims version 1 but already has the column that step 2 adds, so that step
         // fails on a real duplicate.
         build_at(p, 1);
         auto c = sqlite::Connection::open(p).value();
         ASSERT_TRUE(c.execute_batch("ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT"));
       },
       "Migration 2 failed: duplicate column name: post_processed_text (statement: ALTER TABLE "
       "transcription_history ADD COLUMN post_processed_text TEXT;)"},
      {"not a database", [](const auto& p) { write_file(p, std::string(4096, 'x')); }, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(data());
    std::filesystem::remove(db_path());
    c.build(db_path());
    // Read after the case is built, so the comparison below covers only what the refused opening
    // did. For the failing step it shows that the attempted migration was rolled back.
    const std::string before = read_file(db_path());
    auto m = make();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error);
    EXPECT_EQ(read_file(db_path()), before);
    // A leftover journal would mean a transaction that was never finished.
    EXPECT_FALSE(std::filesystem::exists(data() / "history.db-journal"));
  }
}

TEST_F(Opening, ALockHeldPastTheTimeoutFailsWithSqlitesText) {
  ASSERT_TRUE(make());
  const std::string before = read_file(db_path());
  // A real second process holds an exclusive lock until it is told to let go.
  int to_child[2], from_child[2];
  // One pipe carries the byte that releases the child, the other its report that the lock is held.
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child turns the pipes into its standard input and output and becomes Python. If that fails
  // it leaves by _exit, without running the test program's own exit handlers; the pipe then closes
  // and the parent's read comes up short.
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    // With isolation_level=None the module starts no transactions by itself, so BEGIN EXCLUSIVE is
    // the one in force. The flush is needed because output to a pipe is buffered, and the final
    // read keeps the lock until the parent sends a byte.
    const std::string script = "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                               "c.execute('BEGIN EXCLUSIVE')\nprint('locked',flush=True)\nsys.stdin.read(1)\n";
    ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), db_path().c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // Six letters and a terminating zero, which the initializer supplies.
  char buf[7] = {};
  // Waits until the lock is really held; an earlier make() could open the database before the
  // child had it.
  ASSERT_EQ(::read(from_child[0], buf, 6), 6);
  ASSERT_STREQ(buf, "locked");
  auto m = make();
  (void)!::write(to_child[1], "x", 1);
  ::close(to_child[1]);
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the child has been released and collected, so a failure here leaves no
  // process behind.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "database is locked");
  EXPECT_EQ(read_file(db_path()), before);
}

class Saving : public testing::HistoryFixture {};

// With rows 1 and 2 and the second deleted, the highest id left is 1, yet the new entry gets 3.
// The zone is set because the title is written in local time.
TEST_F(Saving, AnnouncesTheEntryInColumnOrderAndNeverReusesAnId) {
  retention(RecordingRetentionPeriod::Never);
  ::setenv("TZ", "UTC0", 1);
  auto& m = manager();
  add_row(1);
  add_row(2);
  sql("DELETE FROM transcription_history WHERE id = 2");
  clock = 1741165620;
  auto e = m.save_transcription("murvelle-1.wav", "", true, std::nullopt, std::nullopt);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->id, 3);
  // The whole payload is compared, which fixes its key order. The empty transcription stays an
  // empty text, while the absent post-processing values are null.
  EXPECT_EQ(events(), std::vector<std::string>{
                          R"({"action":"added","entry":{"id":3,"file_name":"murvelle-1.wav","timestamp":1741165620,)"
                          R"("saved":false,"title":"March  5, 2025 -  9:07AM","transcription_text":"",)"
                          R"("post_processed_text":null,"post_process_prompt":null,"source":"microphone",)"
                          R"("post_process_requested":true}})"});
  // The outer value says that the lookup worked, the inner one that an entry was found.
  EXPECT_EQ(m.get_entry_by_id(3).value().value(), *e);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM transcription_history WHERE id = 3 AND post_processed_text IS NULL"),
            1);
}

// The clean-up announces no removal; the pages see it at their next load.
TEST_F(Saving, AnEntryTheRuleRemovesAtOnceIsAnnouncedOnlyAsAdded) {
  // A limit of 0 keeps no unsaved row, so the clean-up that runs within the save removes the new
  // entry and its recording before the call returns.
  retention(RecordingRetentionPeriod::PreserveLimit, 0);
  write_file(recordings() / "new.wav", "RIFF");
  auto e = manager().save_transcription("new.wav", "hi", false, std::string("Hi."), std::string("p"));
  ASSERT_TRUE(e);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].substr(0, 33), R"({"action":"added","entry":{"id":1)");
  EXPECT_FALSE(std::filesystem::exists(recordings() / "new.wav"));
  EXPECT_TRUE(ids().empty());
}

TEST_F(Saving, AFailedCleanUpStillReturnsAndAnnouncesTheEntry) {
  retention(RecordingRetentionPeriod::PreserveLimit, 0);
  // The manager comes first because the row and the trigger need its table.
  manager();
  const int64_t old = add_row(1);
  // RAISE(ABORT) undoes the statement and makes the given text SQLite's error message, so the
  // tests can look for exactly that text.
  sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'kept'); END");
  murvelle::testing::LogCapture log;
  auto e = manager().save_transcription("n.wav", "hi", false, {}, {});
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(log.contains("[murvelle_lib::managers::history][ERROR] Failed to clean up old history entries: kept"));
  EXPECT_EQ(events().size(), 1u);
  // Nothing half-done: every row and recording is still there.
  EXPECT_EQ(ids(), (std::vector<int64_t>{old, e->id}));
  EXPECT_TRUE(std::filesystem::exists(recordings() / ("rec-" + std::to_string(old) + ".wav")));
}

TEST_F(Saving, AMissingEventIsLoggedAndTheEntryKept) {
  retention(RecordingRetentionPeriod::Never);
  // With no event registered the emit fails after the row is written, so the failure is logged and
  // the save still succeeds.
  shell->try_state<ipc::EventRegistry>()->clear();
  murvelle::testing::LogCapture log;
  auto e = manager().save_transcription("n.wav", "hi", false, {}, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(log.contains("[murvelle_lib::managers::history][ERROR] Failed to emit history-updated event: event "
                           "`history-update-payload` is not registered"));
  EXPECT_EQ(ids(), std::vector<int64_t>{e->id});
}

// Root ignores file modes, so the refusal of a read-only file comes from a trigger.
TEST_F(Saving, AFailedInsertGivesSqlitesTextAndAnnouncesNothing) {
  retention(RecordingRetentionPeriod::Never);
  manager();
  sql("CREATE TRIGGER ro BEFORE INSERT ON transcription_history BEGIN SELECT RAISE(ABORT, "
      "'attempt to write a readonly database'); END");
  // Unlike a failed clean-up or a failed event, a refused insert is returned to the caller, as
  // there is no row to report.
  auto e = manager().save_transcription("n.wav", "hi", false, {}, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "attempt to write a readonly database");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(ids().empty());
}

TEST(Titles, LocalTimeUnderFixedZones) {
  struct Case {
    const char* tz;
    int64_t at;
    const char* title;
  };
  // Day and hour are padded with a space to two places, and midnight and noon both show as 12. The
  // zones are POSIX rules, which need no zone database; their offset is what is added to local
  // time to get UTC, so -5:30 lies ahead of it. The two extreme values have no usable calendar
  // date and fall back to the number itself.
  const Case cases[] = {
      {"UTC0", 1741165620, "March  5, 2025 -  9:07AM"},
      {"UTC0", 1734964200, "December 23, 2024 -  2:30PM"},
      {"UTC0", 1704067500, "January  1, 2024 - 12:05AM"},
      {"UTC0", 1704110400, "January  1, 2024 - 12:00PM"},
      {"EST5EDT,M3.2.0,M11.1.0", 1741165620, "March  5, 2025 -  4:07AM"},
      // One second before and at the spring change (07:00 UTC, 9 March 2025).
      {"EST5EDT,M3.2.0,M11.1.0", 1741503599, "March  9, 2025 -  1:59AM"},
      {"EST5EDT,M3.2.0,M11.1.0", 1741503600, "March  9, 2025 -  3:00AM"},
      // The autumn change (06:00 UTC, 2 November 2025) gives 1:00 twice.
      {"EST5EDT,M3.2.0,M11.1.0", 1762059600, "November  2, 2025 -  1:00AM"},
      {"EST5EDT,M3.2.0,M11.1.0", 1762063200, "November  2, 2025 -  1:00AM"},
      {"<+0530>-5:30", 0, "January  1, 1970 -  5:30AM"},
      {"UTC0", -1, "December 31, 1969 - 11:59PM"},
      {"UTC0", -86400 * 365 - 60, "December 31, 1968 - 11:59PM"},
      {"UTC0", INT64_MAX, "Recording 9223372036854775807"},
      {"UTC0", INT64_MIN, "Recording -9223372036854775808"},
  };
  const char* old = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer getenv returned.
  const std::string saved_tz = old ? old : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(format_recording_title(c.at), c.title) << c.tz << " " << c.at;
  }
  // An unset TZ means the system's zone and an empty one does not, so the two cases are restored
  // differently.
  if (old)
    ::setenv("TZ", saved_tz.c_str(), 1);
  else
    ::unsetenv("TZ");
}

class Retention : public testing::HistoryFixture {
 protected:
  // Creates the database before a test adds rows to it.
  void SetUp() override { manager(); }
  // Looks for the name add_row gives by default; rows with a name of their own cannot be checked
  // this way.
  bool recording(int64_t id) { return std::filesystem::exists(recordings() / ("rec-" + std::to_string(id) + ".wav")); }
};

TEST_F(Retention, ByCountKeepsTheNewestUnsavedAndEverySavedRow) {
  retention(RecordingRetentionPeriod::PreserveLimit, 5);
  std::vector<int64_t> unsaved, saved;
  // Saves the rows at i = 1, 4 and 7, leaving seven unsaved. Saved rows do not use up the limit of
  // 5, so the two oldest unsaved ones go and 5 + 3 = 8 remain.
  for (int i = 0; i < 10; ++i) (i % 3 == 1 ? saved : unsaved).push_back(add_row(100 + i, i % 3 == 1));
  ASSERT_EQ(unsaved.size(), 7u);
  murvelle::testing::LogCapture log;
  ASSERT_TRUE(manager().cleanup_old_entries());
  EXPECT_TRUE(log.contains("[murvelle_lib::managers::history][DEBUG] Cleaned up 2 old history entries by count"));
  for (size_t i = 0; i < unsaved.size(); ++i) EXPECT_EQ(recording(unsaved[i]), i >= 2) << i;
  for (int64_t id : saved) EXPECT_TRUE(recording(id));
  EXPECT_EQ(ids().size(), 8u);
  // However many rows go, no event per row.
  EXPECT_TRUE(events().empty());
}

TEST_F(Retention, ByCountGoesByIdSoAClockSetBackKeepsTheNewest) {
  retention(RecordingRetentionPeriod::PreserveLimit, 2);
  // The timestamps fall while the ids rise. Going by time would keep a and b; going by id keeps c
  // and d, the last two written.
  const int64_t a = add_row(500), b = add_row(400), c = add_row(300), d = add_row(300);
  ASSERT_TRUE(manager().cleanup_old_entries());
  EXPECT_EQ(ids(), (std::vector<int64_t>{c, d}));
  (void)a;
  (void)b;
}

TEST_F(Retention, ByCountCountsTheRowsOfEverySourceTogether) {
  retention(RecordingRetentionPeriod::PreserveLimit, 2);
  // A separate limit of 2 for each source would keep all four rows; one limit for the table keeps
  // just the last two.
  const int64_t m1 = add_row(1), f1 = add_row(2, false, "file"), m2 = add_row(3), f2 = add_row(4, false, "file");
  ASSERT_TRUE(manager().cleanup_old_entries());
  EXPECT_EQ(ids(), (std::vector<int64_t>{m2, f2}));
  EXPECT_FALSE(recording(m1));
  (void)f1;
}

TEST_F(Retention, EdgeCasesOfTheRules) {
  struct Case {
    const char* name;
    RecordingRetentionPeriod period;
    uint64_t limit;
    std::vector<int64_t> ages;  // seconds before now, oldest first
    std::vector<bool> kept;
  };
  // Three days are 259200 seconds, two weeks 1209600, and three months count as 90 days, 7776000.
  // A row of exactly that age stays and one a second older goes. The last case has a limit of 0,
  // which the Never period ignores.
  const std::vector<Case> cases{
      {"exactly the limit", RecordingRetentionPeriod::PreserveLimit, 3, {9, 8, 7}, {true, true, true}},
      {"limit 0", RecordingRetentionPeriod::PreserveLimit, 0, {9, 8, 7}, {false, false, false}},
      {"days3 boundary", RecordingRetentionPeriod::Days3, 5, {259201, 259200, 0}, {false, true, true}},
      {"weeks2 boundary", RecordingRetentionPeriod::Weeks2, 5, {1209601, 1209600}, {false, true}},
      {"months3 boundary", RecordingRetentionPeriod::Months3, 5, {7776001, 7776000}, {false, true}},
      {"never", RecordingRetentionPeriod::Never, 0, {99999999, 1}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the rows are cleared. Ids keep rising, so files left by an earlier case have other
    // names and do not disturb the checks.
    sql("DELETE FROM transcription_history");
    retention(c.period, c.limit);
    std::vector<int64_t> rows;
    // The clock stands still during the test, so each age is exact to the second.
    for (int64_t age : c.ages) rows.push_back(add_row(clock - age));
    ASSERT_TRUE(manager().cleanup_old_entries());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(recording(rows[i]), c.kept[i]) << i;
      EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM transcription_history WHERE id = " + std::to_string(rows[i])),
                c.kept[i] ? 1 : 0);
    }
  }
}

TEST_F(Retention, NeverOpensNothing) {
  // SetUp has already opened the database, so the broken file written below meets only the
  // clean-up.
  retention(RecordingRetentionPeriod::Never);
  // A file that is no database would fail any query.
  write_file(db_path(), std::string(4096, 'x'));
  EXPECT_TRUE(manager().cleanup_old_entries());
}

TEST_F(Retention, AMissingRecordingCountsNothing) {
  retention(RecordingRetentionPeriod::PreserveLimit, 0);
  const int64_t id = add_row(1);
  std::filesystem::remove(recordings() / ("rec-" + std::to_string(id) + ".wav"));
  murvelle::testing::LogCapture log;
  // The result counts recordings removed, not rows: the file is already gone, so it is 0 although
  // the row is deleted. The 99 keeps a failed call from passing as 0.
  EXPECT_EQ(manager().delete_entry_with_file({{id, "rec-" + std::to_string(id) + ".wav"}}).value_or(99), 0u);
  EXPECT_TRUE(ids().empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Cleaned up"), std::string::npos) << line;
}

TEST_F(Retention, NamesFromTheDatabaseNeverLeaveTheFolder) {
  retention(RecordingRetentionPeriod::PreserveLimit, 0);
  const auto outside = dir / "outside.wav";
  write_file(outside, "keep");
  // A harmless name that belongs to a directory. It passes the check of the name and is stopped by
  // the check for a regular file, hence the two different log lines below.
  std::filesystem::create_directories(recordings() / "folder.wav");
  const std::vector<std::string> names{"", "..", "../outside.wav", outside.string(), "a\\b", "C:x", "folder.wav"};
  for (const auto& n : names) add_row(1, false, "microphone", n);
  murvelle::testing::LogCapture log;
  ASSERT_TRUE(manager().cleanup_old_entries());
  // The rows go even where the file was refused, so a bad name cannot keep an entry in the list
  // for good.
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(recordings() / "folder.wav"));
  EXPECT_TRUE(std::filesystem::is_directory(recordings()));
  EXPECT_TRUE(log.contains("[murvelle_lib::managers::history][ERROR] Refusing to delete recording with an unsafe "
                           "file name \"../outside.wav\""));
  EXPECT_TRUE(log.contains("[murvelle_lib::managers::history][ERROR] Failed to delete WAV file folder.wav: not a "
                           "regular file"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("\"\""), std::string::npos) << line;
}

TEST_F(Retention, ARowDeletionThatFailsRemovesNothing) {
  retention(RecordingRetentionPeriod::PreserveLimit, 0);
  const int64_t a = add_row(1), b = add_row(2);
  // Only the second row is protected. That the first survives too shows that the rows are deleted
  // in one transaction, and its recording survives because files are removed only after the rows.
  sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history WHEN old.id = " + std::to_string(b) +
      " BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto r = manager().cleanup_old_entries();
  // Called directly, the clean-up returns its error; within a save the same failure is only
  // logged.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "kept");
  EXPECT_EQ(ids(), (std::vector<int64_t>{a, b}));
  EXPECT_TRUE(recording(a));
  EXPECT_TRUE(events().empty());
}

// A database that refuses rows, as a full disk or a read-only file does (root ignores file
// modes, so the refusal comes from a trigger); dropping it is the disk that allows again.
class Unwritable : public testing::HistoryFixture {
 protected:
  void SetUp() override {
    retention(RecordingRetentionPeriod::Never);
    manager();
  }
  // The reason is placed inside a quoted SQL literal, so it must not contain a single quote. Call
  // allow() before refusing again, as a second trigger of this name could not be created.
  void refuse(const std::string& why = "database or disk is full") {
    sql("CREATE TRIGGER refuse BEFORE INSERT ON transcription_history BEGIN SELECT RAISE(ABORT, '" + why +
        "'); END");
  }
  void allow() { sql("DROP TRIGGER refuse"); }
  // Writes no recording; a test that needs the file must create it itself.
  KeptTranscription dictate(const std::string& text, const std::string& file_name = "") {
    return manager().save_or_keep_transcription(file_name, text, false, std::nullopt, std::nullopt);
  }
  // Without a cursor this asks for the first page, which also tries to write kept entries to the
  // database. A call can therefore change the state, not just read it.
  std::vector<int64_t> listed(std::optional<int64_t> cursor = std::nullopt, std::optional<uint64_t> limit = {}) {
    std::vector<int64_t> out;
    auto page = manager().get_history_entries(cursor, limit);
    EXPECT_TRUE(page) << page.error();
    if (page)
      for (const auto& e : page->entries) out.push_back(e.id);
    return out;
  }
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& e : shell->emitted())
      if (e.event == kHistorySaveErrorEvent) out.push_back(e.payload.get<std::string>());
    return out;
  }
  // The history events from the `from`th on, as "{action} {id}".
  std::vector<std::string> announced(size_t from) const {
    std::vector<std::string> out;
    const auto all = events();
    for (size_t i = from; i < all.size(); ++i) {
      const auto j = nlohmann::json::parse(all[i]);
      // An added event carries its id inside the entry, a deleted one at the top level.
      const auto id = j.contains("entry") ? j["entry"]["id"] : j["id"];
      out.push_back(j["action"].get<std::string>() + " " + std::to_string(id.get<int64_t>()));
    }
    return out;
  }
  // Joins the texts in id order and marks saved rows with a star, so "first*;third;" is a saved
  // row followed by an unsaved one.
  std::string texts_in_database() {
    auto c = raw();
    auto stmt = c.prepare("SELECT transcription_text, saved FROM transcription_history ORDER BY id").value();
    std::string out;
    while (stmt.step().value_or(false))
      out += stmt.row().text("transcription_text").value() + (stmt.row().integer("saved").value() ? "*" : "") + ";";
    return out;
  }
};

TEST_F(Unwritable, ADictationWhoseRowIsRefusedIsListedUntilItCanBeWritten) {
  const int64_t row = add_row(1);
  for (const char* why : {"database or disk is full", "attempt to write a readonly database"}) {
    SCOPED_TRACE(why);
    // The shell keeps its events across both rounds, so each round counts from where it began.
    const size_t told_before = notices().size(), events_before = events().size();
    refuse(why);
    auto first = dictate("first");
    auto second = dictate("second", "murvelle-5.wav");
    EXPECT_EQ(first.write_error, why);
    ASSERT_TRUE(is_unwritten_id(first.entry.id) && is_unwritten_id(second.entry.id));
    EXPECT_GT(first.entry.id, second.entry.id) << "newer entries have lower ids";
    EXPECT_EQ(first.entry.title, format_recording_title(clock.load()));
    // Two dictations were refused but only one notice was sent, since both belong to the same
    // failure.
    ASSERT_EQ(notices().size(), told_before + 1) << "told once, with the reason";
    EXPECT_EQ(notices().back(), why);
    EXPECT_EQ(announced(events_before), (std::vector<std::string>{"added " + std::to_string(first.entry.id),
                                                                  "added " + std::to_string(second.entry.id)}));

    // Listed before the rows, newest first, page by page; reached by id as rows are.
    EXPECT_EQ(listed(), (std::vector<int64_t>{second.entry.id, first.entry.id, row}));
    // A cursor is the last id already shown. Kept entries run upwards in id from newest to oldest,
    // and then the list crosses over to the database rows, so paging cannot simply look for lower
    // ids throughout.
    EXPECT_EQ(listed(std::nullopt, 1), std::vector<int64_t>{second.entry.id});
    EXPECT_EQ(listed(second.entry.id, 1), std::vector<int64_t>{first.entry.id});
    EXPECT_EQ(listed(first.entry.id, 1), std::vector<int64_t>{row});
    // Three entries exist, so a page of two has to say that more follow.
    EXPECT_TRUE(manager().get_history_entries(std::nullopt, 2)->has_more);
    // Kept entries can be changed like rows, yet the check of ids() below finds nothing new in the
    // database.
    ASSERT_TRUE(manager().toggle_saved_status(first.entry.id));
    auto updated = manager().update_transcription(second.entry.id, "second again", std::string("Second."),
                                                  std::string("p"));
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(manager().get_entry_by_id(second.entry.id).value(), *updated);
    EXPECT_TRUE(manager().get_entry_by_id(first.entry.id).value()->saved);
    EXPECT_EQ(ids(), std::vector<int64_t>{row});

    // The next row that can be written goes after them, in the order of the dictations.
    allow();
    const size_t mended_at = events().size();
    auto third = dictate("third");
    EXPECT_FALSE(third.write_error);
    // The star and the new wording show that changes made while the entries were waiting are
    // written with them.
    EXPECT_EQ(texts_in_database(), "text 1;first*;second again;third;");
    const auto now = ids();
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(listed(), (std::vector<int64_t>{now[3], now[2], now[1], row}));
    // A kept entry gets a new id when its row is written, so the pages are told to drop the old id
    // and add the new one, entry by entry, before the new dictation is announced.
    EXPECT_EQ(announced(mended_at),
              (std::vector<std::string>{"deleted " + std::to_string(first.entry.id), "added " + std::to_string(now[1]),
                                        "deleted " + std::to_string(second.entry.id), "added " + std::to_string(now[2]),
                                        "added " + std::to_string(now[3])}));
    // The temporary id is no longer known; the lookup itself succeeds and finds nothing.
    EXPECT_EQ(manager().get_entry_by_id(first.entry.id).value(), std::nullopt);
    // The next case starts from the one row again; a later refusal is told anew.
    sql("DELETE FROM transcription_history WHERE id != " + std::to_string(row));
  }
}

// The first page is where the user looks: it writes what a disk that allows again can take.
TEST_F(Unwritable, TheFirstPageWritesTheKeptEntriesAndADeletedOneLeavesNothing) {
  refuse();
  write_file(recordings() / "murvelle-7.wav", "RIFF");
  auto gone = dictate("gone", "murvelle-7.wav");
  auto kept = dictate("kept");
  // Deleting an entry that never had a row still removes its recording.
  ASSERT_TRUE(manager().delete_entry(gone.entry.id));
  EXPECT_FALSE(std::filesystem::exists(recordings() / "murvelle-7.wav"));
  // This first page tries to write while the database still refuses, so the entry stays in the
  // list under its temporary id.
  EXPECT_EQ(listed(), std::vector<int64_t>{kept.entry.id});
  allow();
  EXPECT_EQ(listed(kept.entry.id), std::vector<int64_t>{}) << "a later page writes nothing";
  EXPECT_TRUE(ids().empty());
  // Must come before ids() is read, since fetching the page is what writes the row. The page
  // already carries the row's new id, not the temporary one.
  const auto first_page = listed();
  ASSERT_EQ(ids().size(), 1u);
  EXPECT_EQ(first_page, ids());
  EXPECT_EQ(texts_in_database(), "kept;");
}

class Unlisted : public testing::HistoryFixture {
 protected:
  void SetUp() override {
    retention(RecordingRetentionPeriod::Never);
    manager();
  }
};

// Recordings a run left without rows get rows as failed transcriptions, which the History lists
// with its retry; everything else in the folder is left alone.
TEST_F(Unlisted, EachRecordingWithoutARowGetsOneWithoutText) {
  ::setenv("TZ", "UTC0", 1);
  const int64_t listed_row = add_row(1, false, "microphone", "murvelle-1741165000.wav");
  // The two names share one second and differ in the suffix, which tests both the reading of the
  // time and the order of equal times.
  write_file(recordings() / "murvelle-1741165620-1.wav", "RIFF-late");
  write_file(recordings() / "murvelle-1741165620.wav", "RIFF-early");
  write_file(recordings() / "murvelle-1741165700.wav", "");  // reserved, never written
  write_file(recordings() / "notes.wav", "RIFF");
  // The letter after the digits makes this name fail the pattern, so neither it nor notes.wav is
  // collected.
  write_file(recordings() / "murvelle-12x.wav", "RIFF");
  // The directory and the link below have fitting names but are no regular files, so they are
  // collected by name and dropped later.
  std::filesystem::create_directories(recordings() / "murvelle-1741165800.wav");
  std::filesystem::create_symlink(recordings() / "murvelle-1741165620.wav", recordings() / "murvelle-1741165900.wav");

  auto names = manager().recording_files();
  // The folder gives its names in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"murvelle-1741165000.wav", "murvelle-1741165620-1.wav",
                                             "murvelle-1741165620.wav", "murvelle-1741165700.wav",
                                             "murvelle-1741165800.wav", "murvelle-1741165900.wav"}));
  // Of six names four fall away: one has a row already, one is empty, one is a directory and one a
  // link.
  auto listed = manager().list_unlisted_recordings(names);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // The hyphen sorts before the dot, so the name with the suffix comes first.
  EXPECT_EQ((*listed)[0].file_name, "murvelle-1741165620-1.wav");  // one second: by name
  EXPECT_EQ((*listed)[1].file_name, "murvelle-1741165620.wav");
  for (const auto& e : *listed) {
    EXPECT_EQ(e.transcription_text, "");
    // The time comes from the digits in the name, without the suffix, and not from the file or the
    // clock.
    EXPECT_EQ(e.timestamp, 1741165620);
    EXPECT_EQ(e.title, "March  5, 2025 -  9:07AM");
    EXPECT_EQ(e.source, "microphone");
    EXPECT_FALSE(e.saved || e.post_process_requested);
    EXPECT_EQ(manager().get_entry_by_id(e.id).value().value(), e);
  }
  EXPECT_EQ(ids(), (std::vector<int64_t>{listed_row, (*listed)[0].id, (*listed)[1].id}));
  EXPECT_EQ(events().size(), 2u);
  // Compares the event with the entry returned, so the pages and the caller get the same data.
  EXPECT_EQ(events()[1], R"({"action":"added","entry":)" + to_json((*listed)[1]).dump() + "}");
  EXPECT_EQ(read_file(recordings() / "murvelle-1741165620.wav"), "RIFF-early");

  // Listed once: a second start finds a row for each.
  auto again = manager().list_unlisted_recordings(manager().recording_files());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(ids().size(), 3u);
}

}  // namespace
}  // namespace murvelle::history
