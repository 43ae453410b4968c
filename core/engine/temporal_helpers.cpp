// Temporal views over the memory table: which memories are fading (decay),
// left alone (stale) or coming up (upcoming), and how an entity figures in
// them (entity_profile, relationship_depth).
//
// All of them only read, through the writer connection, so they see every
// write that returned before them. None reinforces what it returns: looking
// at a memory here is not an access.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"
#include "core/platform/log.h"
#include "core/time.h"

namespace quorbindb {

namespace {

constexpr const char* kLogTarget = "quorbindb::engine::temporal_helpers";
constexpr double kSecsPerDay = 86400.0;

using memory_row::StoredMemory;

using log::num;

// A count above the signed range would wrap to a negative SQL limit, which
// SQLite reads as "no limit"; the largest signed value says the same honestly.
int64_t sql_limit(uint64_t limit) {
  return static_cast<int64_t>(
      std::min<uint64_t>(limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// Runs a single-value query and reads its one row.
template <typename T>
Result<T> query_one(sqlite::Statement& stmt, Result<T> (sqlite::Statement::*read)(int) const) {
  QDB_ASSIGN(bool row, stmt.step());
  if (!row) return no_rows_error();
  return (stmt.*read)(0);
}

// One window memory of entity_profile, read by position.
struct ProfileRow {
  double valence = 0.0;
  double created_at = 0.0;
  std::string domain;
  std::optional<std::string> emotional_state;
  std::optional<std::string> session_id;
};

Result<ProfileRow> read_profile_row(const sqlite::Statement& stmt) {
  ProfileRow r;
  QDB_ASSIGN(r.valence, stmt.get_real(0));
  QDB_ASSIGN(r.created_at, stmt.get_real(1));
  QDB_ASSIGN(r.domain, stmt.get_text(2));
  QDB_ASSIGN(r.emotional_state, stmt.get_optional_text(3));
  QDB_ASSIGN(r.session_id, stmt.get_optional_text(4));
  return r;
}

double mean_valence(const std::vector<ProfileRow>& rows, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += rows[i].valence;
  return sum / static_cast<double>(to - from);
}

// Distinct values with their counts, in order of first appearance.
template <typename Key>
class Tally {
 public:
  void add(const Key& key) {
    auto [it, fresh] = index_.try_emplace(key, counts_.size());
    if (fresh) {
      counts_.emplace_back(key, 0);
    }
    ++counts_[it->second].second;
  }
  std::vector<std::pair<Key, int64_t>>& counts() { return counts_; }

 private:
  std::unordered_map<Key, size_t> index_;
  std::vector<std::pair<Key, int64_t>> counts_;
};

// The weighted sum behind relationship_depth. Each term is computed as a
// ratio first and weighted after, and the terms are added in a fixed order,
// so the same counts always give the same bits.
double depth_score(int64_t s, int64_t m, size_t d, int64_t c, size_t r) {
  const auto log1p_ratio = [](int64_t x, double base) {
    return std::log(1.0 + static_cast<double>(x)) / std::log(base);
  };
  const double s_term = 0.25 * log1p_ratio(s, 4.0);
  const double m_term = 0.25 * log1p_ratio(m, 20.0);
  const double d_term = 0.2 * std::min(static_cast<double>(d) / 3.0, 1.0);
  const double c_term = 0.15 * log1p_ratio(c, 10.0);
  const double r_term = 0.15 * std::min(static_cast<double>(r) / 4.0, 1.0);
  double sum = s_term + m_term;
  sum += d_term;
  sum += c_term;
  sum += r_term;
  return std::clamp(sum, 0.0, 1.0);
}

// Runs a memory-projection query to the end. Any row error fails the whole
// query: a partial listing would look complete to the caller.
template <typename... Args>
Result<std::vector<StoredMemory>> read_memories(QuorbinDB& db, const std::string& sql,
                                                const Args&... args) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(sql));
  QDB_TRY(stmt.bind_all(args...));
  std::vector<StoredMemory> out;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(StoredMemory stored, memory_row::read_stored_memory(stmt));
    out.push_back(std::move(stored));
  }
  return out;
}

}  // namespace

Result<std::vector<DecayedMemory>> QuorbinDB::decay(double threshold) {
  log::Span span(log::Level::Info, kLogTarget, "decay", {{"threshold", num(threshold)}});
  const double now = now_secs();
  const EncryptionProvider* cipher = encryption();

  ConnectionGuard writer = conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT rid, text, importance, half_life, last_access, type FROM "
                             "memories WHERE consolidation_status = 'active'"));
  std::vector<DecayedMemory> out;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string rid, stmt.get_text(0));
    QDB_ASSIGN(std::string text, stmt.get_text(1));
    QDB_ASSIGN(double importance, stmt.get_real(2));
    QDB_ASSIGN(double half_life, stmt.get_real(3));
    QDB_ASSIGN(double last_access, stmt.get_real(4));
    QDB_ASSIGN(std::string memory_type, stmt.get_text(5));

    const double elapsed = now - last_access;
    // A half-life that is zero, negative or NaN means nothing is left.
    const double score = half_life > 0.0 ? importance * std::exp2(-elapsed / half_life) : 0.0;
    // Written this way round so a NaN score is never kept.
    if (!(threshold > score)) continue;
    // Only returned texts are decrypted; one that does not open is left out.
    std::optional<std::string> plain =
        memory_row::open_or_leave_out(cipher, std::move(text), "decay", rid);
    if (!plain) continue;
    out.push_back(DecayedMemory{std::move(rid), std::move(*plain), std::move(memory_type),
                                importance, score, elapsed / kSecsPerDay});
  }
  return out;
}

