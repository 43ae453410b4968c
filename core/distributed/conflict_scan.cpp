// The conflict scan over the whole database, and the check of one relation
// received from a peer.
//
// Both gather under the writer mutex and create without it: conflict_exists
// and create_conflict take the mutex themselves, and it does not nest. So a
// memory forgotten between the two phases can still be named, and the test
// and the creation of one conflict are two locked steps (the pair-derived id
// keeps a race from making two rows).
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "core/base/embedding_codec.h"
#include "core/distributed/conflict.h"
#include "core/distributed/substitution.h"
#include "core/engine/quorbindb.h"
#include "core/platform/number_text.h"
#include "core/platform/unicode.h"
#include "core/vector/vector_math.h"

namespace quorbindb::conflict {

namespace {

constexpr uint64_t kDefaultLimit = 50;
// The memory query reads limit x 10 rows, kept between 50 and 200.
constexpr uint64_t kRowsPerLimit = 10;
constexpr uint64_t kMinRows = 50;
constexpr uint64_t kMaxRows = 200;
// Only a group's newest memories are paired (at most 190 pairs).
constexpr size_t kPairedPerEntity = 20;
// Close in meaning but not the same text said twice, and few words shared.
constexpr double kSimilarityFloor = 0.5;
constexpr double kSimilarityCeiling = 0.98;
constexpr double kOverlapCeiling = 0.7;

// Two objects of one subject for a single-valued relation, and the memories
// that stand for each.
struct RelationCandidate {
  std::string src;
  std::string rel_type;
  std::string value_a;
  std::string value_b;
  std::optional<std::string> memory_a;
  std::optional<std::string> memory_b;
};

struct ScannedMemory {
  std::string rid;
  std::string text;
  std::vector<uint8_t> embedding;
  bool cold = false;
  std::vector<float> vector;  // decoded after the mutex is released
};

struct EntityGroup {
  std::string entity;
  std::vector<size_t> members;  // indexes into the scanned memories, newest first
};

struct ConsolidationRow {
  std::string first;
  std::string second;
  std::string source;
};

struct Gathered {
  std::vector<RelationCandidate> relations;
  std::vector<ScannedMemory> memories;
  std::vector<EntityGroup> groups;  // in the order their first row came
  std::vector<ConsolidationRow> consolidations;
};

using PairKey = std::pair<std::string, std::string>;

struct PairKeyHash {
  size_t operator()(const PairKey& key) const {
    const size_t a = std::hash<std::string>{}(key.first);
    return a ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The pair's key either way round; std::string compares bytes as unsigned,
// a prefix before the longer text.
PairKey pair_key(const std::string& a, const std::string& b) {
  return a < b ? PairKey{a, b} : PairKey{b, a};
}

// A lookup that only enriches a finding: its failure is finding nothing.
std::optional<std::string> memory_or_none(sqlite::Connection& conn, const std::string& src,
                                          const std::string& dst, const std::string& rel_type) {
  Result<std::optional<std::string>> found = find_memory_for_edge(conn, src, dst, rel_type);
  return found.ok() ? std::move(found).value() : std::nullopt;
}

std::string relation_reason(const std::string& src, const std::string& rel_type,
                            const std::string& first, const std::string& second) {
  return "Entity '" + src + "' has conflicting " + rel_type + " values: '" + first + "' vs '" +
         second + "'";
}

// Every live value of a single-valued relation, grouped by subject and
// relation in code: an object holding a comma is one value. Values come in
// the order they were first related.
Status gather_relations(sqlite::Connection& conn, std::vector<RelationCandidate>& out) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("SELECT src, rel_type, dst FROM edges WHERE tombstoned = 0 "
                          "GROUP BY src, rel_type, dst ORDER BY src, rel_type, MIN(created_at), dst"));
  struct Group {
    std::string src;
    std::string rel_type;
    std::vector<std::string> values;
  };
  std::vector<Group> groups;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string src, stmt.get_text(0));
    QDB_ASSIGN(std::string rel_type, stmt.get_text(1));
    QDB_ASSIGN(std::string dst, stmt.get_text(2));
    if (classify_conflict(rel_type) == ConflictType::Minor) continue;
    if (groups.empty() || groups.back().src != src || groups.back().rel_type != rel_type) {
      groups.push_back(Group{std::move(src), std::move(rel_type), {}});
    }
    groups.back().values.push_back(std::move(dst));
  }
  for (const Group& g : groups) {
    for (size_t i = 0; i + 1 < g.values.size(); ++i) {
      for (size_t j = i + 1; j < g.values.size(); ++j) {
        out.push_back(RelationCandidate{g.src, g.rel_type, g.values[i], g.values[j],
                                        memory_or_none(conn, g.src, g.values[i], g.rel_type),
                                        memory_or_none(conn, g.src, g.values[j], g.rel_type)});
      }
    }
  }
  return {};
}

