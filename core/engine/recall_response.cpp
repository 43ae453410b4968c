// Thin layers over recall: the response (confidence, reasons, retrieval
// summary, refinement hints), refinement by a blended query vector, and
// recall from a query record. The confidence and the hints are heuristics
// over the returned list, the scoring cache and the graph index; they never
// change the results.
//
// Locks: after recall has returned, one at a time and never two together:
// the cache's read lock for the candidate count, the graph read lock for the
// entity hint, the cache's read lock again for the domain and procedural
// hints. They see the cache as it is then, which may hold newer memories.
#include "core/engine/recall_response.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "core/base/input_checks.h"
#include "core/base/scoring.h"
#include "core/engine/quorbindb.h"
#include "core/engine/recall.h"
#include "core/knowledge/graph.h"
#include "core/platform/number_text.h"
#include "core/platform/unicode.h"
#include "core/time.h"

namespace quorbindb {

namespace recall {

size_t response_candidate_count(const ScoringCache& cache, const RecallOptions& filters) {
  // Equality filters only: no window is ever applied here.
  RecallOptions equality = filters;
  // Clearing the window on a copy makes SlotFilter::admits skip the created_at range test, while
  // type, namespace, domain and source filters still apply; the caller's options keep their
  // window.
  equality.time_window.reset();
  const SlotFilter filter(cache, equality);
  const std::span<const uint8_t> live = cache.live_column();
  size_t count = 0;
  for (ScoringCache::Slot s = 0; s < cache.slot_count(); ++s) {
    // The live column is tested first, so a dead slot never reaches the status or equality tests.
    if (live[s] && filter.status_admits(s, filters.include_consolidated) && filter.admits(s)) {
      ++count;
    }
  }
  return count;
}

// Domains are gathered into a set of views over the cache's own text, so repeats collapse; the
// set's iteration order is unspecified, so which n domains come back when more qualify is not
// fixed.
std::vector<std::string> other_domains(const ScoringCache& cache,
                                       const std::unordered_set<std::string>& result_domains,
                                       size_t n) {
  std::unordered_set<std::string_view> all;
  const std::span<const uint32_t> domains = cache.domain_ids();
  for (auto it = cache.begin(); it != cache.end(); ++it) all.insert(cache.text(domains[it.slot()]));
  std::vector<std::string> out;
  for (std::string_view domain : all) {
    // The cap is checked before a domain is screened, so the loop stops as soon as n have been
    // collected.
    if (out.size() >= n) break;
    if (domain == "general" || result_domains.contains(std::string(domain))) continue;
    out.emplace_back(domain);
  }
  return out;
}

void drop_original_results(std::vector<RecallResult>& results,
                           const std::unordered_set<std::string>& rids) {
  // With nothing to drop, the scan over the results is skipped.
  if (rids.empty()) return;
  std::erase_if(results, [&rids](const RecallResult& r) { return rids.contains(r.rid); });
}

}  // namespace recall

namespace {

constexpr double kHintConfidence = 0.6;
// Thirty days in seconds: 30 × 86400 = 2592000.
constexpr double kThirtyDaysSecs = 2592000.0;
constexpr double kDaySecs = 86400.0;
constexpr size_t kMaxHintEntities = 5;
constexpr size_t kMaxOtherDomains = 5;

// Renders a fraction as a whole percentage with no decimals, e.g. 0.734 gives "73".
std::string percent(double fraction) { return number_text::fixed(fraction * 100.0, 0); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Questions that ask how to do something, which procedural memories answer.
bool asks_how(const std::string& query_text) {
  // Lowercased first, so "How do I…" matches the cues; the cues are plain substring searches, so
  // "approaches" also matches "approach".
  const std::string lower = unicode::to_lowercase(query_text);
  if (lower.starts_with("how ")) return true;
  for (std::string_view cue : {"how do", "how to", "best way", "approach", "strategy"}) {
    if (lower.find(cue) != std::string::npos) return true;
  }
  return false;
}

// The first five entities the query names whose memories recall did not
// return (an entity linked to no memory counts too).
std::vector<std::string> unreturned_entities(const QuorbinDB& db, const std::string& query_text,
                                             const std::vector<RecallResult>& results) {
  const std::vector<std::string> tokens = graph::tokenize(query_text);
  std::vector<std::string> names;
  // The graph read lock is held for the rest of this function and released when graph_view goes
  // out of scope.
  const GraphIndexView graph_view = db.read_graph_index();
  const GraphIndex& graph = graph_view.index();
  for (const GraphIndex::EntityMatch& match : graph.entity_matches_query(tokens)) {
    // The cap is checked before an entity is tested, so scanning stops once five unreturned names
    // are kept.
    if (names.size() >= kMaxHintEntities) break;
    // A one-element array, so the lookup returns the memories linked to this entity alone.
    const std::string name[] = {match.name};
    const std::unordered_set<std::string> linked = graph.memories_for_entities(name);
    const bool returned = std::any_of(results.begin(), results.end(), [&](const RecallResult& r) {
      return linked.contains(r.rid);
    });
    if (!returned) names.push_back(match.name);
  }
  return names;
}

std::vector<RefinementHint> build_hints(const QuorbinDB& db, const std::vector<RecallResult>& results,
                                        const std::optional<std::string>& query_text,
                                        double top) {
  std::vector<RefinementHint> hints;
  const size_t n = results.size();
  // Short queries get a specificity hint: "project deadline" has two words and qualifies, and so
  // does an empty query text, which has none.
  if (query_text && unicode::split_whitespace(*query_text).size() <= 3) {
    hints.push_back({"specificity", "Try adding more context — who, when, or where?", {}});
  }
  if (query_text) {
    std::vector<std::string> names = unreturned_entities(db, *query_text, results);
    if (!names.empty()) {
      std::string suggestion = "Related entities found but not in results: " + join(names, ", ") +
                               ". Try mentioning them.";
      hints.push_back({"entity", std::move(suggestion), std::move(names)});
    }
  }
  if (n >= 2) {
    const auto [oldest, newest] = std::minmax_element(
        results.begin(), results.end(),
        [](const RecallResult& a, const RecallResult& b) { return a.created_at < b.created_at; });
    // Spans are measured in days from created_at seconds: oldest at 0 and newest at 2678400 is 31
    // days and adds the hint, while exactly 30 days does not.
    if ((newest->created_at - oldest->created_at) / kDaySecs > 30.0) {
      hints.push_back({"time_range",
                       "Results span a wide time range. Try specifying a time period.",
                       {}});
    }
  }
  // top is the first result's similarity, or 0 with no results, so an empty result list always
  // gets the keyword hint.
  if (top < 0.25) {
    hints.push_back({"keyword",
                     "The query may use different words than the stored memories. Try rephrasing "
                     "with synonyms or related terms.",
                     {}});
  }
  // Needs at least three results, all sharing the first one's domain.
  if (n > 2) {
    const std::string& d = results[0].domain;
    const bool one_domain = std::all_of(results.begin(), results.end(),
                                        [&d](const RecallResult& r) { return r.domain == d; });
    if (one_domain) {
      std::vector<std::string> others;
      {
        const ScoringCacheView cache_view = db.read_scoring_cache();
        others = recall::other_domains(cache_view.rows(), {d}, kMaxOtherDomains);
      }
      if (!others.empty()) {
        hints.push_back({"domain",
                         "Results only from '" + d + "' domain. Other domains available: " +
                             join(others, ", ") + ". Consider cross-domain search if relevant.",
                         {}});
      }
    }
  }
  // Applies only to how-style questions where no returned result is procedural.
  if (query_text && asks_how(*query_text) &&
      std::none_of(results.begin(), results.end(),
                   [](const RecallResult& r) { return r.memory_type == "procedural"; })) {
    size_t procedural = 0;
    {
      const ScoringCacheView cache_view = db.read_scoring_cache();
      const ScoringCache& cache = cache_view.rows();
      const uint32_t procedural_id = cache.id_of("procedural");
      const std::span<const uint8_t> live = cache.live_column();
      const std::span<const uint32_t> types = cache.type_ids();
      // Counts every live procedural slot, whatever namespace, domain or source filters the recall
      // used, so the number may include memories those filters would exclude.
      for (ScoringCache::Slot s = 0; s < cache.slot_count(); ++s) {
        if (live[s] && types[s] == procedural_id) ++procedural;
      }
    }
    if (procedural > 0) {
      hints.push_back({"memory_type",
                       std::to_string(procedural) +
                           " procedural memories exist but weren't retrieved. Try filtering by "
                           "memory_type='procedural'.",
                       {}});
    }
  }
  return hints;
}

// Wraps results that recall returned for `options` (refinement may have
// dropped some since; everything here describes the list as given).
RecallResponse build_response(const QuorbinDB& db, std::vector<RecallResult> results,
                              const RecallOptions& options) {
  RecallResponse response;
  RetrievalSummary& summary = response.retrieval_summary;
  std::vector<std::string>& reasons = response.certainty_reasons;

  // The sources recall may have run, by the conditions recall runs them under.
  summary.sources_used.emplace_back("hnsw");
  // fts5 is listed only with query text and no encryption, and valence only when the query's
  // detected sentiment exceeds 0.01 in magnitude.
  if (options.query_text && db.encryption() == nullptr) summary.sources_used.emplace_back("fts5");
  if (options.expand_entities) summary.sources_used.emplace_back("graph");
  if (options.query_text && std::fabs(scoring::detect_query_sentiment(*options.query_text)) > 0.01) {
    summary.sources_used.emplace_back("valence");
  }

  {
    const ScoringCacheView cache_view = db.read_scoring_cache();
    // The scoped view releases the cache read lock before any scoring below.
    summary.candidate_count = recall::response_candidate_count(cache_view.rows(), options);
  }

  const size_t n = results.size();
  // top uses the similarity component, while spread and gap use the final score. With three or
  // more results the gap compares the first with the third: scores 0.9, 0.85 and 0.5 give a gap of
  // 0.4, a clear winner although the top two are close.
  const double top = n > 0 ? results[0].scores.similarity : 0.0;
  const double spread = n >= 2 ? results[0].score - results[n - 1].score : 0.0;
  double gap = 0.0;
  if (n >= 3) {
    gap = results[0].score - results[2].score;
  } else if (n == 2) {
    gap = results[0].score - results[1].score;
  }
  // With top_k 0 nothing can be missing: the slots count as filled.
  const double fill =
      options.top_k == 0
          ? 1.0
          : std::min(static_cast<double>(n) / static_cast<double>(options.top_k), 1.0);

  if (top >= 0.7) {
    reasons.push_back("Strong semantic match (top similarity: " + percent(top) + "%)");
  } else if (top >= 0.4) {
    reasons.push_back("Moderate semantic match (top similarity: " + percent(top) + "%)");
  } else if (top > 0.0) {
    reasons.push_back("Weak semantic match (top similarity: " + percent(top) +
                      "%) — query may be outside stored knowledge");
  } else {
    reasons.emplace_back("No matching memories found");
  }
  if (n == 0) {
    reasons.push_back("No results from " + std::to_string(summary.candidate_count) + " candidates");
  } else if (fill < 0.5) {
    reasons.push_back("Sparse results: only " + std::to_string(n) + "/" +
                      std::to_string(options.top_k) + " slots filled");
  }
  if (gap > 0.3) {
    reasons.emplace_back("Clear winner: top result stands out from the rest");
  } else if (gap < 0.05 && n >= 2) {
    reasons.emplace_back("Ambiguous: multiple results scored similarly — consider refining query");
  }
  if (options.expand_entities) {
    reasons.emplace_back("Graph expansion contributed entity-linked memories");
  }
  if (n > 0) {
    const double now = db.now_secs();
    const size_t old = static_cast<size_t>(std::count_if(
        results.begin(), results.end(),
        [now](const RecallResult& r) { return now - r.created_at > kThirtyDaysSecs; }));
    // Integer half: with n = 3, n / 2 is 1, so two old results trigger the note; with n = 4, three
    // are needed.
    if (old > n / 2) {
      reasons.push_back("Note: " + std::to_string(old) + "/" + std::to_string(n) +
                        " results are older than 30 days — information may be outdated");
    }
    const size_t low = static_cast<size_t>(std::count_if(
        results.begin(), results.end(), [](const RecallResult& r) { return r.certainty < 0.5; }));
    if (low > 0) {
      reasons.push_back(std::to_string(low) + "/" + std::to_string(n) +
                        " results have low memory certainty (<50%) — treat with caution");
    }
  }

  const double sources = static_cast<double>(summary.sources_used.size());
  // Example: top 0.8, gap 0.2, two sources and fill 1 give 0.28 + 0.05 + 0.1 + 0.2 = 0.63, at or
  // above kHintConfidence, so no hints are built.
  double confidence = (0.35 * top + 0.25 * gap) + sources * 0.25 * 0.2 + fill * 0.2;
  // A NaN score would make the confidence NaN, which no caller can compare;
  // treat it as knowing nothing.
  response.confidence = std::isnan(confidence) ? 0.0 : std::clamp(confidence, 0.0, 1.0);

  if (response.confidence < kHintConfidence) {
    // Hints read results here, before they are moved into the response below.
    response.hints = build_hints(db, results, options.query_text, top);
  }

  summary.top_similarity = top;
  summary.score_spread = spread;
  response.results = std::move(results);
  return response;
}

}  // namespace

Result<RecallResponse> QuorbinDB::recall_with_response(std::span<const float> query_embedding,
                                                       const RecallOptions& options) {
  // A failed recall returns its error at once, and no response is built.
  QDB_ASSIGN(std::vector<RecallResult> results, recall(query_embedding, options));
  return build_response(*this, std::move(results), options);
}

Result<RecallResponse> QuorbinDB::recall_refine(std::span<const float> original_query_embedding,
                                                std::span<const float> refinement_embedding,
                                                std::span<const std::string> original_rids,
                                                const RefineOptions& refine) {
  // Checked whole: the blend below reads only the shorter length.
  QDB_TRY(check_finite_vector("original_query_embedding", original_query_embedding));
  QDB_TRY(check_finite_vector("refinement_embedding", refinement_embedding));
  // Mostly the follow-up, kept near the original question.
  const size_t m = std::min(original_query_embedding.size(), refinement_embedding.size());
  std::vector<float> blend(m);
  float sum_sq = 0.0f;
  for (size_t i = 0; i < m; ++i) {
    blend[i] = 0.4f * original_query_embedding[i] + 0.6f * refinement_embedding[i];
    sum_sq += blend[i] * blend[i];
  }
  const float norm = std::sqrt(sum_sq);
  // A zero blend is left unscaled to avoid dividing by zero. For example, if the original is −1.5
  // times the refinement, every component is 0.4·(−1.5x) + 0.6x = 0.
  if (norm > 1e-9f) {
    for (float& v : blend) v /= norm;
  }

  // Only these fields are set and no query text is given, so build_response adds neither fts5 nor
  // valence to the sources and builds no text-based hints.
  RecallOptions options;
  options.top_k = refine.top_k;
  options.skip_reinforce = true;
  options.namespace_ = refine.namespace_;
  options.domain = refine.domain;
  options.source = refine.source;
  QDB_ASSIGN(std::vector<RecallResult> results, recall(blend, options));
  // The caller has these already. They go before the response is built, so
  // its confidence and reasons speak of what is returned, not of a dropped hit.
  recall::drop_original_results(
      results, std::unordered_set<std::string>(original_rids.begin(), original_rids.end()));
  // top_k is not raised to cover the dropped rids, so the response may hold fewer than top_k
  // results, which lowers its fill and confidence.
  return build_response(*this, std::move(results), options);
}

// Copies the record's filters into RecallOptions and returns recall's plain result list, without a
// confidence, reasons or hints.
Result<std::vector<RecallResult>> QuorbinDB::query(RecallQuery query) {
  RecallOptions options;
  options.top_k = query.top_k;
  options.time_window = query.time_window;
  options.memory_type = query.memory_type();
  options.include_consolidated = query.include_consolidated;
  options.expand_entities = query.expand_entities();
  options.query_text = query.query_text();
  options.skip_reinforce = query.skip_reinforce;
  options.namespace_ = query.namespace_();
  options.domain = query.domain();
  options.source = query.source();
  return recall(query.query_embedding, options);
}

}  // namespace quorbindb
