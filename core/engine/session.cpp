// Sessions: the memories an agent records during one conversation or task.
//
// The map of active sessions (namespace -> session id) is what the recording
// paths attach new memories to; the table is the record of every session.
// The session map's lock is taken only after the writer mutex was released,
// except when abandoning, which replaces the map while holding the writer
// mutex; nothing takes the writer mutex while holding the map's lock.
#include <mutex>
#include <shared_mutex>

#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/id.h"
#include "core/time.h"

namespace quorbindb {

namespace {

// Compared with the extended result code of a failed insert. A match means a unique constraint on
// the sessions table refused the row, and that case is reported as a session conflict instead of a
// raw database error.
constexpr int kUniqueConstraint = 2067;  // SQLITE_CONSTRAINT_UNIQUE

// This projection is shared by active_session and session_history. The trailing space lets a
// caller append its WHERE clause directly, and the column order is the positional order that
// row_to_session reads.
constexpr std::string_view kSessionColumns =
    "SELECT session_id, namespace, client_id, status, started_at, ended_at, summary, "
    "avg_valence, memory_count, topics, metadata FROM sessions ";

// A topics column that is not a JSON array of strings reads as no topics.
std::vector<std::string> parse_topics(const std::string& text) {
  return json::parse_string_array(text).value_or(std::vector<std::string>{});
}

// One row of the session projection, by position.
Result<Session> row_to_session(const QuorbinDB& db, const sqlite::Statement& stmt) {
  // Any column that fails to read or unseal ends the conversion with that error. session_history
  // relies on this to decide whether to skip the row.
  Session s;
  QDB_ASSIGN(s.session_id, stmt.get_text(0));
  QDB_ASSIGN(s.namespace_, stmt.get_text(1));
  QDB_ASSIGN(s.client_id, stmt.get_text(2));
  QDB_ASSIGN(s.status, stmt.get_text(3));
  QDB_ASSIGN(s.started_at, stmt.get_real(4));
  QDB_ASSIGN(s.ended_at, stmt.get_optional_real(5));
  // summary and metadata are sealed columns and are opened through sealing. topics is read as
  // plain text.
  QDB_ASSIGN(s.summary, sealing::open_optional_text(db, stmt, 6));
  QDB_ASSIGN(s.avg_valence, stmt.get_optional_real(7));
  QDB_ASSIGN(s.memory_count, stmt.get_int64(8));
  QDB_ASSIGN(std::string topics, stmt.get_text(9));
  s.topics = parse_topics(topics);
  QDB_ASSIGN(std::string metadata, sealing::open_text(db, stmt, 10));
  // Metadata that does not parse as JSON becomes an empty object instead of failing the row. A
  // failed unseal above still fails it.
  auto parsed = json::parse(metadata);
  s.metadata = parsed.ok() ? std::move(parsed).value() : json::Value::object();
  return s;
}

}  // namespace

Result<std::string> QuorbinDB::session_start(const std::string& ns, const std::string& client_id,
                                             const json::Value& metadata) {
  const std::string session_id = new_id();
  const double now = now_secs();
  // The stamp from tick_hlc is stored as bytes in the row's hlc column, next to the actor that
  // originated the row.
  const auto stamp = tick_hlc().to_bytes();
  const std::string origin_actor = actor_id_;
  // Serializing and sealing happen before the write scope opens, so a failure in either returns
  // before any row is touched.
  QDB_ASSIGN(std::string metadata_text, json::dump_compact(metadata));
  QDB_ASSIGN(sealing::StoredText stored_metadata, sealing::seal_text(*this, metadata_text));
  const json::Value payload = {{"client_id", client_id},
                               {"namespace", ns},
                               {"session_id", session_id},
                               {"started_at", now}};
  // Checked before the row is written so a failure stores nothing.
  QDB_TRY(json::dump_compact(payload));

  // The row, its operation-log row and the map of active sessions: all or none.
  QDB_ASSIGN(WriteScope scope, begin_write());
  {
    // status is written as the literal 'active'. ended_at, summary and the aggregate columns are
    // not set here.
    QDB_ASSIGN(sqlite::Statement stmt,
               scope.conn().prepare("INSERT INTO sessions (session_id, namespace, client_id, "
                                    "status, started_at, metadata, hlc, origin_actor) VALUES "
                                    "(?1, ?2, ?3, 'active', ?4, ?5, ?6, ?7)"));
    // bind_all binds its arguments to ?1..?7 in order. The stamp is passed as a byte span.
    QDB_TRY(stmt.bind_all(session_id, ns, client_id, now, stored_metadata,
                          std::span<const uint8_t>(stamp), origin_actor));
    auto inserted = stmt.execute();
    if (!inserted.ok()) {
      // Only a database error carrying the unique-constraint code becomes session_conflict. Every
      // other failure is returned as it came.
      if (inserted.error().kind() == QuorbinDbError::Kind::Database &&
          inserted.error().sqlite().extended_code == kUniqueConstraint) {
        return QuorbinDbError::session_conflict("active session already exists for namespace=" +
                                                ns + ", client_id=" + client_id);
      }
      // Returning here skips log_op, the deferred map update and commit.
      return std::move(inserted).error();
    }
  }
  QDB_TRY(scope.log_op("session_start", session_id, payload, std::nullopt));
  // The map entry is set by a deferred action, so the map changes only with the committed row. The
  // map keeps one session id per namespace, so a later start in the same namespace replaces the
  // entry, whatever its client_id.
  scope.defer([this, ns, session_id] {
    WriterLock lock(sessions_lock_);
    active_sessions_[ns] = session_id;
  });
  QDB_TRY(scope.commit());
  return session_id;
}

Result<SessionSummary> QuorbinDB::session_end(const std::string& session_id,
                                              const std::optional<std::string>& summary) {
  const double now = now_secs();
  int64_t count = 0;
  double mean = 0.0;
  std::vector<std::string> topics;
  double started_at = 0.0;
  // The summary is sealed before the write scope opens, and an absent summary stays absent.
  QDB_ASSIGN(std::optional<sealing::StoredText> stored_summary, sealing::seal_optional_text(*this, summary));
  // The row, its operation-log row and the map of active sessions: all or none.
  QDB_ASSIGN(WriteScope scope, begin_write());
  sqlite::Connection& writer = scope.conn();
  {
    // COALESCE makes a session with no memories yield count 0 and mean 0.0. For example, two
    // memories with valences 0.2 and 0.6 give count 2 and mean 0.4.
    QDB_ASSIGN(sqlite::Statement stmt,
               writer.prepare("SELECT COUNT(*), COALESCE(AVG(valence), 0.0) FROM memories "
                              "WHERE session_id = ?1"));
    QDB_TRY(stmt.bind(1, session_id));
    QDB_ASSIGN(bool row, stmt.step());
    if (row) {
      count = stmt.column_int64(0);
      QDB_ASSIGN(mean, stmt.get_real(1));
    }
  }
  {
    // This collects at most 20 distinct entity names linked to the session's memories. There is no
    // ORDER BY, so which 20 are returned, and in what order, is up to SQLite.
    QDB_ASSIGN(sqlite::Statement stmt,
               writer.prepare("SELECT DISTINCT e.name FROM entities e JOIN memory_entities me "
                              "ON me.entity_name = e.name JOIN memories m ON m.rid = "
                              "me.memory_rid WHERE m.session_id = ?1 LIMIT 20"));
    QDB_TRY(stmt.bind(1, session_id));
    for (;;) {
      QDB_ASSIGN(bool row, stmt.step());
      if (!row) break;
      QDB_ASSIGN(std::string name, stmt.get_text(0));
      topics.push_back(std::move(name));
    }
  }
  {
    QDB_ASSIGN(sqlite::Statement stmt,
               writer.prepare("SELECT started_at FROM sessions WHERE session_id = ?1"));
    QDB_TRY(stmt.bind(1, session_id));
    QDB_ASSIGN(bool row, stmt.step());
    // An unknown session id returns here. The two queries above only read, so nothing has been
    // written yet.
    if (!row) return no_rows_error();
    QDB_ASSIGN(started_at, stmt.get_real(0));
  }
  {
    QDB_ASSIGN(std::string topics_text, json::dump_compact(json::Value(topics)));
    // The status condition means only a row that is still active is updated. The aggregates
    // computed above become the row's stored totals.
    QDB_ASSIGN(sqlite::Statement stmt,
               writer.prepare("UPDATE sessions SET status = 'ended', ended_at = ?1, "
                              "avg_valence = ?2, memory_count = ?3, topics = ?4, summary = ?5 "
                              "WHERE session_id = ?6 AND status = 'active'"));
    QDB_TRY(stmt.bind_all(now, mean, count, topics_text, stored_summary, session_id));
    QDB_TRY(stmt.execute());
  }
  // Duration comes from the stored started_at. For example, started_at 1000.0 and now 1600.5 give
  // 600.5 seconds.
  const double duration = now - started_at;
  const json::Value payload = {{"avg_valence", mean},
                               {"duration_secs", duration},
                               {"ended_at", now},
                               {"memory_count", count},
                               {"session_id", session_id}};
  QDB_TRY(scope.log_op("session_end", session_id, payload, std::nullopt));
  // The map is keyed by namespace, and only the id is known here. So the erase matches on the
  // value and drops every entry that points to this id.
  scope.defer([this, session_id] {
    WriterLock lock(sessions_lock_);
    std::erase_if(active_sessions_, [&](const auto& entry) { return entry.second == session_id; });
  });
  QDB_TRY(scope.commit());
  // topics is moved last because the payload above does not include it.
  return SessionSummary{session_id, duration, count, mean, std::move(topics)};
}

Result<std::optional<Session>> QuorbinDB::active_session(const std::string& ns,
                                                         const std::string& client_id) {
  // Reads go through the connection guard, which is held until the row has been converted.
  ConnectionGuard writer = conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare(std::string(kSessionColumns) +
                             "WHERE namespace = ?1 AND client_id = ?2 AND status = 'active'"));
  QDB_TRY(stmt.bind_all(ns, client_id));
  QDB_ASSIGN(bool row, stmt.step());
  // If no session is active for the pair, the result is an empty optional, not an error. Only the
  // first matching row is read.
  if (!row) return std::optional<Session>();
  QDB_ASSIGN(Session session, row_to_session(*this, stmt));
  return std::optional<Session>(std::move(session));
}

