// The redundancy detector: pairs of recent memories that say the same thing
// (near duplicates) or look alike but may contradict each other (shared
// entities, or a swap of two members of one exclusive category).
//
// Lock order: the memory rows and each pair's entity and category lookups are
// read under the writer mutex, one short hold each; embeddings are fetched
// and conflicts recorded with it released, as both take it themselves.
#include <string>
#include <utility>
#include <vector>

#include "core/base/embedding_codec.h"
#include "core/cognition/detectors.h"
#include "core/distributed/conflict.h"
#include "core/distributed/substitution.h"
#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"
#include "core/platform/number_text.h"
#include "core/vector/vector_math.h"

namespace quorbindb::triggers {

namespace {

constexpr int64_t kRecentMemories = 30;
constexpr size_t kMaxTriggers = 5;
// Above this a pair is alike enough to be a duplicate or a contradiction.
constexpr double kDuplicateSim = 0.85;
// At or above this, shared entities no longer suggest a contradiction.
constexpr double kSameTextSim = 0.98;
// Between this and kDuplicateSim only a category swap counts.
constexpr double kSubstitutionSim = 0.65;

struct RecentMemory {
  std::string rid;
  std::string text;              // plain
  std::vector<float> embedding;  // empty when it could not be decoded
};

// The newest active embedded memories, newest first, texts decrypted and
// embeddings decoded.
Result<std::vector<RecentMemory>> recent_memories(QuorbinDB& db) {
  std::vector<RecentMemory> rows;
  {
    const EncryptionProvider* cipher = db.encryption();
    ConnectionGuard writer = db.conn();
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT rid, text FROM memories WHERE consolidation_status = "
                               "'active' AND embedding IS NOT NULL ORDER BY created_at DESC "
                               "LIMIT ?1"));
    QDB_TRY(stmt.bind(1, kRecentMemories));
    for (;;) {
      QDB_ASSIGN(bool row, stmt.step());
      if (!row) break;
      RecentMemory m;
      QDB_ASSIGN(m.rid, stmt.get_text(0));
      QDB_ASSIGN(std::string stored, stmt.get_text(1));
      std::optional<std::string> text =
          memory_row::open_or_leave_out(cipher, std::move(stored), "redundancy", m.rid);
      if (!text) continue;
      m.text = std::move(*text);
      rows.push_back(std::move(m));
    }
  }
  if (rows.size() < 2) return rows;

  // Decrypted, and decompressed for cold rows: a cold blob is a zstd frame,
  // not floats. A row whose embedding is gone by now compares as empty.
  std::vector<std::string> rids;
  rids.reserve(rows.size());
  for (const RecentMemory& m : rows) rids.push_back(m.rid);
  QDB_ASSIGN(auto embeddings, db.fetch_embeddings_by_rids(rids));
  for (RecentMemory& m : rows) {
    if (auto found = embeddings.find(m.rid); found != embeddings.end()) {
      m.embedding = embedding_codec::deserialize_f32(found->second);
    }
  }
  return rows;
}

Result<std::vector<std::string>> entities_of(sqlite::Connection& conn, const std::string& rid) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1"));
  QDB_TRY(stmt.bind(1, rid));
  std::vector<std::string> names;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string name, stmt.get_text(0));
    names.push_back(std::move(name));
  }
  return names;
}

// Names of `a` that `b` also holds, in a's order.
std::vector<std::string> shared_names(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  std::vector<std::string> shared;
  for (const std::string& name : a) {
    for (const std::string& other : b) {
      if (name == other) {
        shared.push_back(name);
        break;
      }
    }
  }
  return shared;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string percent(double sim) { return number_text::fixed(sim * 100.0, 0); }

std::optional<SubstitutionPair> substitution_of(QuorbinDB& db, const RecentMemory& a,
                                                const RecentMemory& b) {
  ConnectionGuard writer = db.conn();
  return check_substitution_category_pair(*writer, a.text, b.text);
}

// Opens a conflict for the pair unless one (of any status) links it already.
// Best effort: the trigger stands whether or not this succeeds.
void record_substitution_conflict(QuorbinDB& db, const SubstitutionPair& pair,
                                  const RecentMemory& a, const RecentMemory& b,
                                  const std::string& reason) {
  Result<bool> exists = conflict::conflict_exists(db, a.rid, b.rid);
  if (!exists.ok() || *exists) return;
  const ConflictType type =
      pair.category == "cloud_providers" ? ConflictType::IdentityFact : ConflictType::Preference;
  (void)conflict::create_conflict(db, type, a.rid, b.rid, std::nullopt, std::nullopt, reason);
}

Trigger pair_trigger(const RecentMemory& a, const RecentMemory& b, double sim) {
  Trigger t;
  t.urgency = sim;
  t.source_rids = {a.rid, b.rid};
  t.context = {{"text_a", a.text}, {"text_b", b.text}, {"similarity", sim}};
  return t;
}

Trigger substitution_trigger(QuorbinDB& db, const RecentMemory& a, const RecentMemory& b,
                             double sim, const SubstitutionPair& pair) {
  Trigger t = pair_trigger(a, b, sim);
  t.trigger_type = "potential_conflict";
  t.reason = pair.category + " substitution: '" + pair.token_a + "' vs '" + pair.token_b +
             "' (similarity=" + percent(sim) + "%)";
  t.suggested_action = "review_conflict";
  t.context["category"] = pair.category;
  t.context["token_a"] = pair.token_a;
  t.context["token_b"] = pair.token_b;
  record_substitution_conflict(db, pair, a, b, t.reason);
  return t;
}

}  // namespace