Result<std::vector<Memory>> QuorbinDB::stale(double days, uint64_t limit,
                                             const std::optional<std::string>& ns) {
  const double now = now_secs();
  const double cutoff = now - days * kSecsPerDay;
  std::string sql(memory_row::kProjection);
  Result<std::vector<StoredMemory>> stored = std::vector<StoredMemory>{};
  if (ns) {
    sql +=
        " WHERE consolidation_status = 'active' AND last_access < ?1 AND importance >= 0.3 AND "
        "namespace = ?2 ORDER BY importance DESC LIMIT ?3";
    stored = read_memories(*this, sql, cutoff, *ns, sql_limit(limit));
  } else {
    sql +=
        " WHERE consolidation_status = 'active' AND last_access < ?1 AND importance >= 0.3 "
        "ORDER BY importance DESC LIMIT ?2";
    stored = read_memories(*this, sql, cutoff, sql_limit(limit));
  }
  if (!stored.ok()) return std::move(stored).error();
  // Decrypted outside the writer mutex; a memory whose text does not open is left out.
  return memory_row::open_readable(std::move(stored).value(), encryption(), "stale");
}

Result<std::vector<Memory>> QuorbinDB::upcoming(double days, uint64_t limit,
                                                const std::optional<std::string>& ns) {
  const double now = now_secs();
  const double horizon = now + days * kSecsPerDay;
  std::string sql(memory_row::kProjection);
  Result<std::vector<StoredMemory>> stored = std::vector<StoredMemory>{};
  if (ns) {
    sql +=
        " WHERE consolidation_status = 'active' AND due_at IS NOT NULL AND due_at BETWEEN ?1 AND "
        "?2 AND namespace = ?3 ORDER BY due_at ASC LIMIT ?4";
    stored = read_memories(*this, sql, now, horizon, *ns, sql_limit(limit));
  } else {
    sql +=
        " WHERE consolidation_status = 'active' AND due_at IS NOT NULL AND due_at BETWEEN ?1 AND "
        "?2 ORDER BY due_at ASC LIMIT ?3";
    stored = read_memories(*this, sql, now, horizon, sql_limit(limit));
  }
  if (!stored.ok()) return std::move(stored).error();
  return memory_row::open_readable(std::move(stored).value(), encryption(), "upcoming");
}

Result<EntityProfile> QuorbinDB::entity_profile(const std::string& entity, double days,
                                                const std::optional<std::string>& ns) {
  const double now = now_secs();
  const double cutoff = now - days * kSecsPerDay;
  ConnectionGuard writer = conn();

  EntityProfile profile;
  profile.entity = entity;
  profile.window_days = days;
  {
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT entity_type, first_seen, last_seen, mention_count FROM "
                               "entities WHERE name = ?1"));
    QDB_TRY(stmt.bind(1, entity));
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) return no_rows_error();
    QDB_ASSIGN(profile.entity_type, stmt.get_text(0));
    QDB_ASSIGN(profile.first_seen, stmt.get_real(1));
    QDB_ASSIGN(profile.last_mentioned_at, stmt.get_real(2));
    QDB_TRY(stmt.get_int64(3));
  }

  std::string sql =
      "SELECT m.valence, m.created_at, m.domain, m.emotional_state, m.session_id FROM memories "
      "m JOIN memory_entities me ON me.memory_rid = m.rid WHERE me.entity_name = ?1 AND "
      "m.created_at >= ?2 AND m.consolidation_status = 'active'";
  if (ns) sql += " AND m.namespace = ?3";
  sql += " ORDER BY m.created_at";
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(sql));
  QDB_TRY(stmt.bind_all(entity, cutoff));
  if (ns) QDB_TRY(stmt.bind(3, *ns));
  std::vector<ProfileRow> rows;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(ProfileRow r, read_profile_row(stmt));
    rows.push_back(std::move(r));
  }

  const size_t n = rows.size();
  profile.mention_count = n;

  Tally<std::string> domains;
  Tally<std::string> emotions;
  std::unordered_set<std::string> sessions;
  for (const ProfileRow& r : rows) {
    domains.add(r.domain);
    if (r.emotional_state) emotions.add(*r.emotional_state);
    if (r.session_id) sessions.insert(*r.session_id);
  }
  auto& domain_counts = domains.counts();
  std::stable_sort(domain_counts.begin(), domain_counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (auto& [domain, count] : domain_counts) profile.domains.push_back({domain, count});
  profile.session_count = sessions.size();

  if (n > 0) profile.avg_valence = mean_valence(rows, 0, n);
  if (n > 3) {
    // The later half takes the extra row when n is odd.
    const size_t h = n / 2;
    profile.valence_trend = mean_valence(rows, h, n) - mean_valence(rows, 0, h);
  }
  // Ties go to the state seen first.
  const auto& emotion_counts = emotions.counts();
  const auto top = std::max_element(
      emotion_counts.begin(), emotion_counts.end(),
      [](const auto& a, const auto& b) { return a.second < b.second; });
  if (top != emotion_counts.end()) profile.dominant_emotion = top->first;
  profile.interaction_frequency = days > 0.0 ? static_cast<double>(n) / days : 0.0;
  return profile;
}

