/*
 * Turns one `memories` result row into a Memory in two stages. read_stored_memory copies the raw
 * column values through a position table: kPositional for kProjection queries, or the table
 * map_columns builds by name for "SELECT *" queries. open_stored_memory then decrypts text and
 * metadata when a cipher is given and parses the metadata as JSON. decode_memory chains both
 * stages. open_or_leave_out and open_readable serve listing readers: a value that does not decrypt
 * is dropped and reported through warn_left_out instead of failing the whole call.
 */
#include "core/engine/memory_row.h"

#include <utility>

#include "core/platform/json.h"
#include "core/engine/sealing.h"

namespace quorbindb::memory_row {

namespace {

// Column names in field order.
constexpr std::array<std::string_view, 21> kColumnNames = {
    "rid",          "type",           "text",          "created_at",
    "importance",   "valence",        "half_life",     "last_access",
    "access_count", "consolidation_status", "storage_tier", "consolidated_into",
    "metadata",     "namespace",      "certainty",     "domain",
    "source",       "emotional_state", "session_id",   "due_at",
    "temporal_kind"};

}  // namespace

Result<Columns> map_columns(const sqlite::Statement& stmt) {
  Columns map;
  // -1 marks a field whose column has not been found yet; the check after the scan relies on it.
  map.fill(-1);
  const int n = stmt.column_count();
  for (int col = 0; col < n; ++col) {
    const std::string name = stmt.column_name(col);
    for (size_t f = 0; f < kColumnNames.size(); ++f) {
      // Names must match exactly, case included. A field that already holds a position is not
      // overwritten, so when two result columns share a name the leftmost one wins. Result columns
      // with names outside kColumnNames are ignored.
      if (map[f] < 0 && kColumnNames[f] == name) map[f] = col;
    }
  }
  for (size_t f = 0; f < kColumnNames.size(); ++f) {
    // Fields are checked in field order, so when several columns are missing the error names the
    // first of them, for example "rid" before "text".
    if (map[f] < 0) {
      SqliteError e;
      e.code = SQLITE_ERROR;
      e.extended_code = SQLITE_ERROR;
      e.message = "Invalid column name: " + std::string(kColumnNames[f]);
      return e;
    }
  }
  return map;
}

Result<StoredMemory> read_stored_memory(const sqlite::Statement& stmt, const Columns& c) {
  StoredMemory stored;
  Memory& m = stored.memory;
  QDB_ASSIGN(m.rid, stmt.get_text(c[0]));
  QDB_ASSIGN(m.memory_type, stmt.get_text(c[1]));
  QDB_ASSIGN(m.text, stmt.get_text(c[2]));
  QDB_ASSIGN(m.created_at, stmt.get_real(c[3]));
  QDB_ASSIGN(m.importance, stmt.get_real(c[4]));
  QDB_ASSIGN(m.valence, stmt.get_real(c[5]));
  QDB_ASSIGN(m.half_life, stmt.get_real(c[6]));
  QDB_ASSIGN(m.last_access, stmt.get_real(c[7]));
  // access_count is read as a signed 64-bit value and then narrowed. It is reinterpreted as
  // unsigned and its low 32 bits are kept, so a stored 5 reads as 5 and a stored -1 reads as
  // 4294967295.
  QDB_ASSIGN(int64_t access_count, stmt.get_int64(c[8]));
  m.access_count = static_cast<uint32_t>(static_cast<uint64_t>(access_count));
  QDB_ASSIGN(m.consolidation_status, stmt.get_text(c[9]));
  QDB_ASSIGN(m.storage_tier, stmt.get_text(c[10]));
  // These five columns may hold NULL and use the optional getters. Every other field uses a getter
  // whose error ends the read, and the partly filled StoredMemory is discarded.
  QDB_ASSIGN(m.consolidated_into, stmt.get_optional_text(c[11]));
  // Metadata stays raw text here because its stored form may be sealed. It can only be parsed
  // after open_stored_memory decrypts it.
  QDB_ASSIGN(stored.metadata_text, stmt.get_text(c[12]));
  QDB_ASSIGN(m.namespace_, stmt.get_text(c[13]));
  QDB_ASSIGN(m.certainty, stmt.get_real(c[14]));
  QDB_ASSIGN(m.domain, stmt.get_text(c[15]));
  QDB_ASSIGN(m.source, stmt.get_text(c[16]));
  QDB_ASSIGN(m.emotional_state, stmt.get_optional_text(c[17]));
  QDB_ASSIGN(m.session_id, stmt.get_optional_text(c[18]));
  QDB_ASSIGN(m.due_at, stmt.get_optional_real(c[19]));
  QDB_ASSIGN(m.temporal_kind, stmt.get_optional_text(c[20]));
  return stored;
}

Result<Memory> open_stored_memory(StoredMemory stored, const EncryptionProvider* cipher) {
  Memory& m = stored.memory;
  // With no cipher, text and metadata are used exactly as stored. With a cipher, a failure to
  // decrypt either one returns that error and yields no Memory.
  if (cipher) {
    QDB_ASSIGN(m.text, cipher->decrypt_string(m.text));
    QDB_ASSIGN(stored.metadata_text, cipher->decrypt_string(stored.metadata_text));
  }
  auto parsed = json::parse(stored.metadata_text);
  // Only decryption can fail this call. Metadata that does not parse as JSON becomes an empty
  // object, so a damaged metadata column never hides the memory.
  m.metadata = parsed.ok() ? std::move(parsed).value() : json::Value::object();
  // m refers into the by-value parameter, so the Memory is moved out rather than copied.
  return std::move(m);
}

Result<Memory> decode_memory(const sqlite::Statement& stmt, const Columns& columns,
                             const EncryptionProvider* cipher) {
  QDB_ASSIGN(StoredMemory stored, read_stored_memory(stmt, columns));
  return open_stored_memory(std::move(stored), cipher);
}

void warn_left_out(std::string_view reader, std::string_view rid, std::string_view value,
                   const QuorbinDbError& error) {
  // The identifier label is always "rid", so every warning from this file names the memory the
  // same way.
  sealing::warn_left_out(reader, "rid", rid, value, error);
}

std::optional<std::string> open_or_leave_out(const EncryptionProvider* cipher, std::string stored,
                                             std::string_view reader, std::string_view rid,
                                             std::string_view value) {
  // Without a cipher the stored text is already clear and is returned unchanged. Nothing can fail
  // on this path.
  if (!cipher) return stored;
  Result<std::string> plain = cipher->decrypt_string(stored);
  if (!plain.ok()) {
    // The failure is reported and the caller gets an empty optional. The error itself is not
    // passed on.
    warn_left_out(reader, rid, value, plain.error());
    return std::nullopt;
  }
  return std::move(plain).value();
}

std::vector<Memory> open_readable(std::vector<StoredMemory> stored,
                                  const EncryptionProvider* cipher, std::string_view reader) {
  std::vector<Memory> out;
  out.reserve(stored.size());
  for (StoredMemory& s : stored) {
    // The rid is copied first because s is moved into open_stored_memory on the next line, and the
    // warning still needs it after a failure.
    const std::string rid = s.memory.rid;
    Result<Memory> opened = open_stored_memory(std::move(s), cipher);
    if (!opened.ok()) {
      // A row that fails leaves no placeholder, so the result can be shorter than the input.
      // Surviving memories keep their input order.
      warn_left_out(reader, rid, "text or metadata", opened.error());
      continue;
    }
    out.push_back(std::move(opened).value());
  }
  return out;
}

}  // namespace quorbindb::memory_row
