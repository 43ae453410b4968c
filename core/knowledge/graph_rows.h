// Typed column reads for the graph tables (entities, claims, links). Unlike
// the plain reads on sqlite::Statement they also refuse text that is not
// UTF-8: names and ids read here go back to callers as str, and a bad one
// must fail the read rather than load under a mangled name.
#pragma once

#include <cstdint>
#include <string>

#include "core/error/result.h"
#include "core/platform/sqlite.h"

namespace quorbindb::graph {

// "column {col} ({name}): expected {expected}, found {storage class}".
SqliteError wrong_type(const sqlite::Statement& st, int col, const char* expected);

Result<std::string> read_utf8_text(const sqlite::Statement& st, int col);
// Integers are accepted and converted.
Result<double> read_real(const sqlite::Statement& st, int col);
Result<int64_t> read_int64(const sqlite::Statement& st, int col);

}  // namespace quorbindb::graph