uint64_t memory_row_limit(uint64_t limit) {
  const uint64_t rows = limit > kMaxRows ? kMaxRows : limit * kRowsPerLimit;
  return std::clamp(rows, kMinRows, kMaxRows);
}

Status gather_memories(sqlite::Connection& conn, uint64_t limit, Gathered& out) {
  // The row limit is a number of ours, never caller text. The unary plus
  // keeps SQLite off the status index, which would make it read and sort
  // every active memory; walking the creation-time index newest first stops
  // after the rows asked for.
  const std::string sql =
      "SELECT me.entity_name, m.rid, m.text, m.embedding, m.storage_tier FROM memory_entities me "
      "JOIN memories m ON m.rid = me.memory_rid WHERE +m.consolidation_status = 'active' AND "
      "m.embedding IS NOT NULL ORDER BY m.created_at DESC LIMIT " +
      std::to_string(memory_row_limit(limit));
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(sql));
  std::unordered_map<std::string, size_t> memory_at;
  std::unordered_map<std::string, size_t> group_at;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string entity, stmt.get_text(0));
    QDB_ASSIGN(std::string rid, stmt.get_text(1));
    QDB_ASSIGN(std::string text, stmt.get_text(2));
    QDB_ASSIGN(std::vector<uint8_t> embedding, stmt.get_blob(3));
    QDB_ASSIGN(std::string tier, stmt.get_text(4));
    // A memory linked to several entities comes once per entity; it is kept once.
    auto [m, new_memory] = memory_at.try_emplace(rid, out.memories.size());
    if (new_memory) {
      out.memories.push_back(
          ScannedMemory{std::move(rid), std::move(text), std::move(embedding), tier == "cold", {}});
    }
    auto [g, new_group] = group_at.try_emplace(entity, out.groups.size());
    if (new_group) out.groups.push_back(EntityGroup{std::move(entity), {}});
    out.groups[g->second].members.push_back(m->second);
  }
  return {};
}

Status gather_consolidations(sqlite::Connection& conn, std::vector<ConsolidationRow>& out) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("SELECT cm1.consolidation_rid, cm2.consolidation_rid, cm1.source_rid "
                          "FROM consolidation_members cm1 JOIN consolidation_members cm2 ON "
                          "cm1.source_rid = cm2.source_rid AND cm1.consolidation_rid < "
                          "cm2.consolidation_rid"));
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    ConsolidationRow r;
    QDB_ASSIGN(r.first, stmt.get_text(0));
    QDB_ASSIGN(r.second, stmt.get_text(1));
    QDB_ASSIGN(r.source, stmt.get_text(2));
    out.push_back(std::move(r));
  }
  return {};
}

// Plaintext and vector of each scanned memory. A text or vector that does
// not decrypt is used as stored. A cold memory keeps a compressed frame; one
// that does not decompress has no vector and pairs with nothing.
void open_memories(const QuorbinDB& engine, std::vector<ScannedMemory>& memories) {
  const EncryptionProvider* cipher = engine.encryption();
  for (ScannedMemory& m : memories) {
    if (cipher) {
      if (Result<std::string> plain = cipher->decrypt_string(m.text); plain.ok()) {
        m.text = std::move(plain).value();
      }
      if (Result<std::vector<uint8_t>> plain = cipher->decrypt_bytes(m.embedding); plain.ok()) {
        m.embedding = std::move(plain).value();
      }
    }
    if (m.cold) {
      Result<std::vector<float>> values = compression::decompress_embedding(m.embedding);
      if (values.ok()) m.vector = std::move(values).value();
    } else {
      m.vector = embedding_codec::deserialize_f32(m.embedding);
    }
    m.embedding.clear();
    m.embedding.shrink_to_fit();
  }
}

double word_overlap(const std::string& a, const std::string& b) {
  const std::unordered_set<std::string> words_a = overlap_word_set(a);
  const std::unordered_set<std::string> words_b = overlap_word_set(b);
  size_t shared = 0;
  for (const std::string& w : words_a) shared += words_b.count(w);
  const size_t all = words_a.size() + words_b.size() - shared;
  return all == 0 ? 1.0 : static_cast<double>(shared) / static_cast<double>(all);
}

