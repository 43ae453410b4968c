// The pattern store: upsert by dedup key, the row's table step, stale
// marking and the filtered read.
#include "core/cognition/patterns.h"

#include <array>
#include <string_view>
#include <utility>

#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/engine/write_scope.h"
#include "core/platform/json.h"

namespace quorbindb::patterns {

namespace {

// Context fields that carry memory text (the topic miner's summary); sealed
// under a key. The rest of a context is numbers, entity and domain names,
// rids and the dedup key, which the lookup reads in SQL.
constexpr std::array<std::string_view, 1> kMemoryTextFields = {"summary"};

// Guarded by json_valid: a row whose context is not JSON (planted through
// raw SQL) would otherwise make json_extract fail the whole lookup, and every
// later run would store the same finding again. Of several active rows with
// one key (two peers found it at once), the oldest id is the one confirmed.
constexpr const char* kLookupSql =
    "SELECT pattern_id, occurrence_count FROM patterns WHERE pattern_type = ?1 AND "
    "CASE WHEN json_valid(context) THEN json_extract(context, '$.dedup_key') END = ?2 AND "
    "status = 'active' ORDER BY pattern_id LIMIT 1";

// On a pattern id already stored, each of confidence, last_confirmed and occurrence_count keeps
// the larger value. The status CASE compares against the row's old last_confirmed, because every
// SET expression reads the row as it was before the update. For example, with stored
// last_confirmed 100 and status 'active', an incoming row confirmed at 90 with 'stale' leaves both
// 100 and 'active'.
constexpr const char* kUpsertRowSql =
    "INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, "
    "evidence_rids, entity_names, context, first_seen, last_confirmed, occurrence_count, hlc, "
    "origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(pattern_id) DO UPDATE SET confidence = MAX(confidence, excluded.confidence), "
    "last_confirmed = MAX(last_confirmed, excluded.last_confirmed), "
    "occurrence_count = MAX(occurrence_count, excluded.occurrence_count), "
    "status = CASE WHEN excluded.last_confirmed > last_confirmed THEN excluded.status ELSE "
    "status END";

// The row find_active matched; upsert_pattern_in writes occurrence_count + 1 back to it.
struct ActiveMatch {
  std::string pattern_id;
  int64_t occurrence_count = 0;
};

// Returns nothing when no active row of this type and key exists, or when the matched pattern_id
// is not text. Either way the caller then inserts a new row.
Result<std::optional<ActiveMatch>> find_active(sqlite::Connection& conn,
                                               const RawPattern& candidate) {
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(kLookupSql));
  QDB_TRY(stmt.bind_all(candidate.pattern_type, candidate.dedup_key));
  QDB_ASSIGN(bool has_row, stmt.step());
  if (!has_row || stmt.column_type(0) != SQLITE_TEXT) return std::optional<ActiveMatch>();
  return std::optional<ActiveMatch>(ActiveMatch{stmt.column_text(0), stmt.column_int64(1)});
}

// The context as stored: an object gets the dedup key (replacing one of
// that name); any other value is kept as it is.
json::Value stored_context(const RawPattern& candidate) {
  // A copy, so the candidate is left unchanged. The key written here is what kLookupSql reads back
  // with json_extract('$.dedup_key'). A non-object context carries no key, so no later lookup can
  // match it.
  json::Value context = candidate.context;
  if (context.is_object()) context["dedup_key"] = candidate.dedup_key;
  return context;
}

// Carries all eleven columns the pattern row is given except hlc and origin_actor, taken from `p`
// as built by the caller.
json::Value upsert_payload(const Pattern& p) {
  return {{"confidence", p.confidence},
          {"context", p.context},
          {"description", p.description},
          {"entity_names", p.entity_names},
          {"evidence_rids", p.evidence_rids},
          {"first_seen", p.first_seen},
          {"last_confirmed", p.last_confirmed},
          {"occurrence_count", p.occurrence_count},
          {"pattern_id", p.pattern_id},
          {"pattern_type", p.pattern_type},
          {"status", p.status}};
}

// One prepared statement serves every value; it is reset after each run so it can be bound again.
// Rows the table's constraints refuse are skipped by OR IGNORE rather than failing the scope.
Status insert_links(sqlite::Connection& conn, const char* sql, const std::string& pattern_id,
                    const std::vector<std::string>& values) {
  // An empty list returns before anything is prepared.
  if (values.empty()) return {};
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(sql));
  for (const std::string& value : values) {
    QDB_TRY(stmt.bind_all(pattern_id, value));
    QDB_TRY(stmt.execute());
    stmt.reset();
  }
  return {};
}

