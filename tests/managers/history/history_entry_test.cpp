// The database wrapper and the entry record on real database files.
#include <gtest/gtest.h>

#include "managers/history/history_row.hpp"
#include "managers/history/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::history {
namespace {

using sqlite::Connection;

// Gives each test a database file of its own. The directory is declared before the connection
// because members are built in that order and destroyed in reverse, so the folder exists when the
// file is opened and the connection closes before the folder object goes.
class Db : public ::testing::Test {
 protected:
  testing::TempDir dir{"history-db"};
  Connection db = Connection::open(dir / "h.db").value();
};

TEST_F(Db, OpenCreatesTheFileAndSetsNoPragma) {
  EXPECT_TRUE(std::filesystem::exists(dir / "h.db"));
  auto journal = db.query_row("PRAGMA journal_mode", {}, [](const sqlite::Row& r) { return r.text("journal_mode"); });
  // SQLite answers "delete" for its default rollback journal; had opening switched to write-ahead
  // logging, this would read "wal".
  EXPECT_EQ(journal.value_or("?"), "delete");
  auto fk = db.query_row("PRAGMA foreign_keys", {}, [](const sqlite::Row& r) { return r.integer("foreign_keys"); });
  EXPECT_EQ(fk.value_or(-1), 0);
}

TEST_F(Db, ErrorsAreSqlitesTextExceptAnEmptyResult) {
  struct Case {
    const char* sql;
    const char* error;
  };
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);"));
  // SQLite has no error of its own for an empty result or for a second statement in the text, so
  // those two messages come from the wrapper. The other two arise while the statement is prepared,
  // before the reader could run.
  for (const Case& c : {Case{"SELECT a FROM nope", "no such table: nope"},
                        Case{"SELECT a FROM t WHERE a = 2", "Query returned no rows"},
                        Case{"SELECT a FROM t; DELETE FROM t", "Multiple statements provided"},
                        Case{"SELECT b FROM t", "no such column: b"}}) {
    auto r = db.query_row(c.sql, {}, [](const sqlite::Row& row) { return row.integer("a"); });
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error(), c.error) << c.sql;
  }
  // A refused text ran nothing.
  EXPECT_EQ(db.query_row("SELECT count(*) AS n FROM t", {}, [](const sqlite::Row& r) { return r.integer("n"); })
                .value_or(0),
            1);
  EXPECT_EQ(db.execute_batch("CREATE TABLE t (a)").error(), "table t already exists");
}

TEST_F(Db, ParametersRoundTrip) {
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER, b TEXT, c TEXT)"));
  // Binds the lowest 64-bit integer, a text with a zero byte inside and a NULL. The text is five
  // bytes (h, an accented letter in two bytes, zero, x), so code that stopped at the zero would
  // keep three. The result is the number of rows inserted.
  ASSERT_EQ(db.execute("INSERT INTO t VALUES (?1, ?2, ?3)",
                       {int64_t{INT64_MIN}, std::string("h\xC3\xA9\0x", 5), std::monostate{}})
                .value_or(0),
            1);
  // The reader asks for A, b and C where the query names a, B and c, so the lookup has to ignore
  // case. For optional_text a failed result means a bad column, while an empty value inside a good
  // result means NULL.
  auto row = db.query_row("SELECT a, B, c FROM t", {}, [](const sqlite::Row& r) -> Result<std::string> {
    auto a = r.integer("A");
    auto b = r.text("b");
    auto c = r.optional_text("C");
    if (!a || !b || !c) return fail("column");
    return std::to_string(*a) + "|" + *b + "|" + (c->has_value() ? "text" : "null");
  });
  EXPECT_EQ(row.value_or(row.error()), "-9223372036854775808|" + std::string("h\xC3\xA9\0x", 5) + "|null");
}

// Columns of a stored row; the values are SQL literals.
struct Stored {
  // These go into the SQL text as they stand, so a text needs its own single quotes, and NULL, a
  // number or a blob literal can take its place.
  const char* title = "'T'";
  const char* source = "'microphone'";
  const char* saved = "0";
  const char* processed = "NULL";
};