// A figure in [0, 1] as a whole percentage, an exact half to the even one.
std::string percent(double fraction) { return number_text::fixed(fraction * 100.0, 0); }

Status scan_relations(QuorbinDB& engine, const std::vector<RelationCandidate>& candidates,
                      std::vector<Conflict>& found) {
  for (const RelationCandidate& c : candidates) {
    if (!c.memory_a || !c.memory_b) continue;
    // One memory for both values ("moved from Paris to Berlin"): resolving
    // such a conflict could only forget that memory.
    if (*c.memory_a == *c.memory_b) continue;
    QDB_ASSIGN(bool exists, conflict_exists(engine, *c.memory_a, *c.memory_b));
    if (exists) continue;
    QDB_ASSIGN(Conflict conflict,
               create_conflict(engine, classify_conflict(c.rel_type), *c.memory_a, *c.memory_b,
                               c.src, c.rel_type,
                               relation_reason(c.src, c.rel_type, c.value_a, c.value_b)));
    found.push_back(std::move(conflict));
  }
  return {};
}

Status scan_memory_pairs(QuorbinDB& engine, const Gathered& gathered, uint64_t limit,
                         std::vector<Conflict>& found) {
  std::unordered_set<PairKey, PairKeyHash> seen;
  for (const EntityGroup& group : gathered.groups) {
    if (found.size() >= limit) break;
    const size_t paired = std::min(group.members.size(), kPairedPerEntity);
    for (size_t i = 0; i + 1 < paired; ++i) {
      for (size_t j = i + 1; j < paired; ++j) {
        const ScannedMemory& newer = gathered.memories[group.members[i]];
        const ScannedMemory& older = gathered.memories[group.members[j]];
        PairKey key = pair_key(newer.rid, older.rid);
        if (seen.count(key)) continue;
        const double similarity = consolidate::cosine_similarity(newer.vector, older.vector);
        // Written so that NaN fails too.
        if (!(similarity > kSimilarityFloor && similarity < kSimilarityCeiling)) continue;
        const double overlap = word_overlap(newer.text, older.text);
        if (!(overlap < kOverlapCeiling)) continue;
        seen.insert(std::move(key));

        QDB_ASSIGN(bool exists, conflict_exists(engine, newer.rid, older.rid));
        if (exists) continue;
        SubstitutionFinding finding;
        {
          ConnectionGuard writer = engine.conn();
          finding = classify_entity_substitution(*writer, newer.text, older.text);
        }
        const std::string figures =
            ": similarity=" + percent(similarity) + "%, word_overlap=" + percent(overlap) + "%";
        const std::string reason =
            finding.reason ? "Memories sharing entity '" + group.entity + "' contradict via " +
                                 *finding.reason + figures
                           : "Memories sharing entity '" + group.entity + "' may contradict" +
                                 figures;
        QDB_ASSIGN(Conflict conflict, create_conflict(engine, finding.type, newer.rid, older.rid,
                                                      group.entity, std::nullopt, reason));
        found.push_back(std::move(conflict));
      }
    }
  }
  return {};
}

