// Reading a `memories` row into a Memory.
//
// A decode has two steps so a caller can release the writer mutex between
// them: read_stored_memory copies the row as stored (text still sealed under
// a data key, metadata as text), open_stored_memory decrypts and parses it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/encryption.h"
#include "core/error/result.h"
#include "core/base/types.h"
#include "core/platform/sqlite.h"

namespace quorbindb::memory_row {

// Every Memory column in field order; callers append their WHERE clause.
inline constexpr std::string_view kProjection =
    "SELECT rid, type, text, created_at, importance, valence, half_life, last_access, "
    "access_count, consolidation_status, storage_tier, consolidated_into, metadata, namespace, "
    "certainty, domain, source, emotional_state, session_id, due_at, temporal_kind FROM memories";

// Where each Memory field sits in a result row, in field order.
using Columns = std::array<int, 21>;

// The positions of kProjection.
inline constexpr Columns kPositional = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                        11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Positions in a "SELECT *" result, found by name so columns added to the
// table later do not disturb the read. A missing column is an error.
Result<Columns> map_columns(const sqlite::Statement& stmt);

// A row as stored, waiting to be opened.
struct StoredMemory {
  Memory memory;              // text as stored; metadata not yet set
  std::string metadata_text;  // the stored metadata column
};

// Reads the current row with strict column types, fields in order.
Result<StoredMemory> read_stored_memory(const sqlite::Statement& stmt,
                                        const Columns& columns = kPositional);

// Decrypts text and metadata (when a data key is set) and parses the
// metadata; metadata that is not JSON reads as an empty object.
Result<Memory> open_stored_memory(StoredMemory stored, const EncryptionProvider* cipher);

// Both steps at once, for callers that may decrypt under the writer mutex.
Result<Memory> decode_memory(const sqlite::Statement& stmt, const Columns& columns,
                             const EncryptionProvider* cipher);

// One damaged stored value costs that value, not the call: a reader that
// lists, searches or indexes memories leaves out a memory whose `value`
// ("text or metadata", "embedding") does not open and names it in a WARN event. Reading
// the memory directly (get) still reports the error.
void warn_left_out(std::string_view reader, std::string_view rid, std::string_view value,
                   const QuorbinDbError& error);

// The stored text `stored` of memory `rid` in clear (as it is without a
// key); none, after the WARN event, when it does not open.
std::optional<std::string> open_or_leave_out(const EncryptionProvider* cipher, std::string stored,
                                             std::string_view reader, std::string_view rid,
                                             std::string_view value = "text");

// open_stored_memory of each row, in order, leaving out (and naming) the
// rows whose text or metadata does not open.
std::vector<Memory> open_readable(std::vector<StoredMemory> stored,
                                  const EncryptionProvider* cipher, std::string_view reader);

}  // namespace quorbindb::memory_row
