// Sealing: how caller text outside the memories table is kept under the data
// key. Every store of text, metadata or notes a caller wrote (or text derived
// from them) goes through here, so a database opened with a master key holds
// none of it in clear. Without a key every function passes values through.
//
// Two stored forms, both told apart from clear values by their shape alone:
// - A table column holds a sealed value as a BLOB (the encrypted value's
//   bytes of the UTF-8 text); a clear value is TEXT. Columns that hold caller
//   text are declared TEXT, so a BLOB there can only be a sealed one.
// - An operation-log payload field holds {"$sealed": "<base64>"}, where the
//   base64 is the encrypted value of the field's compact JSON text, so any
//   JSON value (text, object, null) seals and opens back to itself. Each of
//   the engine's op types keeps clear only the top-level fields the engine
//   itself writes without caller text (ids, stamps, numbers, labels and the
//   words SQL reads, listed in sealing.cpp); every other field is sealed,
//   whoever added it, and an op type the engine does not know has every
//   top-level field sealed.
//
// One-key objects under "$sealed" are the engine's own in payload fields. A
// caller's or peer's value of that shape in a field left clear is stored
// escaped, on every engine, as {"$sealed": [<the value>]}, and a value of
// that escaped shape is escaped again; readers take one level off. So any
// JSON sent comes back as sent, also from a file that gains a key later.
//
// Files written before sealing existed hold clear TEXT and clear payload
// fields; they read back as they are. Files written before escaping existed
// may hold outside values of the sealed shape: readers open a sealed value
// only under a key and only at a sealed position, and at a position sealed
// only since it stopped being clear, a value that does not open is kept as
// stored, so those read back as they are too.
//
// Use: bind `seal_text(db, text)` where the column is written and read it
// back with `open_text(db, stmt, col)`. `log_op` seals payloads itself; a new
// op type lists the fields it keeps clear in sealing.cpp (unlisted, every
// field is sealed).
// Replication returns payloads to peers through `open_payload` and stores a
// received one through `seal_payload`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/result.h"
#include "core/platform/json.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

class QuorbinDB;

namespace sealing {

// A column value as stored: clear text, or the sealed bytes under a key.
// sqlite::Statement::bind takes it (and an optional of it) directly.
using StoredText = std::variant<std::string, std::vector<uint8_t>>;

// The column form of `text`: the text itself without a key, sealed under one.
Result<StoredText> seal_text(const QuorbinDB& db, std::string_view text);
// As seal_text, with none kept as none (a NULL column).
Result<std::optional<StoredText>> seal_optional_text(const QuorbinDB& db,
                                                     const std::optional<std::string>& text);

// The column form of a vector's bytes: the bytes themselves without a key,
// under one the encrypted value's bytes, as a memory's embedding is stored.
Result<std::vector<uint8_t>> seal_blob(const QuorbinDB& db, std::vector<uint8_t> bytes);

// Column `col` of the current row in clear. TEXT reads as it is; a BLOB is
// opened under the data key (an Encryption error when it does not open).
// NULL and other storage classes fail as sqlite::Statement::get_text does.
Result<std::string> open_text(const QuorbinDB& db, const sqlite::Statement& stmt, int col);
// As open_text, with NULL read as none.
Result<std::optional<std::string>> open_optional_text(const QuorbinDB& db,
                                                      const sqlite::Statement& stmt, int col);

// One damaged stored value costs that value, not the call. Names the record
// (`id_key` = `id`) a reader leaves out because `value` does not open in a
// WARN event, with the error.
void warn_left_out(std::string_view reader, std::string_view id_key, std::string_view id,
                   std::string_view value, const QuorbinDbError& error);
// For a listing whose read of record `id` failed with `error`: true, after
// the WARN event, when a sealed value did not open, so the listing leaves
// the record out; false for any other failure, which ends the listing.
bool left_out(const QuorbinDbError& error, std::string_view reader, std::string_view id_key,
              std::string_view id);

// True when `value` is a sealed payload field.
bool is_sealed_field(const json::Value& value);

// `payload` as stored for `op_type`: under the data key every field sealed
// but those the engine keeps clear for its own op types, and the clear
// fields of the sealed shape escaped. A payload that is
// not an object is unchanged.
Result<json::Value> seal_payload(const QuorbinDB& db, std::string_view op_type,
                                 json::Value payload);
// `object` with the named top-level fields sealed in the payload-field form
// and the other fields escaped as seal_payload does (open_fields reverses
// it); the clear fields stay readable by SQL.
Result<json::Value> seal_fields(const QuorbinDB& db, json::Value object,
                                std::span<const std::string_view> fields);
// A stored payload of `op_type` in clear: sealed fields opened, escaped ones
// taken back. A sealed field that does not open is an Encryption error
// (except where an older file may hold an outside value; see above).
Result<json::Value> open_payload(const QuorbinDB& db, std::string_view op_type,
                                 json::Value payload);
// The reverse of seal_fields over the same field names.
Result<json::Value> open_fields(const QuorbinDB& db, json::Value object,
                                std::span<const std::string_view> fields);
// open_payload over the stored payload text (an oplog.payload column),
// giving compact JSON text again.
Result<std::string> open_payload_text(const QuorbinDB& db, std::string_view op_type,
                                      std::string_view stored);

}  // namespace sealing
}  // namespace quorbindb