// Text that does not parse as an array of strings gives an empty list, not an error.
std::vector<std::string> string_list_or_empty(std::string_view text) {
  return json::parse_string_array(text).value_or(std::vector<std::string>{});
}

}  // namespace

// Order: seal, serialize, write the row, then the evidence links, then the entity links.
// Everything runs in the caller's scope, so nothing commits here. The link inserts run on the
// merge path too.
Status upsert_pattern_row(const QuorbinDB& db, WriteScope& scope, const Pattern& pattern,
                          std::span<const uint8_t> hlc, const std::string& origin_actor) {
  QDB_ASSIGN(sealing::StoredText description, sealing::seal_text(db, pattern.description));
  // Only the fields listed in kMemoryTextFields are sealed; the dedup key and numbers stay
  // readable to the lookup.
  QDB_ASSIGN(json::Value context,
             sealing::seal_fields(db, pattern.context, std::span(kMemoryTextFields)));
  QDB_ASSIGN(std::string context_text, json::dump_compact(context));
  QDB_ASSIGN(std::string evidence_text, json::dump_compact(json::Value(pattern.evidence_rids)));
  QDB_ASSIGN(std::string entities_text, json::dump_compact(json::Value(pattern.entity_names)));

  sqlite::Connection& conn = scope.conn();
  // Thirteen values, bound to ?1..?13 in the column order of kUpsertRowSql.
  QDB_TRY(conn.execute(kUpsertRowSql, pattern.pattern_id, pattern.pattern_type, pattern.status,
                       pattern.confidence, description, evidence_text, entities_text,
                       context_text, pattern.first_seen, pattern.last_confirmed,
                       pattern.occurrence_count, hlc, origin_actor));
  QDB_TRY(insert_links(conn,
                       "INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid) VALUES (?1, ?2)",
                       pattern.pattern_id, pattern.evidence_rids));
  QDB_TRY(insert_links(
      conn, "INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name) VALUES (?1, ?2)",
      pattern.pattern_id, pattern.entity_names));
  return {};
}

// Its own scope around one candidate; an error returns before commit.
Result<bool> upsert_pattern(QuorbinDB& db, const RawPattern& candidate, double now) {
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  QDB_ASSIGN(bool inserted, upsert_pattern_in(db, scope, candidate, now));
  QDB_TRY(scope.commit());
  return inserted;
}

Result<bool> upsert_pattern_in(QuorbinDB& db, WriteScope& scope, const RawPattern& candidate,
                               double now) {
  // The lookup runs inside the caller's scope, so it sees rows this scope has already stored. That
  // makes a second candidate with the same key in one run a re-confirmation.
  QDB_ASSIGN(std::optional<ActiveMatch> match, find_active(scope.conn(), candidate));
  if (match) {
    // Re-confirmation sets last_confirmed to `now` outright, keeps the higher confidence and bumps
    // the count. It adds no link rows for the candidate's evidence or entities, ticks no clock and
    // logs nothing. For example, a stored count of 4 and confidence 0.6 with a candidate at 0.5
    // gives 5 and 0.6.
    QDB_TRY(scope.conn().execute(
        "UPDATE patterns SET confidence = MAX(confidence, ?1), last_confirmed = ?2, "
        "occurrence_count = ?3 WHERE pattern_id = ?4",
        candidate.confidence, now, match->occurrence_count + 1, match->pattern_id));
    return false;
  }

  Pattern pattern;
  // A new row starts active with count 1, and with first_seen and last_confirmed both equal to
  // `now`.
  pattern.pattern_id = db.new_id();
  pattern.pattern_type = candidate.pattern_type;
  pattern.status = "active";
  pattern.confidence = candidate.confidence;
  pattern.description = candidate.description;
  pattern.evidence_rids = candidate.evidence_rids;
  pattern.entity_names = candidate.entity_names;
  pattern.context = stored_context(candidate);
  pattern.first_seen = now;
  pattern.last_confirmed = now;
  pattern.occurrence_count = 1;
  // Ticked inside the writer mutex: writer mutex, then clock mutex.
  const auto stamp = db.tick_hlc().to_bytes();
  QDB_TRY(upsert_pattern_row(db, scope, pattern, stamp, db.actor_id()));
  // Logged after the row is written and in the same scope, so the row and its log entry commit
  // together.
  QDB_TRY(scope.log_op("pattern_upsert", pattern.pattern_id, upsert_payload(pattern),
                       std::nullopt));
  return true;
}

