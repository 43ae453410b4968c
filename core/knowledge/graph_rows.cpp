/*
 * Reads one column of a stepped statement after checking its SQLite storage class. A wrong class,
 * or TEXT that is not valid UTF-8, becomes an SQLITE_MISMATCH error naming the column's index and
 * name.
 */
#include "core/knowledge/graph_rows.h"

#include "core/platform/unicode.h"

namespace quorbindb::graph {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    // Any other value, SQLITE_NULL included, is reported as NULL.
    default: return "NULL";
  }
}

SqliteError column_error(const sqlite::Statement& st, int col, const std::string& what) {
  SqliteError e;
  // Both codes hold the same value, so a caller testing either sees a type mismatch.
  e.code = SQLITE_MISMATCH;
  e.extended_code = SQLITE_MISMATCH;
  e.message = "column " + std::to_string(col) + " (" + st.column_name(col) + "): " + what;
  return e;
}

}  // namespace

SqliteError wrong_type(const sqlite::Statement& st, int col, const char* expected) {
  // For instance, a TEXT value in column 2 named weight gives "column 2 (weight): expected REAL,
  // found TEXT".
  return column_error(st, col,
                      std::string("expected ") + expected + ", found " +
                          storage_class_name(st.column_type(col)));
}

Result<std::string> read_utf8_text(const sqlite::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return wrong_type(st, col, "TEXT");
  std::string value = st.column_text(col);
  if (!unicode::is_valid_utf8(value)) return column_error(st, col, "text is not valid UTF-8");
  return value;
}

Result<double> read_real(const sqlite::Statement& st, int col) {
  const int type = st.column_type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return wrong_type(st, col, "REAL");
  return st.column_double(col);
}

Result<int64_t> read_int64(const sqlite::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return wrong_type(st, col, "INTEGER");
  return st.column_int64(col);
}

}  // namespace quorbindb::graph
