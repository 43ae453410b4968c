// Consolidation of similar memories into semantic summaries. See consolidate.h
// for the contract; costs: the candidate load is two short reads under the
// writer mutex plus one vector fetch, clustering is quadratic in the size of
// a namespace group, and each cluster is one transaction.
#include "core/cognition/consolidate.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/base/embedding_codec.h"
#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"
#include "core/engine/write_scope.h"
#include "core/platform/unicode.h"
#include "core/vector/vector_math.h"

namespace quorbindb::consolidate {

namespace {

// Turns clusters of similar memories into semantic summary records. load_candidate_rows reads
// candidate rows under a connection guard. open_candidates then opens their sealed text and
// metadata and attaches vectors. find_consolidation_candidates splits the result by namespace and
// hands each group to the greedy find_clusters, optionally gated by entity overlap. consolidate
// either returns a preview per cluster or runs consolidate_cluster on each cluster in turn. That
// step derives the summary with summarise and writes the summary, moved relations, member links
// and demotions, and a log row through one WriteScope.
constexpr double kSecsPerDay = 86400.0;
// The summary outranks its most important member, and outlives its longest
// lived one; members keep a fraction of their importance once merged.
constexpr double kSummaryImportanceBoost = 1.1;
constexpr double kSummaryHalfLifeBoost = 1.5;
constexpr double kMemberImportanceFactor = 0.3;
constexpr double kSummaryCertainty = 0.8;
// Byte cap for the summary_preview payload field; utf8_prefix cuts to it.
constexpr size_t kPreviewBytes = 200;
// Rids bound per entity query, well under SQLite's parameter limit.
constexpr size_t kRidsPerEntityQuery = 500;

// The query reads oldest first, so LIMIT keeps the earliest candidates. Its column order must
// match the positions read_candidate reads.
constexpr std::string_view kCandidateQuery =
    "SELECT rid, type, text, created_at, importance, valence, half_life, last_access, metadata, "
    "namespace FROM memories WHERE consolidation_status = 'active' AND storage_tier = 'hot' AND "
    "type IN ('episodic', 'semantic') AND embedding IS NOT NULL ORDER BY created_at ASC LIMIT ?1";

// OR IGNORE lets an already existing consolidation/source pair pass without error.
constexpr std::string_view kLinkMember =
    "INSERT OR IGNORE INTO consolidation_members (consolidation_rid, source_rid, hlc, actor_id) "
    "VALUES (?1, ?2, ?3, ?4)";
// Stamps the member with the summary rid and the run's clock reading, and cuts its stored
// importance to 30 percent, e.g. 0.6 becomes 0.18.
constexpr std::string_view kDemoteMember =
    "UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = ?1, "
    "updated_at = ?2, importance = importance * 0.3 WHERE rid = ?3";

// A candidate row as stored: text and metadata possibly sealed.
struct StoredCandidate {
  MemoryWithEmbedding memory;
  // Raw metadata column; it is parsed into memory.metadata only after it has been opened.
  std::string metadata_text;
};

// Column positions follow kCandidateQuery's select list, which any query given to
// load_memories_with_vectors must share.
Status read_candidate(const sqlite::Statement& stmt, StoredCandidate& row) {
  MemoryWithEmbedding& m = row.memory;
  QDB_ASSIGN(m.rid, stmt.get_text(0));
  QDB_ASSIGN(m.memory_type, stmt.get_text(1));
  QDB_ASSIGN(m.text, stmt.get_text(2));
  QDB_ASSIGN(m.created_at, stmt.get_real(3));
  QDB_ASSIGN(m.importance, stmt.get_real(4));
  QDB_ASSIGN(m.valence, stmt.get_real(5));
  QDB_ASSIGN(m.half_life, stmt.get_real(6));
  QDB_ASSIGN(m.last_access, stmt.get_real(7));
  QDB_ASSIGN(row.metadata_text, stmt.get_text(8));
  QDB_ASSIGN(m.namespace_, stmt.get_text(9));
  return {};
}

Result<std::vector<StoredCandidate>> load_candidate_rows(QuorbinDB& db, std::string_view query,
                                                         int64_t limit) {
  std::vector<StoredCandidate> rows;
  // The guard is released when this function returns, before any decryption or vector fetch.
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(query));
  QDB_TRY(stmt.bind_all(limit));
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    StoredCandidate row;
    QDB_TRY(read_candidate(stmt, row));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Opens the sealed text and metadata and attaches each row's vector, which
// is fetched after the writer mutex was released (the fetch reads through
// the engine's own path). A row whose vector is gone by then is left out.
Result<std::vector<MemoryWithEmbedding>> open_candidates(QuorbinDB& db,
                                                         std::vector<StoredCandidate> rows) {
  const EncryptionProvider* cipher = db.encryption();
  std::vector<std::string> rids;
  rids.reserve(rows.size());
  // A row whose text or metadata does not open is left out too.
  std::erase_if(rows, [&](StoredCandidate& row) {
    const std::string& rid = row.memory.rid;
    std::optional<std::string> text =
        memory_row::open_or_leave_out(cipher, std::move(row.memory.text), "consolidation", rid);
    std::optional<std::string> metadata =
        text ? memory_row::open_or_leave_out(cipher, std::move(row.metadata_text), "consolidation",
                                             rid, "metadata")
             : std::nullopt;
    if (!metadata) return true;
    row.memory.text = std::move(*text);
    row.metadata_text = std::move(*metadata);
    return false;
  });
  // Rids are gathered after the filter, so vectors are fetched only for rows that opened.
  for (const StoredCandidate& row : rows) rids.push_back(row.memory.rid);
  QDB_ASSIGN(auto vectors, db.fetch_embeddings_by_rids(rids));

  std::vector<MemoryWithEmbedding> out;
  out.reserve(rows.size());
  for (StoredCandidate& row : rows) {
    auto found = vectors.find(row.memory.rid);
    if (found == vectors.end()) continue;
    row.memory.embedding = embedding_codec::deserialize_f32(found->second);
    Result<json::Value> metadata = json::parse(row.metadata_text);
    // Metadata that fails to parse becomes an empty object instead of failing the load.
    row.memory.metadata = metadata.ok() ? std::move(metadata).value() : json::Value::object();
    out.push_back(std::move(row.memory));
  }
  return out;
}

Status add_entity_links(sqlite::Connection& conn, std::span<const MemoryWithEmbedding> chunk,
                        EntitySets& sets) {
  // One placeholder per rid, so a chunk of three gives IN (?,?,?). load_entity_sets only passes
  // chunks holding at least one rid.
  std::string sql = "SELECT memory_rid, entity_name FROM memory_entities WHERE memory_rid IN (";
  for (size_t i = 0; i < chunk.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(sql));
  for (size_t i = 0; i < chunk.size(); ++i) {
    QDB_TRY(stmt.bind_text(static_cast<int>(i + 1), chunk[i].rid));
  }
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QDB_ASSIGN(std::string rid, stmt.get_text(0));
    QDB_ASSIGN(std::string entity, stmt.get_text(1));
    // Each link adds its entity name to the rid's set, where duplicate names collapse.
    sets[std::move(rid)].insert(std::move(entity));
  }
  return {};
}

Result<EntitySets> load_entity_sets(QuorbinDB& db, std::span<const MemoryWithEmbedding> memories) {
  EntitySets sets;
  ConnectionGuard writer = db.conn();
  // Chunks hold at most 500 rids, so 1200 memories run as 500, 500 and 200. All chunks share one
  // guard held across the loop.
  for (size_t at = 0; at < memories.size(); at += kRidsPerEntityQuery) {
    const size_t n = std::min(kRidsPerEntityQuery, memories.size() - at);
    QDB_TRY(add_entity_links(*writer, memories.subspan(at, n), sets));
  }
  return sets;
}

// The entity gate refuses a pair only when both memories name entities and
// they name none in common.
bool entities_disjoint(const EntitySets& sets, const std::string& a, const std::string& b) {
  auto ia = sets.find(a);
  auto ib = sets.find(b);
  // A memory with no linked entity has no entry, so the pair passes the gate.
  if (ia == sets.end() || ib == sets.end()) return false;
  // Each name of the smaller set is probed in the larger one. For example, {a,b} against {c} is
  // disjoint and refused, while {a,b} against {b,c} shares b and passes.
  const auto& small = ia->second.size() <= ib->second.size() ? ia->second : ib->second;
  const auto& large = ia->second.size() <= ib->second.size() ? ib->second : ia->second;
  if (small.empty()) return false;
  return std::none_of(small.begin(), small.end(),
                      [&](const std::string& name) { return large.contains(name); });
}

// ---- the derived values of a summary ------------------------------------------

// The largest value, folded from 0.0; NaN never wins.
template <typename Field>
double largest(std::span<const MemoryWithEmbedding> members, Field field) {
  // Because the fold starts from 0.0, members whose values are all negative give 0.0.
  double best = 0.0;
  for (const MemoryWithEmbedding& m : members) {
    if (m.*field > best) best = m.*field;
  }
  return best;
}

// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string utf8_prefix(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

struct Summary {
  std::string text;
  std::vector<float> vector;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  std::vector<std::string> rids;
  json::Value metadata;
};

Summary summarise(std::span<const MemoryWithEmbedding> members, double now) {
  Summary s;
  s.text = extractive_summary(members);
  s.vector = mean_embedding(members);
  // Largest importance times 1.1, capped at 1.0: 0.5 gives 0.55, and 0.95 gives 1.0.
  s.importance = std::min(largest(members, &MemoryWithEmbedding::importance) *
                              kSummaryImportanceBoost,
                          1.0);
  double valence_sum = 0.0;
  for (const MemoryWithEmbedding& m : members) valence_sum += m.valence;
  // A cluster from find_clusters always holds at least its seed, so on that path the divisor is
  // never zero.
  s.valence = valence_sum / static_cast<double>(members.size());
  // The half-life is not capped: a longest half_life of 604800 seconds gives 907200.
  s.half_life = largest(members, &MemoryWithEmbedding::half_life) * kSummaryHalfLifeBoost;
  for (const MemoryWithEmbedding& m : members) s.rids.push_back(m.rid);
  s.metadata = {{"cluster_size", members.size()},
                {"consolidated_from", s.rids},
                {"consolidation_time", now}};
  return s;
}

// Reads only the already opened members; nothing is written and no rid is issued.
json::Value dry_run_result(std::span<const MemoryWithEmbedding> members) {
  std::vector<std::string> rids;
  std::vector<std::string> texts;
  for (const MemoryWithEmbedding& m : members) {
    rids.push_back(m.rid);
    texts.push_back(m.text);
  }
  return {{"cluster_size", members.size()},
          {"preview_summary", extractive_summary(members)},
          {"source_rids", rids},
          {"texts", texts}};
}

// Links every member to the summary and demotes it, all stamped with one
// clock reading. The scoring cache follows once the scope commits.
Status link_and_demote(QuorbinDB& db, WriteScope& scope, const std::string& summary_rid,
                       const std::vector<std::string>& rids, double now) {
  // A single HLC tick is shared by every link row of this cluster and copied into a byte vector
  // for binding.
  const auto stamp = db.tick_hlc().to_bytes();
  const std::vector<uint8_t> hlc(stamp.begin(), stamp.end());
  for (const std::string& rid : rids) {
    QDB_TRY(scope.conn().execute(kLinkMember, summary_rid, rid, hlc, db.actor_id()));
    QDB_TRY(scope.conn().execute(kDemoteMember, summary_rid, now, rid));
    scope.mark_consolidated_in_cache(rid, kMemberImportanceFactor);
  }
  return {};
}

// One cluster, all or nothing: the summary, the moved relations, the member
// links and demotions and the "consolidate" row commit together.
Result<json::Value> consolidate_cluster(QuorbinDB& db, std::span<const MemoryWithEmbedding> members,
                                        double now) {
  const Summary s = summarise(members, now);
  RecordInput input;
  input.text = s.text;
  input.memory_type = "semantic";
  input.importance = s.importance;
  input.valence = s.valence;
  input.half_life = s.half_life;
  input.metadata = s.metadata;
  input.embedding = s.vector;
  // Every member shares one namespace, since clustering runs inside a single namespace group.
  input.namespace_ = members.front().namespace_;
  input.certainty = kSummaryCertainty;
  input.domain = "general";
  input.source = "user";
  // The operation log seals "text" and "summary_preview" itself under a key.
  const std::string preview = utf8_prefix(s.text, kPreviewBytes);

  QDB_ASSIGN(WriteScope scope, db.begin_write());
  // The summary is recorded first so that its rid exists for the relation moves, links and log row
  // that follow.
  QDB_ASSIGN(std::string summary_rid, scope.record(input));

  // Every name a moved relation touches, member rids included.
  std::unordered_set<std::string> names;
  for (const MemoryWithEmbedding& m : members) {
    // Each member's relations move onto the summary, and the endpoints of the moved edges feed the
    // entities_linked count.
    QDB_ASSIGN(std::vector<Edge> moved, scope.move_relations(m.rid, summary_rid));
    for (const Edge& edge : moved) {
      names.insert(edge.src);
      names.insert(edge.dst);
    }
  }
  QDB_TRY(link_and_demote(db, scope, summary_rid, s.rids, now));

  const json::Value payload = {{"cluster_size", members.size()},
                               {"consolidated_rid", summary_rid},
                               {"half_life", s.half_life},
                               {"importance", s.importance},
                               {"metadata", s.metadata},
                               {"source_rids", s.rids},
                               {"summary_preview", preview},
                               {"text", s.text},
                               {"valence", s.valence}};
  QDB_TRY(scope.log_op("consolidate", summary_rid, payload, engine::embedding_hash(s.vector)));
  // Any earlier error returns with the scope uncommitted. The commit comes only after the log row,
  // so the cluster's writes land together.
  QDB_TRY(scope.commit());

  return json::Value{{"cluster_size", members.size()},
                     {"consolidated_rid", summary_rid},
                     {"entities_linked", names.size()},
                     {"importance", s.importance},
                     {"source_rids", s.rids},
                     {"summary", s.text}};
}

}  // namespace