// Wraps expire_stale_patterns_in in its own scope.
Result<uint64_t> expire_stale_patterns(QuorbinDB& db, double now, double max_age_secs) {
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  QDB_ASSIGN(uint64_t changed, expire_stale_patterns_in(scope, now, max_age_secs));
  QDB_TRY(scope.commit());
  return changed;
}

Result<uint64_t> expire_stale_patterns_in(WriteScope& scope, double now, double max_age_secs) {
  // The cutoff is strict. With now 3,000,000 and max_age_secs 2,592,000, the cutoff is 408,000,
  // and a row confirmed exactly at 408,000 stays active.
  QDB_ASSIGN(int64_t changed,
             scope.conn().execute("UPDATE patterns SET status = 'stale' WHERE status = 'active' "
                                  "AND last_confirmed < ?1",
                                  now - max_age_secs));
  return static_cast<uint64_t>(changed);
}

Result<std::vector<Pattern>> get_patterns(QuorbinDB& db,
                                          const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status,
                                          uint64_t limit) {
  // Only fixed fragments and parameter numbers go into the text; the values
  // are bound.
  std::string sql =
      "SELECT pattern_id, pattern_type, status, confidence, description, evidence_rids, "
      "entity_names, context, first_seen, last_confirmed, occurrence_count FROM patterns WHERE "
      "1=1";
  // Parameter numbers follow the filters actually present. With only a status, status is ?1 and
  // the limit is ?2; with both filters the limit is ?3.
  int param = 0;
  if (pattern_type) sql += " AND pattern_type = ?" + std::to_string(++param);
  if (status) sql += " AND status = ?" + std::to_string(++param);
  sql += " ORDER BY confidence DESC, pattern_id LIMIT ?" + std::to_string(++param);

  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(sql));
  int index = 0;
  // Binding must follow the same order as the text built above, or the values land on the wrong
  // placeholders.
  if (pattern_type) QDB_TRY(stmt.bind(++index, *pattern_type));
  if (status) QDB_TRY(stmt.bind(++index, *status));
  // A limit beyond the signed range means no limit (-1 to SQLite).
  const int64_t sql_limit = limit > static_cast<uint64_t>(INT64_MAX) ? -1
                                                                       : static_cast<int64_t>(limit);
  // A limit of 0 binds as LIMIT 0 and returns no rows.
  QDB_TRY(stmt.bind(++index, sql_limit));

  std::vector<Pattern> out;
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    // A row that fails to convert is skipped when sealing::left_out accepts the error for that
    // pattern id. Any other error ends the read and drops the rows gathered so far.
    Result<Pattern> pattern = row_to_pattern(db, stmt);
    if (!pattern.ok()) {
      if (sealing::left_out(pattern.error(), "get_patterns", "pattern_id", stmt.column_text(0)))
        continue;
      return std::move(pattern).error();
    }
    out.push_back(std::move(pattern).value());
  }
  return out;
}

// Column indexes follow the get_patterns SELECT list.
Result<Pattern> row_to_pattern(const QuorbinDB& db, const sqlite::Statement& stmt) {
  Pattern p;
  QDB_ASSIGN(p.pattern_id, stmt.get_text(0));
  QDB_ASSIGN(p.pattern_type, stmt.get_text(1));
  QDB_ASSIGN(p.status, stmt.get_text(2));
  QDB_ASSIGN(p.confidence, stmt.get_real(3));
  QDB_ASSIGN(p.description, sealing::open_text(db, stmt, 4));
  QDB_ASSIGN(std::string evidence_text, stmt.get_text(5));
  QDB_ASSIGN(std::string entities_text, stmt.get_text(6));
  QDB_ASSIGN(std::string context_text, stmt.get_text(7));
  QDB_ASSIGN(p.first_seen, stmt.get_real(8));
  QDB_ASSIGN(p.last_confirmed, stmt.get_real(9));
  QDB_ASSIGN(p.occurrence_count, stmt.get_int64(10));
  p.evidence_rids = string_list_or_empty(evidence_text);
  p.entity_names = string_list_or_empty(entities_text);
  // Context is opened only when it parses; otherwise it becomes an empty object, without an error.
  Result<json::Value> context = json::parse(context_text);
  if (context.ok()) {
    QDB_ASSIGN(p.context, sealing::open_fields(db, std::move(context).value(), std::span(kMemoryTextFields)));
  } else {
    p.context = json::Value::object();
  }
  return p;
}

}  // namespace quorbindb::patterns
