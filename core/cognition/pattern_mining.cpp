// The mining run, and the two miners that read the knowledge graph's
// relations (co-occurrence and entity hubs). Each miner costs one grouped
// query over the live relations under the writer mutex.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/cognition/patterns.h"
#include "core/engine/quorbindb.h"
#include "core/engine/write_scope.h"

namespace quorbindb::patterns {

namespace {

// LIMIT and thresholds bind as signed values; larger ones behave alike.
int64_t as_sql_int(uint64_t value) {
  return static_cast<int64_t>(std::min<uint64_t>(value, static_cast<uint64_t>(INT64_MAX)));
}

void append(std::vector<RawPattern>& all, std::vector<RawPattern> more) {
  for (RawPattern& p : more) all.push_back(std::move(p));
}

}  // namespace

Result<std::vector<RawPattern>> mine_co_occurrence(QuorbinDB& db, uint64_t min_shared) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT e1.src, e2.src, COUNT(DISTINCT e1.dst) as shared FROM edges "
                             "e1 JOIN edges e2 ON e1.dst = e2.dst AND e1.src < e2.src WHERE "
                             "e1.tombstoned = 0 AND e2.tombstoned = 0 GROUP BY e1.src, e2.src "
                             "HAVING shared >= ?1 ORDER BY shared DESC, e1.src, e2.src LIMIT 20"));
  QDB_TRY(stmt.bind_all(as_sql_int(min_shared)));
  std::vector<RawPattern> out;
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QDB_ASSIGN(std::string a, stmt.get_text(0));
    QDB_ASSIGN(std::string b, stmt.get_text(1));
    QDB_ASSIGN(int64_t shared, stmt.get_int64(2));
    RawPattern p;
    p.pattern_type = "co_occurrence";
    p.confidence = std::min(static_cast<double>(shared) / 10.0, 1.0);
    p.description = "'" + a + "' and '" + b + "' frequently appear together (" +
                    std::to_string(shared) + " shared connections)";
    p.context = {{"shared_count", shared}};
    // SQLite's text order is byte order, so a < b already.
    p.dedup_key = "co_occurrence:" + a + "," + b;
    p.entity_names = {std::move(a), std::move(b)};
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<RawPattern>> mine_entity_hubs(QuorbinDB& db, uint64_t min_degree) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT src, COUNT(*) as degree FROM edges WHERE tombstoned = 0 "
                             "GROUP BY src HAVING degree >= ?1 ORDER BY degree DESC, src LIMIT 10"));
  QDB_TRY(stmt.bind_all(as_sql_int(min_degree)));
  std::vector<RawPattern> out;
  double top_degree = 0.0;
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QDB_ASSIGN(std::string src, stmt.get_text(0));
    QDB_ASSIGN(int64_t degree, stmt.get_int64(1));
    if (out.empty()) top_degree = static_cast<double>(degree);
    RawPattern p;
    p.pattern_type = "entity_hub";
    p.confidence = static_cast<double>(degree) / top_degree;
    p.description =
        "'" + src + "' is a central entity with " + std::to_string(degree) + " connections";
    p.context = {{"degree", degree}, {"entity", src}};
    p.dedup_key = "entity_hub:" + src;
    p.entity_names = {std::move(src)};
    out.push_back(std::move(p));
  }
  return out;
}

Result<PatternMiningResult> mine_patterns(QuorbinDB& db, const PatternMiningConfig& config) {
  // One time for every upsert and the stale marking (the engine's clock, so
  // a test can move it).
  const double now = db.now_secs();

  std::vector<RawPattern> candidates;
  QDB_ASSIGN(auto co_occurrence, mine_co_occurrence(db, config.co_occurrence_min_shared));
  append(candidates, std::move(co_occurrence));
  QDB_ASSIGN(auto temporal, mine_temporal_clusters(db, config.temporal_min_events));
  append(candidates, std::move(temporal));
  QDB_ASSIGN(auto valence, mine_valence_trend(db));
  append(candidates, std::move(valence));
  QDB_ASSIGN(auto topics, mine_topic_clusters(db, config.topic_similarity_threshold,
                                              config.topic_window_days));
  append(candidates, std::move(topics));
  QDB_ASSIGN(auto hubs, mine_entity_hubs(db, config.hub_min_degree));
  append(candidates, std::move(hubs));
  if (config.cross_domain_enabled) {
    QDB_ASSIGN(auto cross, mine_cross_domain_patterns(db, config));
    append(candidates, std::move(cross));
    QDB_ASSIGN(auto bridges,
               mine_entity_bridges(db, config.bridge_min_domains, config.bridge_min_mentions));
    append(candidates, std::move(bridges));
  }

  // A pattern counts once per run: the cross-domain miner can propose one
  // link from both of its ends, and occurrence_count counts runs, not proposals.
  std::set<std::pair<std::string, std::string>> seen;
  std::erase_if(candidates, [&seen](const RawPattern& p) {
    return !seen.emplace(p.pattern_type, p.dedup_key).second;
  });
  // The cap keeps miner order, not confidence: later miners are cut first.
  if (candidates.size() > config.max_candidates) {
    candidates.resize(static_cast<size_t>(config.max_candidates));
  }
  // One scope for every store and the stale marking: a run whose counts
  // are lost to an error must not leave half its patterns behind.
  PatternMiningResult result;
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  for (const RawPattern& candidate : candidates) {
    QDB_ASSIGN(bool inserted, upsert_pattern_in(db, scope, candidate, now));
    ++(inserted ? result.new_patterns : result.updated_patterns);
  }
  QDB_ASSIGN(result.stale_patterns, expire_stale_patterns_in(scope, now, kStaleAfterSecs));
  QDB_TRY(scope.commit());
  return result;
}

}  // namespace quorbindb::patterns
