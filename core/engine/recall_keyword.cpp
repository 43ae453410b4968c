// Recall's full-text sources: keyword candidates from the query's words, and
// the fallback to never-recalled memories when nothing scored well. Both run
// only on databases without a data key, whose memories_fts holds plain text.
//
// Every failure of a full-text statement (syntax FTS5 rejects, a missing
// table, an unreadable row) counts as finding nothing: recall goes on.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/engine/quorbindb.h"
#include "core/engine/recall.h"
#include "core/engine/recall_keyword.h"
#include "core/engine/recall_pipeline.h"
#include "core/knowledge/graph.h"
#include "core/platform/unicode.h"

namespace quorbindb::recall {

namespace {

constexpr size_t kMaxGroupPersons = 15;
constexpr double kKeywordMinCosine = 0.05;
constexpr double kColdMinCosine = 0.1;
constexpr double kColdThreshold = 0.55;
constexpr double kColdBonus = 0.15;
// AND form hit lists shorter than these are completed from the OR form.
constexpr size_t kFewRanked = 5;
constexpr size_t kFewImportant = 10;

constexpr const char* kMatchJoin =
    "SELECT m.rid FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE "
    "memories_fts MATCH ?1 AND m.consolidation_status = 'active' ";

// The statements differ by one condition and by the memory-type test, which
// moves the namespace parameter; both parameters are bound, never spliced.
std::string filtered_sql(std::string_view condition, int next_param, bool typed,
                         bool namespaced, std::string_view tail) {
  std::string sql = std::string(kMatchJoin) + std::string(condition);
  if (typed) sql += "AND m.type = ?" + std::to_string(next_param++) + " ";
  if (namespaced) sql += "AND m.namespace = ?" + std::to_string(next_param) + " ";
  sql += tail;
  return sql;
}

std::string ranked_sql(bool typed, bool namespaced, size_t limit) {
  return filtered_sql("", 2, typed, namespaced,
                      "ORDER BY rank * (0.5 + m.importance) LIMIT " + std::to_string(limit));
}

std::string important_sql(bool typed, bool namespaced) {
  return filtered_sql("AND m.importance > ?2 ", 3, typed, namespaced,
                      "ORDER BY m.importance DESC LIMIT 100");
}

std::string per_term_sql(bool typed, bool namespaced) {
  return filtered_sql("AND m.importance > 0.5 ", 2, typed, namespaced,
                      "ORDER BY m.importance DESC LIMIT 10");
}

std::string cold_sql(bool typed, bool namespaced) {
  return filtered_sql("AND m.access_count = 0 ", 2, typed, namespaced,
                      "ORDER BY m.importance DESC LIMIT 30");
}

// Runs one full-text statement on its own read connection. The expression,
// the optional threshold, the memory type and the namespace are bound in
// that order; any failure yields no rids.
std::vector<std::string> run_fts(QuorbinDB& db, const std::string& sql,
                                 const std::string& expression, std::optional<double> threshold,
                                 const RecallOptions& o) {
  ConnectionGuard conn = db.read_conn();
  auto stmt = conn->prepare_cached(sql);
  if (!stmt.ok()) return {};
  int index = 0;
  bool bound = stmt->bind(++index, expression).ok();
  if (threshold) bound = bound && stmt->bind(++index, *threshold).ok();
  if (o.memory_type) bound = bound && stmt->bind(++index, *o.memory_type).ok();
  if (o.namespace_) bound = bound && stmt->bind(++index, *o.namespace_).ok();
  if (!bound || sqlite3_bind_parameter_count(stmt->raw()) != index) return {};
  return read_rids(*stmt);
}

// The ranked and the importance rids of `expression`, those asked for: from
// the index's matches with as few row lookups as they need, or from the two
// statements when that pass cannot stand in for them.
KeywordHits hit_lists(QuorbinDB& db, const std::string& expression, HitRequest want,
                      ThresholdBounds& threshold, const std::function<double()>& exact_threshold,
                      const RecallOptions& o) {
  KeywordPass pass = keyword_pass(db, expression, want, threshold, o);
  if (pass.outcome == KeywordPass::Outcome::kNeedsExactThreshold) {
    const double exact = exact_threshold();
    threshold = {exact, exact};
    pass = keyword_pass(db, expression, want, threshold, o);
  }
  if (pass.outcome == KeywordPass::Outcome::kDone) return std::move(pass.hits);

  KeywordHits hits;
  const bool typed = o.memory_type.has_value();
  const bool namespaced = o.namespace_.has_value();
  if (want.ranked) {
    hits.ranked = run_fts(db, ranked_sql(typed, namespaced, want.ranked_limit), expression,
                          std::nullopt, o);
  }
  if (want.important) {
    hits.important = run_fts(db, important_sql(typed, namespaced), expression, exact_threshold(), o);
  }
  return hits;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains_group_word(std::string_view lower_text) {
  return std::any_of(GROUP_WORDS.begin(), GROUP_WORDS.end(), [&](std::string_view w) {
    return lower_text.find(w) != std::string_view::npos;
  });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first distinct query words, without the words of a person it names,
// plus the names of people near the entities it names when it speaks of a
// group.
std::vector<std::string> keyword_words(QuorbinDB& db, const std::string& text) {
  std::vector<std::string> words = query_words(text);
  const std::vector<std::string> tokens = graph::tokenize(text);
  {
    const GraphIndexView graph_view = db.read_graph_index();
    const auto matches = graph_view.index().entity_matches_query(tokens);
    words = first_distinct_words(prune_person_names(words, matches), kMaxSearchWords);
  }
  if (!contains_group_word(unicode::to_lowercase(text))) return words;

  const GraphIndexView graph_view = db.read_graph_index();
  const GraphIndex& graph = graph_view.index();
  const auto matches = graph.entity_matches_query(tokens);
  if (matches.empty()) return words;
  std::vector<std::string> names;
  for (const auto& m : matches) names.push_back(m.name);
  size_t persons = 0;
  for (const GraphIndex::BfsHit& hit : graph.expand_bfs(names, 2, 30)) {
    if (hit.depth == 0) continue;
    if (graph.entity_type(hit.name) != std::optional<std::string>("person")) continue;
    for (std::string_view piece : unicode::split_whitespace(hit.name)) {
      if (piece.size() < 2) continue;
      const bool known = std::any_of(words.begin(), words.end(),
                                     [&](const std::string& w) { return ascii_iequal(w, piece); });
      if (!known) words.emplace_back(piece);
    }
    if (++persons >= kMaxGroupPersons) break;
  }
  return words;
}

}  // namespace

// Whether some cached memory could pass the per-term statement's row test:
// active, of importance above 0.5, of the type and namespace asked for. When
// none can, running the statement once per term would only walk every
// match of the term to return nothing.
bool any_per_term_row(const ScoringCache& cache, const RecallOptions& o) {
  const uint32_t active = cache.id_of("active");
  const bool typed = o.memory_type.has_value();
  const bool namespaced = o.namespace_.has_value();
  const uint32_t type = typed ? cache.id_of(*o.memory_type) : StringInterner::kNone;
  const uint32_t ns = namespaced ? cache.id_of(*o.namespace_) : StringInterner::kNone;
  if (active == StringInterner::kNone || (typed && type == StringInterner::kNone) ||
      (namespaced && ns == StringInterner::kNone)) {
    return false;
  }
  const std::span<const uint8_t> live = cache.live_column();
  const std::span<const double> importance = cache.importance();
  const std::span<const uint32_t> status = cache.status_ids();
  const std::span<const uint32_t> types = cache.type_ids();
  const std::span<const uint32_t> namespaces = cache.namespace_ids();
  const std::span<const scoring::InputMaxima> runs = cache.run_maxima();
  const size_t slots = cache.slot_count();
  for (size_t run = 0; run < runs.size(); ++run) {
    // A run whose importances are all bounded by 0.5 holds no such row; a
    // run whose maxima leave a row out (one outside their domain) is read.
    if (runs[run].in_domain && !(runs[run].importance > 0.5)) continue;
    const size_t end = std::min(slots, (run + 1) * ScoringCache::kRunSlots);
    for (size_t s = run * ScoringCache::kRunSlots; s < end; ++s) {
      if (!live[s] || status[s] != active || !(importance[s] > 0.5)) continue;
      if ((typed && types[s] != type) || (namespaced && namespaces[s] != ns)) continue;
      return true;
    }
  }
  return false;
}

// Step 5.
Status add_keyword_candidates(Pipeline& p) {
  QuorbinDB& db = p.db;
  const RecallOptions& o = p.options;
  const std::vector<std::string> words = keyword_words(db, *o.query_text);
  std::vector<std::string> terms;
  for (const std::string& w : words) {
    std::string term = keyword_term(w);
    if (!term.empty()) terms.push_back(std::move(term));
  }
  if (terms.empty()) return {};
  const std::string or_expr = join(terms, " OR ");
  const std::optional<std::string> and_expr =
      terms.size() >= 2 ? std::optional<std::string>(join(terms, " AND ")) : std::nullopt;
  const std::string& primary = and_expr ? *and_expr : or_expr;

  size_t limit = 30;
  ThresholdBounds bounds;
  bool per_term_rows = false;
  {
    const ScoringCacheView cache_view = db.read_scoring_cache();
    const ScoringCache& cache = cache_view.rows();
    limit = std::min<size_t>(std::max<size_t>(cache.size() / 100, 30), 200);
    bounds = importance_threshold_bounds(cache);
    per_term_rows = terms.size() >= 2 && any_per_term_row(cache, o);
  }
  // The bounds settle nearly every comparison; the exact threshold, which
  // walks the whole cache, is summed only when they do not.
  const auto exact_threshold = [&db]() {
    return importance_threshold(db.read_scoring_cache().rows());
  };

  // With both forms, an AND form ranked list too short gives way to the OR
  // form's, so it is not ranked when the AND form matches too few.
  KeywordHits hits = hit_lists(db, primary, {true, true, limit, and_expr ? kFewRanked : 0},
                               bounds, exact_threshold, o);
  const bool or_ranked = and_expr && hits.ranked.size() < kFewRanked;
  const bool or_important = and_expr && hits.important.size() < kFewImportant;
  if (or_ranked || or_important) {
    KeywordHits more =
        hit_lists(db, or_expr, {or_ranked, or_important, limit, 0}, bounds, exact_threshold, o);
    if (or_ranked) hits.ranked = std::move(more.ranked);
    if (or_important) hits.important = merge_hits(std::move(hits.important), more.important);
  }
  const std::vector<std::string>& ranked = hits.ranked;
  const std::vector<std::string>& important = hits.important;

  std::vector<std::string> keyword_rids = ranked;
  RidSet listed(ranked.begin(), ranked.end());
  for (const std::string& rid : without_known(important, listed)) {
    if (listed.insert(rid).second) keyword_rids.push_back(rid);
  }
  if (per_term_rows) {
    const std::string per_term_stmt =
        per_term_sql(o.memory_type.has_value(), o.namespace_.has_value());
    for (const std::string& term : terms) {
      for (std::string& rid : run_fts(db, per_term_stmt, term, std::nullopt, o)) {
        if (listed.insert(rid).second) keyword_rids.push_back(std::move(rid));
      }
    }
  }

  // Candidates the keywords also found get a bonus that matters most to the
  // ones the vector liked least.
  const double boost = p.weights.keyword_boost;
  {
    const ScoringCacheView cache_view = db.read_scoring_cache();
    for (const std::string& rid : keyword_rids) {
      Candidate* c = p.find(rid, cache_view);
      if (c == nullptr || (c->flags & kKeywordMatch)) continue;
      p.materialize(*c);
      c->score += std::fmax(1.0 - c->similarity, 0.2) * boost;
      c->flags |= kKeywordMatch;
    }
  }

  return p.add_scored(p.unknown(keyword_rids), o.include_consolidated, kKeywordMinCosine,
                      [boost](Candidate& c) {
                        c.score += std::fmax(1.0 - c.similarity, 0.2) * boost;
                        c.flags |= kKeywordMatch | kFtsSourced;
                      });
}

// Step 7.
Status add_cold_candidates(Pipeline& p) {
  // Runs only when no score reaches the threshold. A deferred candidate's
  // bound below it settles that its exact score is too; only the others
  // need their exact score.
  for (Candidate& c : p.candidates) {
    if (!(c.score >= kColdThreshold)) continue;
    p.materialize(c);
    if (c.score >= kColdThreshold) return {};
  }

  std::vector<std::string> variants;
  for (const std::string& w :
       first_distinct_words(cold_query_words(*p.options.query_text), kMaxSearchWords)) {
    for (std::string& v : keyword_variants(w)) variants.push_back(std::move(v));
  }
  if (variants.empty()) return {};
  const RecallOptions& o = p.options;
  const std::vector<std::string> hits =
      run_fts(p.db, cold_sql(o.memory_type.has_value(), o.namespace_.has_value()),
              join(variants, " OR "), std::nullopt, o);
  return p.add_scored(p.unknown(hits), o.include_consolidated, kColdMinCosine,
                      [](Candidate& c) {
                        c.score += kColdBonus * c.importance;
                        c.flags |= kColdMemory;
                      });
}

}  // namespace quorbindb::recall