Status scan_consolidations(QuorbinDB& engine, const std::vector<ConsolidationRow>& rows,
                           std::vector<Conflict>& found) {
  // Two consolidations sharing several sources make one conflict, naming the
  // source of the first row that joined them.
  std::unordered_set<PairKey, PairKeyHash> seen;
  for (const ConsolidationRow& row : rows) {
    if (!seen.insert(pair_key(row.first, row.second)).second) continue;
    QDB_ASSIGN(bool exists, conflict_exists(engine, row.first, row.second));
    if (exists) continue;
    QDB_ASSIGN(Conflict conflict,
               create_conflict(engine, ConflictType::Consolidation, row.first, row.second,
                               std::nullopt, std::nullopt,
                               "Concurrent consolidation: both '" + row.first + "' and '" +
                                   row.second + "' consumed source '" + row.source + "'"));
    found.push_back(std::move(conflict));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> find_memory_for_edge(sqlite::Connection& conn,
                                                        const std::string& src,
                                                        const std::string& dst,
                                                        const std::string& rel_type) {
  auto first_rid = [](sqlite::CachedStatement& stmt) -> Result<std::optional<std::string>> {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    QDB_ASSIGN(std::string rid, stmt.get_text(0));
    return std::optional<std::string>(std::move(rid));
  };
  {
    QDB_ASSIGN(sqlite::CachedStatement stmt,
               conn.prepare_cached(
                   "SELECT m.rid FROM edges e JOIN memories m ON m.rid = e.source_memory_rid "
                   "WHERE e.src = ?1 AND e.dst = ?2 AND e.rel_type = ?3 AND e.tombstoned = 0 "
                   "AND m.consolidation_status = 'active' ORDER BY m.created_at DESC, m.rid DESC "
                   "LIMIT 1"));
    QDB_TRY(stmt.bind_all(src, dst, rel_type));
    QDB_ASSIGN(std::optional<std::string> rid, first_rid(stmt));
    if (rid) return rid;
  }
  // relate links the memories that name either end; one that names both
  // said the relation.
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             conn.prepare_cached(
                 "SELECT m.rid FROM memory_entities s JOIN memory_entities o ON o.memory_rid = "
                 "s.memory_rid JOIN memories m ON m.rid = s.memory_rid WHERE s.entity_name = ?1 "
                 "AND o.entity_name = ?2 AND m.consolidation_status = 'active' ORDER BY "
                 "m.created_at DESC, m.rid DESC LIMIT 1"));
  QDB_TRY(stmt.bind_all(src, dst));
  return first_rid(stmt);
}

std::unordered_set<std::string> overlap_word_set(std::string_view text) {
  std::unordered_set<std::string> words;
  for (std::string_view word : unicode::split_trimmed_words(text)) words.emplace(word);
  return words;
}

Result<std::vector<Conflict>> scan_conflicts(QuorbinDB& engine) {
  return scan_conflicts_limited(engine, kDefaultLimit);
}

Result<std::vector<Conflict>> scan_conflicts_limited(QuorbinDB& engine, uint64_t limit) {
  Gathered gathered;
  {
    ConnectionGuard writer = engine.conn();
    QDB_TRY(gather_relations(*writer, gathered.relations));
    QDB_TRY(gather_memories(*writer, limit, gathered));
    QDB_TRY(gather_consolidations(*writer, gathered.consolidations));
  }
  open_memories(engine, gathered.memories);

  std::vector<Conflict> found;
  QDB_TRY(scan_relations(engine, gathered.relations, found));
  QDB_TRY(scan_memory_pairs(engine, gathered, limit, found));
  QDB_TRY(scan_consolidations(engine, gathered.consolidations, found));
  return found;
}

Result<std::vector<Conflict>> detect_edge_conflicts(QuorbinDB& engine, const std::string& src,
                                                    const std::string& dst,
                                                    const std::string& rel_type,
                                                    const std::optional<std::string>& memory) {
  const ConflictType type = classify_conflict(rel_type);
  if (type == ConflictType::Minor) return std::vector<Conflict>();

  std::vector<RelationCandidate> candidates;
  {
    ConnectionGuard writer = engine.conn();
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT edge_id, dst FROM edges WHERE src = ?1 AND rel_type = ?2 "
                               "AND dst != ?3 AND tombstoned = 0"));
    QDB_TRY(stmt.bind_all(src, rel_type, dst));
    std::vector<std::string> others;
    for (;;) {
      QDB_ASSIGN(bool row, stmt.step());
      if (!row) break;
      QDB_TRY(stmt.get_text(0));  // the edge id: read, not needed
      QDB_ASSIGN(std::string other, stmt.get_text(1));
      others.push_back(std::move(other));
    }
    if (others.empty()) return std::vector<Conflict>();

    // The given memory comes from a replicated operation's target, which a
    // peer (or _log_op) wrote: it stands for the relation only when it is a
    // local active memory.
    std::optional<std::string> new_memory;
    if (memory) {
      Result<sqlite::CachedStatement> known = writer->prepare_cached(
          "SELECT 1 FROM memories WHERE rid = ?1 AND consolidation_status = 'active'");
      if (known.ok() && known->bind(1, *memory).ok()) {
        Result<bool> row = known->step();
        if (row.ok() && *row) new_memory = memory;
      }
    }
    if (!new_memory) new_memory = memory_or_none(*writer, src, dst, rel_type);
    for (std::string& other : others) {
      std::optional<std::string> other_memory = memory_or_none(*writer, src, other, rel_type);
      candidates.push_back(RelationCandidate{src, rel_type, std::move(other), dst,
                                             std::move(other_memory), new_memory});
    }
  }

  std::vector<Conflict> found;
  QDB_TRY(scan_relations(engine, candidates, found));
  return found;
}

}  // namespace quorbindb::conflict