// Builds a one-row table and maps it. The table is dropped first so that one test can call this
// repeatedly, and CREATE TABLE AS leaves out NOT NULL constraints, so it can hold values the real
// table would refuse.
Result<HistoryEntry> map_stored(Connection& db, const Stored& s, const char* select =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
    "post_process_prompt, post_process_requested, source FROM h") {
  (void)db.execute_batch("DROP TABLE IF EXISTS h");
  const std::string sql = std::string("CREATE TABLE h AS SELECT 7 AS id, 'a.wav' AS file_name, 1741165620 AS "
                                      "timestamp, ") +
                          s.saved + " AS saved, " + s.title + " AS title, 'hi' AS transcription_text, " +
                          s.processed + " AS post_processed_text, NULL AS post_process_prompt, 1 AS "
                          "post_process_requested, " + s.source + " AS source";
  if (auto made = db.execute_batch(sql); !made) return fail(made.error());
  return db.query_row(select, {}, map_history_row);
}

TEST_F(Db, RowsMapByNameWithTheirFaults) {
  auto plain = map_stored(db, {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->id, 7);
  EXPECT_EQ(plain->timestamp, 1741165620);
  EXPECT_TRUE(plain->post_process_requested);
  EXPECT_FALSE(plain->post_processed_text);

  // Saved is true for 2 as well, so the mapping does not compare with 1. Source falls back to
  // "microphone" on NULL or a wrong type, whereas the same faults in title and post_processed_text
  // are errors.
  EXPECT_TRUE(map_stored(db, {.saved = "2"})->saved);
  EXPECT_EQ(map_stored(db, {.source = "NULL"})->source, "microphone");
  EXPECT_EQ(map_stored(db, {.source = "5"})->source, "microphone");
  // Indexes count from zero in the order of the SELECT: id is 0 and title is 4.
  EXPECT_EQ(map_stored(db, {.title = "NULL"}).error(), "Invalid column type Null at index: 4, name: title");
  EXPECT_EQ(map_stored(db, {.processed = "x'80'"}).error(),
            "Invalid column type Blob at index: 6, name: post_processed_text");
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so the text is refused.
  EXPECT_FALSE(map_stored(db, {.title = "CAST(x'C328' AS TEXT)"}));
  // Any column order and case.
  auto reordered = map_stored(db, {}, "SELECT SOURCE, post_process_requested, post_process_prompt, "
                                      "post_processed_text, transcription_text, Title, saved, timestamp, "
                                      "file_name, ID FROM h");
  // If mapping failed, the default entry would stand in and differ from the plain one, whose id is
  // 7.
  EXPECT_EQ(reordered.value_or(HistoryEntry{}), *plain);
  EXPECT_EQ(map_stored(db, {}, "SELECT id FROM h").error(), "Invalid column name: file_name");
}

TEST(HistoryEntryJson, TenKeysInColumnOrderWithNulls) {
  HistoryEntry e;
  e.id = 1;
  e.file_name = "murvelle-1741165620.wav";
  e.timestamp = 1741165620;
  e.title = "March  5, 2025 -  9:07AM";
  e.transcription_text = "hello \"w\"\n\xC3\xA9";
  // Comparing the whole text fixes the key order as well as the values. Quotes and line breaks are
  // escaped, while the accented letter stays as its two UTF-8 bytes; these sit in an ordinary
  // literal because a raw one would not read the escapes.
  EXPECT_EQ(to_json_text(e),
            R"({"id":1,"file_name":"murvelle-1741165620.wav","timestamp":1741165620,"saved":false,)"
            R"("title":"March  5, 2025 -  9:07AM","transcription_text":"hello \"w\"\n)" "\xC3\xA9" R"(",)"
            R"("post_processed_text":null,"post_process_prompt":null,"source":"microphone",)"
            R"("post_process_requested":false})");
  e.saved = true;
  e.post_processed_text = "Hello.";
  e.post_process_prompt = "";
  e.source = "file";
  e.post_process_requested = true;
  e.id = INT64_MAX;
  // The 26 characters are six for the opening and key, 19 digits and a comma. A detour through a
  // double would change the last digits.
  EXPECT_EQ(to_json_text(e).substr(0, 26), R"({"id":9223372036854775807,)");
  EXPECT_NE(to_json_text(e).find(R"("post_processed_text":"Hello.","post_process_prompt":"","source":"file",)"
                                 R"("post_process_requested":true})"),
            std::string::npos);
}

}  // namespace
}  // namespace murvelle::history
