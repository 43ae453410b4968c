// Shared helpers for the schema, migration and seed tests: in-memory
// databases and queries read back as text, so whole result sets compare
// with one EXPECT_EQ.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/distributed/seed_categories.h"
#include "core/engine/moves.h"
#include "core/engine/schema.h"
#include "core/platform/sqlite.h"

namespace quorbindb::testing {

using Rows = std::vector<std::vector<std::string>>;

// An empty in-memory database with foreign keys enforced.
inline sqlite::Connection open_memory_db() {
  auto opened = sqlite::Connection::open(":memory:");
  EXPECT_TRUE(opened.ok());
  sqlite::Connection db = std::move(opened).value();
  EXPECT_TRUE(db.execute_batch("PRAGMA foreign_keys=ON;").ok());
  return db;
}

// An in-memory database holding the current schema text.
inline sqlite::Connection open_schema_db() {
  sqlite::Connection db = open_memory_db();
  Status status = db.execute_batch(schema::SCHEMA_SQL);
  EXPECT_TRUE(status.ok()) << status.error().display();
  return db;
}

// Every row of a query, each value as text; NULL as "<null>", blobs as hex.
inline Rows query_rows(sqlite::Connection& conn, std::string_view sql) {
  Rows rows;
  auto stmt = conn.prepare(sql);
  if (!stmt.ok()) {
    ADD_FAILURE() << sql << ": " << stmt.error().display();
    return rows;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) {
      ADD_FAILURE() << sql << ": " << row.error().display();
      break;
    }
    if (!*row) break;
    std::vector<std::string> values;
    for (int col = 0; col < stmt->column_count(); ++col) {
      switch (stmt->column_type(col)) {
        case SQLITE_NULL: values.push_back("<null>"); break;
        case SQLITE_BLOB: {
          std::string hex;
          for (uint8_t byte : stmt->column_blob(col)) {
            static const char* kDigits = "0123456789abcdef";
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 15];
          }
          values.push_back("x'" + hex + "'");
          break;
        }
        default: values.push_back(stmt->column_text(col));
      }
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

// The single value of a query as an integer; anything but one value fails.
inline int64_t query_int(sqlite::Connection& conn, std::string_view sql) {
  Rows rows = query_rows(conn, sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << "expected one value from " << sql;
    return -1;
  }
  return std::stoll(rows[0][0]);
}

// The seeding that open runs after the schema: categories, then registries.
inline void seed_all(sqlite::Connection& db) {
  Status categories = seed_categories::populate_seed_categories(db);
  ASSERT_TRUE(categories.ok()) << categories.error().display();
  Status registries = moves::seed_registries_inner(db);
  ASSERT_TRUE(registries.ok()) << registries.error().display();
}

}  // namespace quorbindb::testing
