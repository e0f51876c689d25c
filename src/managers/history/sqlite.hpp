#pragma once
// A small owning wrapper over the SQLite C API: one connection, prepared statements and
// the rows they produce. Errors carry SQLite's own message; only the empty-result case of
// query_row has a text of ours.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::history::sqlite {

inline constexpr const char* kNoRows = "Query returned no rows";
inline constexpr int kBusyTimeoutMs = 5000;

// A value bound to a statement parameter; monostate is NULL.
using Value = std::variant<std::monostate, int64_t, std::string>;
inline Value null_or(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(std::monostate{});
}

class Statement;

// The current row of a statement, valid until the next step. Columns by name, matched
// ASCII case-insensitively.
class Row {
 public:
  // `names`: the statement's column names in lower case, looked up instead of asking SQLite
  // for every value.
  Row(sqlite3_stmt* stmt, const std::vector<std::string>* names) : stmt_(stmt), names_(names) {}
  Result<int64_t> integer(std::string_view column) const;
  Result<std::string> text(std::string_view column) const;
  // NULL gives nullopt; any other class than text is an error.
  Result<std::optional<std::string>> optional_text(std::string_view column) const;

 private:
  Result<int> index_of(std::string_view column) const;
  std::string type_error(int index, int type) const;

  sqlite3_stmt* stmt_;
  const std::vector<std::string>* names_;
};

class Statement {
 public:
  Statement() = default;
  Result<void> bind(const std::vector<Value>& values);
  // true: a row is ready (see row()); false: the statement is done.
  Result<bool> step();
  Row row() const;

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> error() const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  mutable std::vector<std::string> names_;
};

class Connection {
 public:
  // Read-write, created when missing, URI names accepted, no per-connection mutex (one
  // thread at a time), extended result codes, a 5 s busy timeout. No pragma is changed.
  static Result<Connection> open(const std::filesystem::path& path);

  // One statement; a text holding a second one is refused.
  Result<Statement> prepare(std::string_view sql);
  // Runs one statement to its end; returns the rows it changed.
  Result<int64_t> execute(std::string_view sql, const std::vector<Value>& values = {});
  // Runs every statement of the text in turn.
  Result<void> execute_batch(std::string_view sql);
  // The first row mapped by `map`; kNoRows when there is none.
  template <class F>
  auto query_row(std::string_view sql, const std::vector<Value>& values, F&& map)
      -> decltype(map(std::declval<const Row&>())) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(values); !b) return fail(b.error());
    auto stepped = stmt->step();
    if (!stepped) return fail(stepped.error());
    if (!*stepped) return fail(kNoRows);
    return map(stmt->row());
  }

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::string message() const;

  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace murvelle::history::sqlite
