// The steps of recording and forgetting one memory, split where the writer
// mutex is released, so an operation can run the table steps of several
// memories in one transaction and apply the rest once it has committed.
//
// Each write runs in this order:
//   1. prepare (no lock): every refusal that could come after the row is
//      stored is checked here, and the stored forms are sealed;
//   2. table steps (the caller holds the writer connection);
//   3. in-memory updates (vector index, visible sequence, scoring cache,
//      graph index), after the writer mutex is released;
//   4. operation-log rows (log_op takes the writer mutex itself).
// record and forget are exactly these steps in a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/base/types.h"
#include "core/platform/json.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

class QuorbinDB;

namespace memory_writes {

// Whether a recorded memory carries its input's vector. A memory without one
// is stored with a NULL embedding and stays out of vector search.
enum class StoredVector { Given, None };

// What one memory looks like on disk: encrypted forms under a data key,
// plain ones otherwise. A memory without a vector stores a NULL embedding.
struct StoredForms {
  std::string text;
  std::string metadata;
  std::optional<std::vector<uint8_t>> embedding;
};

// One memory ready to be written: its rid, time and stored (sealed) forms.
struct PreparedRecord {
  RecordInput input;
  StoredVector vector = StoredVector::Given;
  std::string rid;
  double now = 0.0;
  StoredForms stored;
  std::optional<std::string> session_id;  // the namespace's active session
  json::Value payload;                    // of the "record" row
};

Result<PreparedRecord> prepare_record(QuorbinDB& db, RecordInput input, StoredVector vector);
// Inserts the row and attaches it to its session.
Status write_record_rows(sqlite::Connection& conn, const PreparedRecord& record);
// Vector index, visible sequence and scoring cache.
Status apply_record(QuorbinDB& db, const PreparedRecord& record);
// The "record" row and its pending "materialize_record_post" row.
Status log_record(QuorbinDB& db, const PreparedRecord& record);

// What the table step of a forget found.
struct TombstoneRows {
  std::optional<std::string> ns;  // the memory's namespace, when it has a row
  int64_t changed = 0;            // 1 when this step tombstoned it
};

Result<TombstoneRows> write_tombstone_rows(sqlite::Connection& conn, const std::string& rid,
                                           int64_t updated_at_unix_micros);
// Hides the rid in the vector index and raises the visible sequence; when the
// row changed, also unlinks it in the graph index and drops it from the
// scoring cache.
void apply_tombstone(QuorbinDB& db, const std::string& rid, const TombstoneRows& rows);
// The "forget" row.
Status log_tombstone(QuorbinDB& db, const std::string& rid, int64_t updated_at_unix_micros);

}  // namespace memory_writes
}  // namespace quorbindb