Result<std::vector<MemoryWithEmbedding>> load_memories_with_vectors(QuorbinDB& db,
                                                                    std::string_view query,
                                                                    int64_t limit) {
  QDB_ASSIGN(std::vector<StoredCandidate> rows, load_candidate_rows(db, query, limit));
  return open_candidates(db, std::move(rows));
}

Result<std::vector<Cluster>> find_consolidation_candidates(QuorbinDB& db,
                                                           const CandidateOptions& options) {
  // LIMIT takes a signed value; anything larger reads every row anyway.
  const int64_t bound = static_cast<int64_t>(
      std::min<uint64_t>(options.limit, static_cast<uint64_t>(INT64_MAX)));
  QDB_ASSIGN(std::vector<MemoryWithEmbedding> memories,
             load_memories_with_vectors(db, kCandidateQuery, bound));

  std::optional<EntitySets> entity_sets;
  if (options.use_entity_overlap && !memories.empty()) {
    // Entity sets are loaded once for all namespaces, under a connection guard of their own.
    QDB_ASSIGN(entity_sets, load_entity_sets(db, memories));
  }

  // Namespace groups in order of first appearance, load order inside each.
  std::vector<std::vector<MemoryWithEmbedding>> groups;
  std::unordered_map<std::string, size_t> group_of;
  for (MemoryWithEmbedding& m : memories) {
    // A new namespace gets the next group index, and later rows of that namespace append to the
    // same group.
    auto [it, added] = group_of.try_emplace(m.namespace_, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(std::move(m));
  }

  const ClusterOptions cluster_options{options.sim_threshold, options.time_window_days,
                                       options.min_cluster_size, kMaxClusterSize};
  std::vector<Cluster> clusters;
  for (const std::vector<MemoryWithEmbedding>& group : groups) {
    for (const std::vector<size_t>& positions :
         find_clusters(group, cluster_options, entity_sets ? &*entity_sets : nullptr)) {
      Cluster& cluster = clusters.emplace_back();
      cluster.reserve(positions.size());
      // Positions index into the group, and the members are copied into the cluster.
      for (size_t p : positions) cluster.push_back(group[p]);
    }
  }
  return clusters;
}

std::vector<std::vector<size_t>> find_clusters(std::span<const MemoryWithEmbedding> memories,
                                               const ClusterOptions& options,
                                               const EntitySets* entity_sets) {
  std::vector<std::vector<size_t>> clusters;
  const size_t n = memories.size();
  // A list too short for even one cluster yields none. A minimum of 0 or 1 lets any lone seed form
  // a cluster.
  if (n < options.min_cluster_size) return clusters;
  // Days become seconds, so the default 7 gives 604800.
  const double window = options.time_window_days * kSecsPerDay;
  // An empty entity map disables the gate just as a null one does.
  const bool gate = entity_sets && !entity_sets->empty();

  // Ascending creation time, ties (and a NaN time, placed last) in list order.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const double ta = memories[a].created_at, tb = memories[b].created_at;
    return !std::isnan(ta) && (std::isnan(tb) || ta < tb);
  });

  std::vector<bool> used(n, false);
  for (size_t p : order) {
    if (used[p]) continue;
    std::vector<size_t> cluster{p};
    used[p] = true;
    const MemoryWithEmbedding& seed = memories[p];
    for (size_t c : order) {
      // c <= p compares list positions, not times, so a member must sit after its seed in the
      // input list. Time order only decides which seed goes first and the order in which members
      // are admitted.
      if (c <= p || used[c]) continue;
      const MemoryWithEmbedding& other = memories[c];
      // With a seed at day 0 and a 7-day window, a memory at day 3 is admitted but one at day 10
      // is not.
      if (std::fabs(other.created_at - seed.created_at) > window) continue;
      if (gate && entities_disjoint(*entity_sets, seed.rid, other.rid)) continue;
      // A NaN similarity fails this test too.
      if (!(cosine_similarity(seed.embedding, other.embedding) >= options.sim_threshold)) continue;
      cluster.push_back(c);
      used[c] = true;
      // Admission stops at max_cluster_size, and the remaining candidates stay free for later
      // seeds.
      if (cluster.size() >= options.max_cluster_size) break;
    }
    // A cluster below the minimum is dropped, but its members stay marked used and join no later
    // cluster.
    if (cluster.size() >= options.min_cluster_size) clusters.push_back(std::move(cluster));
  }
  return clusters;
}

