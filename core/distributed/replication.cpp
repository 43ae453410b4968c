// Operation exchange: extraction after a watermark, application once per op
// id with clock merging, and the per-peer watermarks.
#include "core/distributed/replication.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/base/hlc.h"
#include "core/distributed/materialize.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/engine/write_scope.h"
#include "core/platform/unicode.h"
#include "core/time.h"

namespace quorbindb::replication {

namespace {

// The LIKE pattern reads "materialize\_%": a literal underscore, so only the
// local post-record rows stay out, not every type starting with the word.
constexpr std::string_view kExtractBase =
    "SELECT op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, "
    "origin_actor FROM oplog WHERE hlc IS NOT NULL AND op_type NOT LIKE 'materialize\\_%' "
    "ESCAPE '\\'";

constexpr size_t kHlcBytes = 16;
constexpr size_t kEmbeddingHashBytes = 32;

// The statement text after the watermark and the exclusion; parameters are
// numbered as the pieces use them.
std::string extract_sql(const ExtractQuery& query) {
  std::string sql(kExtractBase);
  int next_param = 1;
  if (query.since_hlc && query.since_op_id) {
    sql += " AND ((hlc > ?1) OR (hlc = ?1 AND op_id > ?2))";
    next_param = 3;
  } else if (query.since_hlc) {
    sql += " AND hlc > ?1";
    next_param = 2;
  } else if (query.since_op_id) {
    sql +=
        " AND ((hlc > (SELECT hlc FROM oplog WHERE op_id = ?1)) OR (hlc = (SELECT hlc FROM oplog "
        "WHERE op_id = ?1) AND op_id > ?1))";
    next_param = 2;
  }
  if (query.exclude_actor) sql += " AND origin_actor != ?" + std::to_string(next_param);
  // SQLite reads a LIMIT past the signed range as a real and refuses it; any
  // larger limit already means every row.
  const uint64_t limit =
      std::min<uint64_t>(query.limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  sql += " ORDER BY hlc, op_id LIMIT " + std::to_string(limit);
  return sql;
}

Status bind_extract_params(sqlite::Statement& stmt, const ExtractQuery& query) {
  int index = 0;
  if (query.since_hlc) QDB_TRY(stmt.bind(++index, *query.since_hlc));
  if (query.since_op_id) QDB_TRY(stmt.bind(++index, *query.since_op_id));
  if (query.exclude_actor) QDB_TRY(stmt.bind(++index, *query.exclude_actor));
  return ok_status();
}

// One row of the extraction; a value of the wrong storage class fails it.
Result<OplogEntry> read_entry(const QuorbinDB& db, const sqlite::Statement& stmt) {
  OplogEntry entry;
  QDB_ASSIGN(entry.op_id, stmt.get_text(0));
  QDB_ASSIGN(entry.op_type, stmt.get_text(1));
  QDB_ASSIGN(std::string payload_text, stmt.get_text(4));
  // A payload that does not parse travels as an empty object.
  Result<json::Value> parsed = json::parse(payload_text);
  QDB_ASSIGN(entry.payload,
             sealing::open_payload(db, entry.op_type,
                                   parsed ? std::move(*parsed) : json::Value::object()));
  QDB_ASSIGN(entry.timestamp, stmt.get_real(2));
  QDB_ASSIGN(entry.target_rid, stmt.get_optional_text(3));
  QDB_ASSIGN(entry.actor_id, stmt.get_text(5));
  QDB_ASSIGN(entry.hlc, stmt.get_blob(6));
  if (!stmt.column_is_null(7)) {
    QDB_ASSIGN(std::vector<uint8_t> hash, stmt.get_blob(7));
    entry.embedding_hash = std::move(hash);
  }
  QDB_ASSIGN(entry.origin_actor, stmt.get_text(8));
  return entry;
}

QuorbinDbError bad_field(size_t index, std::string_view field, std::string_view problem) {
  return QuorbinDbError::invalid_input("ops[" + std::to_string(index) + "]: '" +
                                       std::string(field) + "' " + std::string(problem));
}

Status check_utf8(size_t index, std::string_view field, std::string_view text) {
  if (unicode::is_valid_utf8(text)) return ok_status();
  return bad_field(index, field, "is not valid UTF-8");
}

uint64_t wall_millis(const QuorbinDB& db) {
  const double secs = db.now_secs();
  return secs <= 0.0 ? 0 : static_cast<uint64_t>(secs * 1000.0);
}

Status validate_op(const OplogEntry& op, size_t index, uint64_t now_ms) {
  QDB_TRY(check_utf8(index, "op_id", op.op_id));
  QDB_TRY(check_utf8(index, "op_type", op.op_type));
  // A NaN binds as NULL and would fail the log insert after earlier records
  // of the list were stored.
  if (std::isnan(op.timestamp)) return bad_field(index, "timestamp", "is not a number");
  if (op.target_rid) QDB_TRY(check_utf8(index, "target_rid", *op.target_rid));
  if (!op.payload.is_object() && !op.payload.is_null()) {
    return bad_field(index, "payload", "must be a JSON object or null");
  }
  if (!json::dump_compact(op.payload).ok()) {
    return bad_field(index, "payload", "holds text that is not valid UTF-8");
  }
  QDB_TRY(check_utf8(index, "actor_id", op.actor_id));
  if (op.hlc.size() != kHlcBytes) {
    return bad_field(index, "hlc",
                     "must be " + std::to_string(kHlcBytes) + " bytes, got " +
                         std::to_string(op.hlc.size()));
  }
  const HlcTimestamp stamp = *HlcTimestamp::from_bytes(op.hlc);
  if (HLC::too_far_ahead(stamp, now_ms)) {
    return bad_field(index, "hlc",
                     "is " + std::to_string(HLC::ahead_by(stamp, now_ms)) +
                         " ms ahead of the local clock (at most " +
                         std::to_string(HLC::kMaxAheadMs) + ")");
  }
  if (op.embedding_hash && op.embedding_hash->size() != kEmbeddingHashBytes) {
    return bad_field(index, "embedding_hash",
                     "must be " + std::to_string(kEmbeddingHashBytes) + " bytes, got " +
                         std::to_string(op.embedding_hash->size()));
  }
  QDB_TRY(check_utf8(index, "origin_actor", op.origin_actor));
  return ok_status();
}

Result<bool> already_logged(sqlite::Connection& conn, const std::string& op_id) {
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             conn.prepare_cached("SELECT COUNT(*) > 0 FROM oplog WHERE op_id = ?1"));
  QDB_TRY(stmt.bind(1, op_id));
  QDB_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return SqliteError{SQLITE_ERROR, SQLITE_ERROR, "seen test returned no row", true};
  return stmt.column_int64(0) != 0;
}

// The received row as it came, with its payload sealed under this engine's key.
Status store_received(const QuorbinDB& db, sqlite::Connection& conn, const OplogEntry& op) {
  QDB_ASSIGN(json::Value stored, sealing::seal_payload(db, op.op_type, op.payload));
  QDB_ASSIGN(std::string payload_text, json::dump_compact(stored));
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             conn.prepare_cached(
                 "INSERT OR IGNORE INTO oplog (op_id, op_type, timestamp, target_rid, payload, "
                 "actor_id, hlc, embedding_hash, origin_actor, applied) VALUES (?1, ?2, ?3, ?4, "
                 "?5, ?6, ?7, ?8, ?9, 1)"));
  QDB_TRY(stmt.bind_all(op.op_id, op.op_type, op.timestamp, op.target_rid, payload_text,
                        op.actor_id, op.hlc, op.embedding_hash, op.origin_actor));
  QDB_TRY(stmt.execute());
  return ok_status();
}

// One record in one write scope: the seen test, its effect and its log row
// land together or not at all. False when the op id was already logged.
Result<bool> apply_one(QuorbinDB& db, const OplogEntry& op) {
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  QDB_ASSIGN(bool seen, already_logged(scope.conn(), op.op_id));
  if (seen) return false;  // the scope ends with nothing written
  // Before the effect, so stamps the effect takes locally come after this one.
  QDB_TRY(db.merge_hlc(*HlcTimestamp::from_bytes(op.hlc)));
  QDB_TRY(materialize_op(db, scope, op));
  QDB_TRY(store_received(db, scope.conn(), op));
  QDB_TRY(scope.commit());
  return true;
}

}  // namespace

