/*
 * Runs SQL through the SQLite C API and hands failures back as Result values carrying a message. A
 * Connection prepares a Statement, which is bound, then stepped; while a step reports a row, row()
 * gives a Row that reads typed values by column name. The Row borrows both the statement handle
 * and the cached names inside the Statement, so that Statement must stay alive and unmoved while
 * the Row is used. Error texts are read from the connection's latest error, so they are taken
 * right after the call that failed.
 */
#include "managers/history/sqlite.hpp"

#include <cctype>

#include "utils/text.hpp"

namespace murvelle::history::sqlite {
namespace {

// ASCII only, without the locale: column names are matched like SQLite matches them.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Only white space and comments may follow the one statement.
bool only_trivia(const char* tail) {
  // The tail starts just past the first statement's semicolon. For "-- x\nDELETE" the newline is
  // at 4, the scan resumes at 5 and the "D" there gives false.
  if (!tail) return true;
  std::string_view rest(tail);
  size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const size_t end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const size_t end = rest.find("*/", i + 2);
      // SQLite lets an unclosed block comment run to the end of the text, so nothing can follow
      // it.
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      // A second, lone ";" lands here too and counts as a further statement.
      return false;
    }
  }
  return true;
}

}  // namespace

Result<int> Row::index_of(std::string_view column) const {
  // When two columns share a name, the leftmost one wins; a join needs aliases to reach the other.
  for (size_t i = 0; i < names_->size(); ++i)
    if (same_ascii_nocase((*names_)[i], column)) return static_cast<int>(i);
  return fail("Invalid column name: " + std::string(column));
}

std::string Row::type_error(int index, int type) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return "Invalid column type " + std::string(type_name(type)) + " at index: " + std::to_string(index) +
         ", name: " + (name ? name : "");
}

Result<int64_t> Row::integer(std::string_view column) const {
  auto i = index_of(column);
  if (!i) return fail(i.error());
  const int type = sqlite3_column_type(stmt_, *i);
  if (type != SQLITE_INTEGER) return fail(type_error(*i, type));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, *i));
}

Result<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  auto i = index_of(column);
  if (!i) return fail(i.error());
  const int type = sqlite3_column_type(stmt_, *i);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return fail(type_error(*i, type));
  // The text must be fetched before its byte count: fetching may convert the value to UTF-8, and
  // the count then describes the converted bytes. Using the count also keeps embedded NULs.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *i));
  std::string value(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, *i)));
  if (!utils::is_valid_utf8(value))
    return fail("Invalid UTF-8 in column " + std::to_string(*i) + " (" + std::string(column) + ")");
  return std::optional<std::string>(std::move(value));
}

Result<std::string> Row::text(std::string_view column) const {
  auto i = index_of(column);
  if (!i) return fail(i.error());
  const int type = sqlite3_column_type(stmt_, *i);
  // NULL is refused here, which is why the inner optional can be dereferenced below without a
  // check.
  if (type != SQLITE_TEXT) return fail(type_error(*i, type));
  auto value = optional_text(column);
  if (!value) return fail(value.error());
  return std::move(**value);
}

Row Statement::row() const {
  // The names are collected on the first row and reused for later ones, so a long result does not
  // ask for them again.
  if (names_.empty()) {
    const int n = sqlite3_column_count(stmt_.get());
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_.get(), i);
      names_.emplace_back(name ? name : "");
    }
  }
  return Row(stmt_.get(), &names_);
}

Result<void> Statement::error() const { return fail(sqlite3_errmsg(db_)); }

Result<void> Statement::bind(const std::vector<Value>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1. A value beyond the last
    // parameter fails; a parameter given no value stays NULL.
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&values[i])) {
      rc = sqlite3_bind_int64(stmt_.get(), index, *n);
    } else if (const auto* s = std::get_if<std::string>(&values[i])) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's values may be gone by the
      // time the statement is stepped.
      rc = sqlite3_bind_text64(stmt_.get(), index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt_.get(), index);
    }
    if (rc != SQLITE_OK) return error();
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Wrapped before the result is checked, because a failed open usually still yields a handle that
  // has to be closed. Without a handle, the text comes from the code alone.
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    if (!raw) return fail(sqlite3_errstr(rc));
    return fail(connection.message());
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return fail(connection.message());
  return connection;
}

std::string Connection::message() const { return sqlite3_errmsg(db_.get()); }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(db_.get(), raw);
  if (rc != SQLITE_OK) return fail(message());
  // The view need not end in NUL, so the remainder is copied by length. "SELECT 1; -- x" leaves "
  // -- x" and passes; "SELECT 1; SELECT 2" is refused before anything runs.
  const std::string rest(tail ? tail : "", tail ? static_cast<size_t>(sql.data() + sql.size() - tail) : 0);
  if (!only_trivia(rest.c_str())) return fail("Multiple statements provided");
  // SQLite reports success with no statement for empty or comment-only text.
  if (!raw) return fail("the statement text is empty");
  return stmt;
}

Result<int64_t> Connection::execute(std::string_view sql, const std::vector<Value>& values) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(values); !b) return fail(b.error());
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) return fail(stepped.error());
    if (!*stepped) break;
  }
  // The count is that of the latest finished INSERT, UPDATE or DELETE; other statements do not
  // reset it, so use it only after one of those.
  return static_cast<int64_t>(sqlite3_changes64(db_.get()));
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string, hence the copy. It stops at the first failure, and
  // earlier statements keep their effect unless the text or the caller opened a transaction and
  // rolls it back.
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return {};
  // Copied before the free below, since SQLite allocated the buffer.
  std::string message = error ? error : sqlite3_errmsg(db_.get());
  sqlite3_free(error);
  return fail(message);
}

}  // namespace murvelle::history::sqlite