Result<RelationshipDepth> QuorbinDB::relationship_depth(const std::string& entity,
                                                        const std::optional<std::string>& ns) {
  ConnectionGuard writer = conn();
  RelationshipDepth depth;
  depth.entity = entity;
  {
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT entity_type, first_seen, last_seen FROM entities WHERE "
                               "name = ?1"));
    QDB_TRY(stmt.bind(1, entity));
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) return QuorbinDbError::not_found("entity: " + entity);
    QDB_ASSIGN(depth.entity_type, stmt.get_text(0));
    QDB_ASSIGN(depth.first_seen, stmt.get_real(1));
    QDB_ASSIGN(depth.last_seen, stmt.get_real(2));
  }

  // The two memory counts, in the namespace when one is given.
  const auto count = [&](std::string sql) -> Result<int64_t> {
    if (ns) sql += " AND m.namespace = ?2";
    QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(sql));
    QDB_TRY(stmt.bind(1, entity));
    if (ns) QDB_TRY(stmt.bind(2, *ns));
    return query_one(stmt, &sqlite::Statement::get_int64);
  };
  QDB_ASSIGN(depth.memories_mentioning,
             count("SELECT COUNT(*) FROM memory_entities me JOIN memories m ON m.rid = "
                   "me.memory_rid WHERE me.entity_name = ?1 AND m.consolidation_status = "
                   "'active'"));
  QDB_ASSIGN(depth.sessions_together,
             count("SELECT COUNT(DISTINCT m.session_id) FROM memory_entities me JOIN memories m "
                   "ON m.rid = me.memory_rid WHERE me.entity_name = ?1 AND m.session_id IS NOT "
                   "NULL AND m.consolidation_status = 'active'"));

  // Mood, domains and the graph figures cover every namespace.
  {
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT COALESCE(AVG(m.valence), 0.0) FROM memory_entities me "
                               "JOIN memories m ON m.rid = me.memory_rid WHERE me.entity_name = "
                               "?1 AND m.consolidation_status = 'active'"));
    QDB_TRY(stmt.bind(1, entity));
    QDB_ASSIGN(depth.avg_valence, query_one(stmt, &sqlite::Statement::get_real));
  }
  const auto texts = [&](std::string_view sql) -> Result<std::vector<std::string>> {
    QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(sql));
    QDB_TRY(stmt.bind(1, entity));
    std::vector<std::string> out;
    for (;;) {
      QDB_ASSIGN(bool row, stmt.step());
      if (!row) break;
      QDB_ASSIGN(std::string value, stmt.get_text(0));
      out.push_back(std::move(value));
    }
    return out;
  };
  QDB_ASSIGN(depth.domains_spanning,
             texts("SELECT DISTINCT m.domain FROM memory_entities me JOIN memories m ON m.rid = "
                   "me.memory_rid WHERE me.entity_name = ?1 AND m.consolidation_status = "
                   "'active' AND m.domain != 'general'"));
  QDB_ASSIGN(depth.relationship_types,
             texts("SELECT DISTINCT rel_type FROM edges WHERE (src = ?1 OR dst = ?1) AND "
                   "tombstoned = 0"));
  {
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT COUNT(DISTINCT CASE WHEN src = ?1 THEN dst ELSE src END) "
                               "FROM edges WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0"));
    QDB_TRY(stmt.bind(1, entity));
    QDB_ASSIGN(depth.connection_count, query_one(stmt, &sqlite::Statement::get_int64));
  }

  depth.depth_score =
      depth_score(depth.sessions_together, depth.memories_mentioning, depth.domains_spanning.size(),
                  depth.connection_count, depth.relationship_types.size());
  const double now = now_secs();
  // An entity first seen under a day ago (or in the future) counts as a day old.
  const double age_days = std::max((now - depth.first_seen) / kSecsPerDay, 1.0);
  depth.interaction_frequency = static_cast<double>(depth.memories_mentioning) / age_days;
  return depth;
}

}  // namespace quorbindb