Result<std::vector<OplogEntry>> extract_ops_since(const QuorbinDB& db, sqlite::Connection& conn,
                                                  const ExtractQuery& query) {
  std::vector<OplogEntry> entries;
  ExtractQuery page = query;
  while (true) {
    QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(extract_sql(page)));
    QDB_TRY(bind_extract_params(stmt, page));
    uint64_t rows = 0, left_out = 0;
    std::optional<std::pair<std::vector<uint8_t>, std::string>> last_left_out;
    while (true) {
      QDB_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      ++rows;
      Result<OplogEntry> entry = read_entry(db, stmt);
      if (entry.ok()) {
        entries.push_back(std::move(entry).value());
        last_left_out.reset();
        continue;
      }
      // A payload that does not open costs that record, not every record
      // after it: the rest are still sent, in order.
      if (entry.error().kind() != QuorbinDbError::Kind::Encryption) {
        return std::move(entry).error();
      }
      QDB_ASSIGN(std::string op_id, stmt.get_text(0));
      QDB_ASSIGN(std::vector<uint8_t> hlc, stmt.get_blob(6));
      sealing::warn_left_out("extract_ops_since", "op_id", op_id, "operation payload",
                             entry.error());
      ++left_out;
      last_left_out.emplace(std::move(hlc), std::move(op_id));
    }
    // A full page short of the records left out reads on after its last row,
    // so a caller paging by the last record it got never stalls on one.
    if (left_out == 0 || rows < page.limit) break;
    if (last_left_out) {
      page.since_hlc = std::move(last_left_out->first);
      page.since_op_id = std::move(last_left_out->second);
    } else {
      page.since_hlc = entries.back().hlc;
      page.since_op_id = entries.back().op_id;
    }
    page.limit = left_out;
  }
  return entries;
}

