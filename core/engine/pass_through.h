// The raw-SQL pass-through: the caller's own SQL, run on the writer connection
// under the writer mutex, so it is ordered with every engine write. It is the
// one place where outside text becomes a statement, which is its purpose.
// Nothing here tells the engine's caches, indexes or session map about the
// changes, and no operation-log row is written for them.
//
// Every call takes the writer mutex for its whole run and releases it before
// returning. Results are plain values: the caller builds its own objects from
// them after the lock is gone. Failures are Database errors whose SQLite
// message is the whole text meant for the caller (SQLite's own description,
// or one of the pass-through's refusals below).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/result.h"

namespace quorbindb {

class QuorbinDB;

namespace pass_through {

struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// A bound parameter or a result column, in SQLite's storage classes:
// NULL, INTEGER, REAL, TEXT, BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

struct Rows {
  std::vector<std::string> columns;       // as SQLite names them, in order
  std::vector<std::vector<Value>> rows;   // one value per column
  uint64_t rowcount = 0;                  // 0 for a query
};

inline constexpr std::string_view kMultipleStatements = "Multiple statements provided";
inline constexpr std::string_view kExecuteReturnedRows =
    "Execute returned results - did you mean to call query?";

// Whether `sql` takes the query path: after leading white space (Unicode
// White_Space and the information separators U+001C..U+001F), its first six
// characters upper-case to "SELECT". A leading comment, WITH, VALUES, PRAGMA
// or EXPLAIN does not count.
bool is_query(std::string_view sql);

// Runs the one statement of `sql` with `params` bound to ?1, ?2, ... in order.
// A query returns its rows; any other statement is stepped once and must not
// yield a row, and rowcount is the connection's change count right after it.
// Refusals: a second statement in the text (kMultipleStatements), a parameter
// count that differs from the statement's ("Wrong number of parameters passed
// to query. Got {bound}, needed {expected}"), a row from a non-query
// (kExecuteReturnedRows, after the step ran). A text of only white space or
// comments runs nothing: no rows, and rowcount is the current change count.
Result<Rows> execute(QuorbinDB& db, std::string_view sql, std::span<const Value> params);

// Prepares and steps each statement of the script once, in order; rows are not
// read. Stops at the first failure, keeping what ran before it.
Status execute_script(QuorbinDB& db, std::string_view sql);

// Commits a transaction the caller opened with BEGIN; in autocommit there is
// nothing to do. Left open, such a transaction would swallow every engine
// write made meanwhile until close.
Status commit(QuorbinDB& db);

}  // namespace pass_through
}  // namespace quorbindb
