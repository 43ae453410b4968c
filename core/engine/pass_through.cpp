#include "core/engine/pass_through.h"

#include <sqlite3.h>

#include <optional>

#include "core/engine/quorbindb.h"
#include "core/platform/sqlite.h"
#include "core/platform/unicode.h"

namespace quorbindb::pass_through {

namespace {

using sqlite::StatementHandle;

// A refusal of the pass-through itself, shaped like SQLite's own failures so
// the caller reports every failure of this surface the same way.
QuorbinDbError refusal(int code, std::string message) {
  SqliteError error;
  error.code = code;
  error.extended_code = code;
  error.message = std::move(message);
  return QuorbinDbError::database(std::move(error));
}

QuorbinDbError sqlite_failure(sqlite3* db, int rc) {
  return QuorbinDbError::database(sqlite::error_from(db, rc));
}

// The information separators count as leading white space too, as they do
// for str.strip(), so a query the caller's tooling prefixes with them still
// reads as a query.
bool is_leading_space(char32_t cp) {
  return unicode::is_whitespace(cp) || (cp >= 0x1C && cp <= 0x1F);
}

// Prepares the one statement of `sql` (an empty handle when the text holds only
// white space or comments). A text holding a second statement is refused;
// trailing white space, semicolons and comments are not statements.
Result<StatementHandle> prepare_single(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  StatementHandle stmt(raw);
  if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  const char* end = sql.data() + sql.size();
  while (tail && tail < end) {
    sqlite3_stmt* extra_raw = nullptr;
    const char* next = nullptr;
    int extra_rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &extra_raw, &next);
    StatementHandle extra(extra_raw);
    if (extra_rc != SQLITE_OK || extra)
      return refusal(SQLITE_MISUSE, std::string(kMultipleStatements));
    if (!next || next <= tail) break;
    tail = next;
  }
  return stmt;
}

int bind_value(sqlite3_stmt* stmt, int index, const Value& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
    int operator()(int64_t integer) const { return sqlite3_bind_int64(stmt, index, integer); }
    int operator()(double real) const { return sqlite3_bind_double(stmt, index, real); }
    int operator()(const std::string& text) const {
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    int operator()(const Blob& blob) const {
      return sqlite3_bind_blob64(stmt, index, blob.bytes.data(), blob.bytes.size(),
                                 SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{stmt, index}, value);
}

Status bind_values(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> values) {
  const size_t expected = static_cast<size_t>(sqlite3_bind_parameter_count(stmt));
  for (size_t i = 0; i < values.size() && i < expected; ++i) {
    int rc = bind_value(stmt, static_cast<int>(i) + 1, values[i]);
    if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  }
  // Counted as the binding loop counts: it stops one past the last parameter.
  size_t got = values.size() > expected ? expected + 1 : values.size();
  if (got != expected)
    return refusal(SQLITE_RANGE, "Wrong number of parameters passed to query. Got " +
                                     std::to_string(got) + ", needed " + std::to_string(expected));
  return {};
}

Value read_column(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      int size = sqlite3_column_bytes(stmt, col);
      return std::string(text ? text : "", text ? static_cast<size_t>(size) : 0);
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, col));
      int size = sqlite3_column_bytes(stmt, col);
      return Blob{data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>()};
    }
    default:
      return Value{};
  }
}

Result<Rows> run_query(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> params) {
  Rows out;
  // Column names are read before binding, so a count mismatch is found with
  // the statement otherwise ready.
  const int columns = sqlite3_column_count(stmt);
  for (int col = 0; col < columns; ++col) {
    const char* name = sqlite3_column_name(stmt, col);
    out.columns.emplace_back(name ? name : "");
  }
  QDB_TRY(bind_values(db, stmt, params));
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_failure(db, rc);
    std::vector<Value> row;
    row.reserve(static_cast<size_t>(columns));
    for (int col = 0; col < columns; ++col) row.push_back(read_column(stmt, col));
    out.rows.push_back(std::move(row));
  }
  return out;
}

Result<Rows> run_statement(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> params) {
  QDB_TRY(bind_values(db, stmt, params));
  int rc = sqlite3_step(stmt);
  // The message is read before the reset, which may replace it.
  std::optional<QuorbinDbError> failure;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) failure = sqlite_failure(db, rc);
  sqlite3_reset(stmt);
  if (rc == SQLITE_ROW) return refusal(SQLITE_MISUSE, std::string(kExecuteReturnedRows));
  if (failure) return std::move(*failure);
  Rows out;
  out.rowcount = static_cast<uint64_t>(sqlite3_changes64(db));
  return out;
}

}  // namespace

bool is_query(std::string_view sql) {
  size_t at = 0;
  for (;;) {
    if (at >= sql.size()) return false;
    size_t here = at;
    if (!is_leading_space(unicode::decode_next(sql, at))) {
      at = here;
      break;
    }
  }
  for (char expected : std::string_view("SELECT")) {
    if (at >= sql.size()) return false;
    if (unicode::to_uppercase_simple(unicode::decode_next(sql, at)) !=
        static_cast<char32_t>(expected))
      return false;
  }
  return true;
}

Result<Rows> execute(QuorbinDB& engine, std::string_view sql, std::span<const Value> params) {
  const bool query = is_query(sql);
  ConnectionGuard conn = engine.conn();
  sqlite3* db = conn->raw();
  QDB_ASSIGN(StatementHandle stmt, prepare_single(db, sql));
  if (!stmt) {
    // Only white space or comments: nothing runs.
    Rows out;
    out.rowcount = static_cast<uint64_t>(sqlite3_changes64(db));
    return out;
  }
  return query ? run_query(db, stmt.get(), params) : run_statement(db, stmt.get(), params);
}

Status execute_script(QuorbinDB& engine, std::string_view sql) {
  ConnectionGuard conn = engine.conn();
  sqlite3* db = conn->raw();
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &raw, &tail);
    StatementHandle stmt(raw);
    if (rc != SQLITE_OK) return sqlite_failure(db, rc);
    if (!tail || tail <= cursor) break;
    cursor = tail;
    if (!stmt) continue;  // white space or a comment
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlite_failure(db, rc);
  }
  return {};
}

Status commit(QuorbinDB& engine) {
  ConnectionGuard conn = engine.conn();
  if (conn->is_autocommit()) return {};
  return conn->execute_batch("COMMIT");
}

}  // namespace quorbindb::pass_through