Result<std::vector<Session>> QuorbinDB::session_history(const std::string& ns,
                                                        const std::string& client_id,
                                                        int64_t limit) {
  ConnectionGuard writer = conn();
  // Results come newest first. limit is bound as ?3, and SQLite treats a negative LIMIT as no
  // limit.
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare(std::string(kSessionColumns) +
                             "WHERE namespace = ?1 AND client_id = ?2 ORDER BY started_at DESC "
                             "LIMIT ?3"));
  QDB_TRY(stmt.bind_all(ns, client_id, limit));
  std::vector<Session> sessions;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    Result<Session> session = row_to_session(*this, stmt);
    if (!session.ok()) {
      // If sealing::left_out accepts the error, the row is skipped and the listing goes on. Any
      // other failure ends the listing with that error.
      if (sealing::left_out(session.error(), "session_history", "session_id", stmt.column_text(0)))
        continue;
      return std::move(session).error();
    }
    sessions.push_back(std::move(session).value());
  }
  return sessions;
}

Result<uint64_t> QuorbinDB::session_abandon_stale(double max_age_hours) {
  const double now = now_secs();
  // This equals now minus the age in seconds. For example, 24 hours with now at 100000 gives a
  // cutoff of 13600, and every active session started before 13600 becomes abandoned.
  const double cutoff = now + max_age_hours * -3600.0;
  ConnectionGuard writer = conn();
  // The update and the reload of the map read one transaction; the map is
  // replaced once it committed, still under the writer mutex, so no session
  // started meanwhile can be lost from it.
  QDB_ASSIGN(sqlite::WriteSavepoint txn,
             sqlite::WriteSavepoint::begin(*writer, "session_abandon_stale"));
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("UPDATE sessions SET status = 'abandoned', ended_at = ?1 "
                             "WHERE status = 'active' AND started_at < ?2"));
  QDB_TRY(stmt.bind_all(now, cutoff));
  QDB_ASSIGN(int64_t changed, stmt.execute());
  std::optional<std::unordered_map<std::string, std::string>> sessions;
  // The map is reloaded only when some row changed, since otherwise it still matches the table.
  if (changed > 0) {
    QDB_ASSIGN(sessions, load_active_sessions(*writer));
  }
  QDB_TRY(txn.release());
  // The new map is installed after the savepoint is released, while the writer guard is still
  // held.
  if (sessions) set_active_sessions(std::move(*sessions));
  return static_cast<uint64_t>(changed);
}

}  // namespace quorbindb