Result<std::optional<PeerWatermark>> get_peer_watermark(sqlite::Connection& conn,
                                                        const std::string& peer_actor) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("SELECT last_synced_hlc, last_synced_op_id FROM sync_peers WHERE "
                          "peer_actor = ?1"));
  QDB_TRY(stmt.bind(1, peer_actor));
  QDB_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<PeerWatermark>();
  PeerWatermark mark;
  QDB_ASSIGN(mark.hlc, stmt.get_blob(0));
  QDB_ASSIGN(mark.op_id, stmt.get_text(1));
  return std::optional<PeerWatermark>(std::move(mark));
}

Status set_peer_watermark(sqlite::Connection& conn, const std::string& peer_actor,
                          std::span<const uint8_t> hlc, const std::string& op_id) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("INSERT INTO sync_peers (peer_actor, last_synced_hlc, "
                          "last_synced_op_id, last_sync_time) VALUES (?1, ?2, ?3, ?4) ON "
                          "CONFLICT(peer_actor) DO UPDATE SET last_synced_hlc = ?2, "
                          "last_synced_op_id = ?3, last_sync_time = ?4"));
  QDB_TRY(stmt.bind_all(peer_actor, hlc, op_id, time::now_secs()));
  QDB_TRY(stmt.execute());
  return ok_status();
}

Status validate_ops(const QuorbinDB& db, std::span<const OplogEntry> ops) {
  const uint64_t now_ms = wall_millis(db);
  for (size_t i = 0; i < ops.size(); ++i) QDB_TRY(validate_op(ops[i], i, now_ms));
  return ok_status();
}

Result<ApplyResult> apply_ops(QuorbinDB& db, std::span<const OplogEntry> ops) {
  QDB_TRY(validate_ops(db, ops));
  ApplyResult result;
  bool backfill_due = false;
  for (const OplogEntry& op : ops) {
    QDB_ASSIGN(bool applied, apply_one(db, op));
    if (!applied) {
      ++result.skipped;
      continue;
    }
    ++result.applied;
    if (op.op_type == "record" || op.op_type == "relate") backfill_due = true;
  }
  // Received memories and relations link to the entities they name; a
  // failure here leaves the records applied all the same.
  if (backfill_due) (void)db.backfill_memory_entities();
  return result;
}

}  // namespace quorbindb::replication