std::optional<SubstitutionPair> check_substitution_category_pair(sqlite::Connection& conn,
                                                                 std::string_view text_a,
                                                                 std::string_view text_b) {
  const conflict::WordSet words_a = conflict::word_set(text_a);
  const conflict::WordSet words_b = conflict::word_set(text_b);
  const std::vector<std::string_view> only_a = conflict::words_not_in(words_a, words_b);
  const std::vector<std::string_view> only_b = conflict::words_not_in(words_b, words_a);
  if (only_a.empty() || only_b.empty()) return std::nullopt;

  Result<sqlite::Statement> stmt = conn.prepare(
      "SELECT c.name FROM substitution_members m1\n"
      "    JOIN substitution_members m2 ON m1.category_id = m2.category_id\n"
      "    JOIN substitution_categories c ON c.id = m1.category_id\n"
      "    WHERE m1.token_normalized = ?1 AND m2.token_normalized = ?2\n"
      "    AND m1.status = 'active' AND m2.status = 'active'\n"
      "    AND m1.confidence >= 0.6 AND m2.confidence >= 0.6\n"
      "    AND c.status = 'active' AND c.conflict_mode = 'exclusive'\n"
      "    LIMIT 1");
  if (!stmt.ok()) return std::nullopt;
  for (std::string_view a : only_a) {
    for (std::string_view b : only_b) {
      stmt->reset();
      if (!stmt->bind_all(a, b).ok()) continue;
      Result<bool> row = stmt->step();
      if (!row.ok() || !*row) continue;
      Result<std::string> category = stmt->get_text(0);
      if (!category.ok()) continue;
      return SubstitutionPair{std::move(category).value(), std::string(a), std::string(b)};
    }
  }
  return std::nullopt;
}

Result<std::vector<Trigger>> check_redundancy(QuorbinDB& db) {
  QDB_ASSIGN(std::vector<RecentMemory> rows, recent_memories(db));
  std::vector<Trigger> found;
  const size_t n = rows.size();

  // First pass: pairs alike enough to be duplicates or contradictions.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const RecentMemory& a = rows[i];
      const RecentMemory& b = rows[j];
      const double sim = consolidate::cosine_similarity(a.embedding, b.embedding);
      if (!(sim > kDuplicateSim)) continue;
      std::vector<std::string> shared;
      {
        ConnectionGuard writer = db.conn();
        QDB_ASSIGN(std::vector<std::string> names_a, entities_of(*writer, a.rid));
        QDB_ASSIGN(std::vector<std::string> names_b, entities_of(*writer, b.rid));
        shared = shared_names(names_a, names_b);
      }
      if (sim < kSameTextSim && !shared.empty()) {
        Trigger t = pair_trigger(a, b, sim);
        t.trigger_type = "potential_conflict";
        t.reason = "Two memories about '" + join(shared, ", ") + "' are " + percent(sim) +
                   "% similar but may contradict each other";
        t.suggested_action = "review_conflict";
        t.context["shared_entities"] = shared;
        found.push_back(std::move(t));
        continue;
      }
      if (std::optional<SubstitutionPair> pair = substitution_of(db, a, b)) {
        found.push_back(substitution_trigger(db, a, b, sim, *pair));
        continue;
      }
      Trigger t = pair_trigger(a, b, sim);
      t.trigger_type = "redundancy";
      t.reason = "Two memories are " + percent(sim) + "% similar and may be redundant";
      t.suggested_action = "consolidate_or_forget";
      found.push_back(std::move(t));
    }
  }

  // Second pass: less alike pairs count only when they swap category members.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const RecentMemory& a = rows[i];
      const RecentMemory& b = rows[j];
      const double sim = consolidate::cosine_similarity(a.embedding, b.embedding);
      if (!(sim > kSubstitutionSim && sim <= kDuplicateSim)) continue;
      if (std::optional<SubstitutionPair> pair = substitution_of(db, a, b)) {
        found.push_back(substitution_trigger(db, a, b, sim, *pair));
      }
    }
  }

  // Cut after both passes: every substitution pair has had its conflict.
  if (found.size() > kMaxTriggers) found.resize(kMaxTriggers);
  return found;
}

}  // namespace quorbindb::triggers