std::vector<float> mean_embedding(std::span<const MemoryWithEmbedding> memories) {
  if (memories.empty()) return {};
  // Example: [1,2] and [3] sum to [4,2] and divide to [2,1].
  std::vector<float> sum(memories.front().embedding.size(), 0.0f);
  for (const MemoryWithEmbedding& m : memories) {
    const size_t shared = std::min(sum.size(), m.embedding.size());
    for (size_t i = 0; i < shared; ++i) sum[i] += m.embedding[i];
  }
  const float count = static_cast<float>(memories.size());
  for (float& v : sum) v /= count;
  return sum;
}

std::string extractive_summary(std::span<const MemoryWithEmbedding> memories) {
  if (memories.empty()) return {};
  // Most important first, ties (and a NaN importance, placed last) in list order.
  std::vector<size_t> order(memories.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const double ia = memories[a].importance, ib = memories[b].importance;
    return !std::isnan(ia) && (std::isnan(ib) || ia > ib);
  });

  const std::string& top = memories[order.front()].text;
  // The top text is kept untrimmed, while the others are trimmed and compared against it.
  // Importances 0.9 "A", 0.4 "B" and 0.9 "C" give "A | C | B".
  std::string summary = top;
  for (size_t k = 1; k < order.size(); ++k) {
    const std::string_view text = unicode::trim(memories[order[k]].text);
    if (text.empty() || text == top) continue;
    summary += " | ";
    summary += text;
  }
  return summary;
}

Result<std::vector<json::Value>> consolidate(QuorbinDB& db, const ConsolidateOptions& options) {
  QDB_ASSIGN(std::vector<Cluster> clusters,
             find_consolidation_candidates(db, options.candidates));
  std::vector<json::Value> results;
  results.reserve(clusters.size());
  // A dry run returns before reading the clock and writes nothing.
  if (options.dry_run) {
    for (const Cluster& cluster : clusters) results.push_back(dry_run_result(cluster));
    return results;
  }
  // One clock reading serves the whole run and is shared by every cluster's demotion stamps and
  // metadata.
  const double now = db.now_secs();
  for (const Cluster& cluster : clusters) {
    // Each cluster commits on its own. An error here is returned, and the results of clusters
    // already committed are not returned.
    QDB_ASSIGN(json::Value result, consolidate_cluster(db, cluster, now));
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace quorbindb::consolidate
