// Upgrade steps for files written by earlier releases. Entry v brings a file
// from schema version v to v + 1; the current version is 25. Open runs them
// (from the stored version on) before executing the full schema text.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error/result.h"
#include "core/platform/sqlite.h"

namespace quorbindb::migrations {

inline constexpr int32_t kCurrentSchemaVersion = 25;

struct Migration {
  int32_t version;       // the version this step upgrades from
  std::string_view sql;  // statements, each ended by ";"
};

extern const std::array<Migration, 24> MIGRATIONS;

// Runs one migration text statement by statement, split where SQLite ends a
// statement. A statement failing with "duplicate column name" or "already
// exists" was applied before and is skipped; any other failure is returned and
// the statements before it stay applied.
Status run_migration_idempotent(sqlite::Connection& conn, std::string_view sql);

// Runs every step whose version is at least `stored_version`, in order. Each
// step is atomic (a savepoint) and, once complete, leaves `schema_version` at
// the version it reached, so a failure never leaves a half-applied step and
// the next open resumes at the failed step. Steps 14 to 17, which reshape the
// relation table, are never replayed on a file that already has them.
// Returns the version reached: the larger of `stored_version` and 25.
Result<int32_t> run_migrations(sqlite::Connection& conn, int32_t stored_version);

}  // namespace quorbindb::migrations
