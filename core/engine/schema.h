// The whole database schema as one text. Every open executes it after the
// migrations; each CREATE is IF NOT EXISTS and each insert OR IGNORE, so a
// second run changes nothing. The text is a file format: other engines, peers
// and raw-SQL callers see exactly these tables, columns and names.
#pragma once

#include <string_view>

namespace quorbindb::schema {

// 44 tables, the `edges` view over `claims`, the FTS5 table `memories_fts`
// with its three triggers, 90 indexes and the seed rows of `learned_weights`
// and `personality_traits`.
extern const std::string_view SCHEMA_SQL;

}  // namespace quorbindb::schema
