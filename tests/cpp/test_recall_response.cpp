// Recall with a response (confidence, reasons, summary, hints), refinement by a
// blended vector and recall from a query record: the step helpers on
// hand-made caches, then the engine operations on small corpora whose
// similarities the tests choose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/engine/recall_response.h"
#include "core/time.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::TempDir;

// Tests for recall with a response, for refinement by a blended vector and for recall from a query
// record, each checked against plain recall or against a formula recomputed here. Each fixture
// test opens a fresh database and stores memories through add, with vectors whose cosine to kE0
// the test picks, so every similarity and ranking is known in advance. edit_row changes a cached
// scoring row under the cache's write lock, and the rid must already exist from add. Most calls
// pass skip_reinforce, so SUM(access_count) shows exactly which calls reinforced what they
// returned.
constexpr size_t kDim = 8;
// Seconds per day, used to age cached rows by 30, 31 or 40 days in the age and time-range tests.
constexpr double kDay = 86400.0;

// A unit vector whose cosine to e0 is `cos`, turned towards axis `axis`.
std::vector<float> with_cosine(double cos, size_t axis = 1) {
  // v[0] is cos and v[axis] is sqrt(1 - cos²), so the vector has length 1 and its dot product with
  // e0 is cos. For example, 0.8 on axis 2 gives (0.8, 0, 0.6, ...). The max keeps the root real if
  // cos rounds past 1. axis must not be 0, or it overwrites the cosine, and it must be below kDim.
  std::vector<float> v(kDim, 0.0f);
  v[0] = static_cast<float>(cos);
  v[axis] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - cos * cos)));
  return v;
}
std::vector<float> unit(size_t axis) {
  std::vector<float> v(kDim, 0.0f);
  v[axis] = 1.0f;
  return v;
}
// Most tests query with kE0, so each memory's similarity is the cosine given to with_cosine.
const std::vector<float> kE0 = unit(0);

// The members are in declaration order because C++20 designated initializers such as {.vec = ...,
// .ns = ...} must follow that order. Any field a test leaves out takes the default shown.
struct Mem {
  std::string text = "a memory";
  std::vector<float> vec = kE0;
  std::string ns = "default";
  std::string domain = "general";
  std::string memory_type = "episodic";
  double certainty = 0.8;
};

// Only the Mem fields vary; the other record arguments are the same for every memory. The source
// is always "user", which is why a filter on "agent" matches nothing. must fails the test on error
// and otherwise returns the new rid.
std::string add(QuorbinDB& db, const Mem& m) {
  return must(testing::record(db, m.text, m.memory_type, 0.5, 0.0, 604800.0, json::Value::object(), m.vec,
                        m.ns, m.certainty, m.domain, "user", std::nullopt));
}

template <typename Fn>
void edit_row(QuorbinDB& db, const std::string& rid, Fn fn) {
  // An exclusive lock, because recall reads the scoring cache. update applies fn to the cached row
  // for rid, so this only works after add has created that row.
  std::unique_lock lock(EngineTestAccess::scoring_cache_lock(db));
  EngineTestAccess::scoring_cache_mut(db).update(rid, fn);
}

// skip_reinforce keeps a recall from raising access counts. That lets a test run recall twice on
// the same corpus and compare the runs, and lets it expect SUM(access_count) to be 0.
RecallOptions opts(size_t top_k) {
  RecallOptions o;
  o.top_k = top_k;
  o.skip_reinforce = true;
  return o;
}

std::vector<std::string> rids_of(const std::vector<RecallResult>& results) {
  std::vector<std::string> out;
  for (const RecallResult& r : results) out.push_back(r.rid);
  return out;
}

std::vector<std::string> hint_types(const RecallResponse& response) {
  std::vector<std::string> out;
  for (const RefinementHint& h : response.hints) out.push_back(h.hint_type);
  return out;
}

const RefinementHint* find_hint(const RecallResponse& response, const std::string& type) {
  for (const RefinementHint& h : response.hints) {
    if (h.hint_type == type) return &h;
  }
  return nullptr;
}

bool has_reason(const RecallResponse& response, const std::string& text) {
  const auto& reasons = response.certainty_reasons;
  return std::find(reasons.begin(), reasons.end(), text) != reasons.end();
}

// The confidence formula over what a response reports.
double expected_confidence(const RecallResponse& r, size_t top_k) {
  const size_t n = r.results.size();
  double gap = 0.0;
  if (n >= 3) gap = r.results[0].score - r.results[2].score;
  if (n == 2) gap = r.results[0].score - r.results[1].score;
  // top_k of 0 counts as full, which avoids dividing by zero. With no results and only "hnsw" this
  // gives 0.05 + 0.2 = 0.25, as TopKZeroCountsAsFilled expects.
  const double fill = top_k == 0 ? 1.0 : std::min(double(n) / double(top_k), 1.0);
  const double sources = double(r.retrieval_summary.sources_used.size());
  return std::clamp((0.35 * r.retrieval_summary.top_similarity + 0.25 * gap) +
                        sources * 0.25 * 0.2 + fill * 0.2,
                    0.0, 1.0);
}

// ---- Step helpers on a hand-made cache ----

ScoringRow cache_row(const std::string& status, const std::string& domain,
                     const std::string& type = "episodic", const std::string& ns = "default") {
  // Sets only status, domain, type, namespace and source, the fields the count and domain helpers
  // filter on.
  ScoringRow row;
  row.consolidation_status = status;
  row.domain = domain;
  row.memory_type = type;
  row.namespace_ = ns;
  row.source = "user";
  return row;
}

// With default options, only the active rows a, b and d count. include_consolidated adds c.
// Filtering on domain work leaves a and d, even though a falls outside the window. Adding semantic
// leaves d, and namespace default then drops d too. Every row's source is "user", so "agent"
// counts nothing.
TEST(RecallResponseSteps, CandidateCountFollowsStatusAndEqualityFilters) {
  ScoringCache cache;
  cache.insert_or_assign("a", cache_row("active", "work"));
  cache.insert_or_assign("b", cache_row("active", "home"));
  cache.insert_or_assign("c", cache_row("consolidated", "work"));
  cache.insert_or_assign("d", cache_row("active", "work", "semantic", "other"));
  cache.insert_or_assign("e", cache_row("archived?", "work"));  // an unknown status is never counted
  cache.update("a", [](ScoringRow& r) { r.created_at = 1.0; });                  // no window is ever applied

  RecallOptions all;
  EXPECT_EQ(recall::response_candidate_count(cache, all), 3u);
  all.include_consolidated = true;
  EXPECT_EQ(recall::response_candidate_count(cache, all), 4u);

  RecallOptions work;
  work.domain = "work";
  work.time_window = std::make_pair(100.0, 200.0);
  EXPECT_EQ(recall::response_candidate_count(cache, work), 2u);
  work.memory_type = "semantic";
  EXPECT_EQ(recall::response_candidate_count(cache, work), 1u);
  work.namespace_ = "default";
  EXPECT_EQ(recall::response_candidate_count(cache, work), 0u);

  RecallOptions by_source;
  by_source.source = "agent";
  EXPECT_EQ(recall::response_candidate_count(cache, by_source), 0u);
}

// Of the first four rows, only "home" is offered: "work" is a result domain and "general" is
// always skipped. With seven new domains and a limit of 5, the test checks only that five distinct
// dN names come back, not which ones.
TEST(RecallResponseSteps, OtherDomainsSkipResultDomainsAndGeneral) {
  ScoringCache cache;
  cache.insert_or_assign("a", cache_row("active", "work"));
  cache.insert_or_assign("b", cache_row("active", "general"));
  cache.insert_or_assign("c", cache_row("tombstoned-but-cached", "home"));  // any status counts
  cache.insert_or_assign("d", cache_row("active", "home", "episodic", "elsewhere"));
  EXPECT_EQ(recall::other_domains(cache, {"work"}, 5), std::vector<std::string>{"home"});

  cache.erase("c");
  cache.erase("d");
  EXPECT_TRUE(recall::other_domains(cache, {"work"}, 5).empty());

  for (const char* d : {"d1", "d2", "d3", "d4", "d5", "d6", "d7"}) cache.insert_or_assign(d, cache_row("active", d));
  const std::vector<std::string> five = recall::other_domains(cache, {"work"}, 5);
  ASSERT_EQ(five.size(), 5u);
  const std::set<std::string> distinct(five.begin(), five.end());
  EXPECT_EQ(distinct.size(), 5u);
  for (const std::string& d : five) EXPECT_TRUE(d.size() == 2 && d[0] == 'd') << d;
}

// The rids are removed wherever they sit in the list, an unknown rid is ignored, and an empty list
// changes nothing.
TEST(RecallResponseSteps, DropOriginalResultsKeepsTheOrderOfTheRest) {
  std::vector<RecallResult> results(4);
  const char* rids[] = {"r1", "r2", "r3", "r4"};
  for (size_t i = 0; i < 4; ++i) results[i].rid = rids[i];
  recall::drop_original_results(results, {"r3", "r1", "unknown"});
  EXPECT_EQ(rids_of(results), (std::vector<std::string>{"r2", "r4"}));
  recall::drop_original_results(results, {});
  EXPECT_EQ(results.size(), 2u);
}

// The builders take the record by rvalue and return it, hence std::move. A second call to the same
// builder replaces the first value. expand_entities both turns expansion on and sets query_text.
TEST(RecallResponseSteps, QueryRecordStartsEmptyAndBuildersReplace) {
  RecallQuery q({1.0f, 2.0f}, 7);
  EXPECT_EQ(q.query_embedding, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(q.top_k, 7u);
  EXPECT_FALSE(q.time_window || q.memory_type() || q.query_text() || q.namespace_() ||
               q.domain() || q.source());
  EXPECT_FALSE(q.include_consolidated || q.expand_entities() || q.skip_reinforce);

  q = std::move(q).memory_type("episodic").memory_type("semantic").domain("work").source("user");
  q = std::move(q).namespace_("ns").expand_entities("Alice");
  EXPECT_EQ(q.memory_type(), "semantic");
  EXPECT_EQ(q.domain(), "work");
  EXPECT_EQ(q.source(), "user");
  EXPECT_EQ(q.namespace_(), "ns");
  EXPECT_TRUE(q.expand_entities());
  EXPECT_EQ(q.query_text(), "Alice");
}

// ---- The engine operations ----

class RecallResponseDb : public ::testing::Test {
 protected:
  // Each test gets its own database file in a temporary directory, so the corpus holds only what
  // that test adds.
  void SetUp() override { db_ = must(QuorbinDB::open_new(dir_.file("response.db"), kDim)); }
  QuorbinDB& db() { return *db_; }

  RecallResponse respond(std::span<const float> query, const RecallOptions& o) {
    return must(db().recall_with_response(query, o));
  }

  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
};

// Query cosines are 0.9 to "one", 0.9·0.8 = 0.72 to "two" and 0.45 to "three", so top_k 2 returns
// one and two. Scores are compared within a tolerance because the second call runs slightly later.
TEST_F(RecallResponseDb, ResultsAreRecallsOwnRankingAndReinforcedAsRecallDoes) {
  add(db(), {.text = "one", .vec = kE0});
  add(db(), {.text = "two", .vec = with_cosine(0.8, 2)});
  add(db(), {.text = "three", .vec = with_cosine(0.5, 3)});
  const std::vector<float> query = with_cosine(0.9, 4);
  const auto plain = must(db().recall(query, opts(2)));
  const RecallResponse response = respond(query, opts(2));
  ASSERT_EQ(rids_of(response.results), rids_of(plain));
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_NEAR(response.results[i].score, plain[i].score, 1e-6);  // a moment later
    EXPECT_EQ(response.results[i].text, plain[i].text);
  }
  EXPECT_EQ(query_int(db(), "SELECT SUM(access_count) FROM memories"), 0);

  // Reinforcing, the same call reinforces what it returns.
  RecallOptions reinforcing;
  reinforcing.top_k = 2;
  // top_k is 2 and skip_reinforce keeps its default of false, so each of the two returned rows
  // gains one access. That makes the sum 2.
  const RecallResponse reinforced = must(db().recall_with_response(query, reinforcing));
  EXPECT_EQ(rids_of(reinforced.results), rids_of(plain));
  EXPECT_EQ(query_int(db(), "SELECT SUM(access_count) FROM memories"), 2);
}

TEST_F(RecallResponseDb, ConfidenceRisesWithTheTopSimilarity) {
  add(db(), {.vec = kE0});
  double previous = -1.0;
  // The single stored memory lies along e0, so the top similarity equals each query's cosine. The
  // loop checks that confidence grows strictly with it.
  for (double cos : {0.2, 0.5, 0.9, 1.0}) {
    const RecallResponse r = respond(with_cosine(cos), opts(1));
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_NEAR(r.retrieval_summary.top_similarity, cos, 1e-5);
    // One result filling its one slot, "hnsw" alone: 0.35 top + 0.05 + 0.2.
    EXPECT_NEAR(r.confidence, 0.35 * r.retrieval_summary.top_similarity + 0.25, 1e-12);
    EXPECT_GT(r.confidence, previous) << cos;
    previous = r.confidence;
  }
}

// The runners-up sit at 0.3 and 0.2 in "wide" and at 0.97 and 0.96 in "tight". That makes the gap
// about 0.7 in wide and only a few hundredths in tight.
TEST_F(RecallResponseDb, ConfidenceRisesWithTheGapToTheNextResults) {
  // The same top similarity in both namespaces; only the runners-up differ.
  add(db(), {.vec = kE0, .ns = "wide"});
  add(db(), {.vec = with_cosine(0.3, 2), .ns = "wide"});
  add(db(), {.vec = with_cosine(0.2, 3), .ns = "wide"});
  add(db(), {.vec = kE0, .ns = "tight"});
  add(db(), {.vec = with_cosine(0.97, 2), .ns = "tight"});
  add(db(), {.vec = with_cosine(0.96, 3), .ns = "tight"});

  RecallOptions wide = opts(3);
  wide.namespace_ = "wide";
  RecallOptions tight = opts(3);
  tight.namespace_ = "tight";
  const RecallResponse w = respond(kE0, wide);
  const RecallResponse t = respond(kE0, tight);
  ASSERT_EQ(w.results.size(), 3u);
  ASSERT_EQ(t.results.size(), 3u);
  EXPECT_NEAR(w.retrieval_summary.top_similarity, t.retrieval_summary.top_similarity, 1e-6);

  EXPECT_GT(w.confidence, t.confidence);
  EXPECT_NEAR(w.confidence, expected_confidence(w, 3), 1e-12);
  EXPECT_NEAR(t.confidence, expected_confidence(t, 3), 1e-12);
  EXPECT_TRUE(has_reason(w, "Clear winner: top result stands out from the rest"));
  EXPECT_TRUE(has_reason(
      t, "Ambiguous: multiple results scored similarly — consider refining query"));
  // With three results, the spread is the first score minus the third, the same span the gap uses.
  EXPECT_DOUBLE_EQ(w.retrieval_summary.score_spread, w.results[0].score - w.results[2].score);
  // Confident enough for no hints at all.
  EXPECT_GE(w.confidence, 0.6);
  EXPECT_TRUE(w.hints.empty());
}

// With a single result there is no gap, so the spread is 0 and no winner or ambiguity reason is
// given.
TEST_F(RecallResponseDb, SingleResultHasNoGapReasonAndNoSpread) {
  add(db(), {.vec = kE0});
  const RecallResponse r = respond(kE0, opts(1));
  EXPECT_EQ(r.retrieval_summary.score_spread, 0.0);
  for (const std::string& reason : r.certainty_reasons) {
    EXPECT_EQ(reason.find("winner"), std::string::npos);
    EXPECT_EQ(reason.find("Ambiguous"), std::string::npos);
  }
}

// A query cosine paired with the first certainty reason that query should produce.
struct MatchCase {
  double cos;
  std::string reason;
};

class RecallResponseMatchText : public RecallResponseDb,
                                public ::testing::WithParamInterface<MatchCase> {};

TEST_P(RecallResponseMatchText, NamesTheStrengthWithARoundedPercentage) {
  add(db(), {.vec = kE0});
  const RecallResponse r = respond(with_cosine(GetParam().cos), opts(1));
  ASSERT_FALSE(r.certainty_reasons.empty());
  EXPECT_EQ(r.certainty_reasons[0], GetParam().reason);
}

// The percentages are similarities rounded to whole numbers. A similarity of 0 reads as no match,
// even though one result comes back.
INSTANTIATE_TEST_SUITE_P(
    RecallResponse, RecallResponseMatchText,
    ::testing::Values(MatchCase{0.72, "Strong semantic match (top similarity: 72%)"},
                      MatchCase{0.45, "Moderate semantic match (top similarity: 45%)"},
                      MatchCase{0.1,
                                "Weak semantic match (top similarity: 10%) — query may be outside "
                                "stored knowledge"},
                      MatchCase{0.0, "No matching memories found"}));

// Rows are created at the current time, so the window from 0 to 1 excludes them all. The candidate
// count ignores windows and still reports 3. Confidence is two sources times 0.05, plus 0 fill and
// 0 gap, which is 0.1. The query text "x" is what brings in fts5 and the specificity hint.
TEST_F(RecallResponseDb, NoResultsGiveTheEmptyReasonsAndLowConfidence) {
  for (int i = 0; i < 3; ++i) add(db(), {.vec = with_cosine(0.9, 1 + i)});
  // A window nobody is in: recall finds nothing, while every row is a candidate.
  RecallOptions o = opts(10);
  o.time_window = std::make_pair(0.0, 1.0);
  o.query_text = "x";
  const RecallResponse r = respond(kE0, o);
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.retrieval_summary.sources_used, (std::vector<std::string>{"hnsw", "fts5"}));
  EXPECT_EQ(r.retrieval_summary.top_similarity, 0.0);
  EXPECT_EQ(r.retrieval_summary.score_spread, 0.0);
  EXPECT_EQ(r.retrieval_summary.candidate_count, 3u);
  EXPECT_EQ(r.certainty_reasons,
            (std::vector<std::string>{"No matching memories found", "No results from 3 candidates"}));
  EXPECT_NEAR(r.confidence, 0.1, 1e-12);
  EXPECT_EQ(hint_types(r), (std::vector<std::string>{"specificity", "keyword"}));
  EXPECT_EQ(r.hints[0].suggestion, "Try adding more context — who, when, or where?");
  EXPECT_EQ(r.hints[1].suggestion,
            "The query may use different words than the stored memories. Try rephrasing with "
            "synonyms or related terms.");
  for (const RefinementHint& h : r.hints) EXPECT_TRUE(h.related_entities.empty());
}

// No results, but top_k 0 counts as filled: 0.05 for hnsw plus 0.2 gives 0.25. Only the keyword
// hint appears, because no query text was given.
TEST_F(RecallResponseDb, TopKZeroCountsAsFilled) {
  add(db(), {.vec = kE0});
  const RecallResponse r = respond(kE0, opts(0));
  EXPECT_TRUE(r.results.empty());
  EXPECT_NEAR(r.confidence, 0.25, 1e-12);
  EXPECT_EQ(r.certainty_reasons,
            (std::vector<std::string>{"No matching memories found", "No results from 1 candidates"}));
  EXPECT_EQ(hint_types(r), std::vector<std::string>{"keyword"});  // no text, no text hints
}

// Cosines run 0.9, 0.8, 0.7 and so on, one per axis. Four results out of ten slots is below half
// and counts as sparse; five is not. The candidate count covers only the namespace asked for.
TEST_F(RecallResponseDb, SparseReasonBelowHalfTheSlots) {
  for (int i = 0; i < 4; ++i) add(db(), {.vec = with_cosine(0.9 - 0.1 * i, 1 + i), .ns = "four"});
  for (int i = 0; i < 5; ++i) add(db(), {.vec = with_cosine(0.9 - 0.1 * i, 1 + i), .ns = "five"});
  RecallOptions four = opts(10);
  four.namespace_ = "four";
  RecallOptions five = opts(10);
  five.namespace_ = "five";
  const RecallResponse r4 = respond(kE0, four);
  const RecallResponse r5 = respond(kE0, five);
  ASSERT_EQ(r4.results.size(), 4u);
  ASSERT_EQ(r5.results.size(), 5u);
  EXPECT_TRUE(has_reason(r4, "Sparse results: only 4/10 slots filled"));
  for (const std::string& reason : r5.certainty_reasons) {
    EXPECT_EQ(reason.find("Sparse"), std::string::npos);
  }
  EXPECT_EQ(r4.retrieval_summary.candidate_count, 4u);
}

TEST_F(RecallResponseDb, SourcesFollowTheConditionsOfRecall) {
  add(db(), {.vec = kE0});
  RecallOptions o = opts(1);
  EXPECT_EQ(respond(kE0, o).retrieval_summary.sources_used, std::vector<std::string>{"hnsw"});

  // The query text adds fts5, expansion adds graph, and the cue word adds valence, in that order
  // after hnsw.
  o.query_text = "happy days";  // a positive cue word
  o.expand_entities = true;
  const RecallResponse r = respond(kE0, o);
  EXPECT_EQ(r.retrieval_summary.sources_used,
            (std::vector<std::string>{"hnsw", "fts5", "graph", "valence"}));
  EXPECT_TRUE(has_reason(r, "Graph expansion contributed entity-linked memories"));
}

TEST_F(RecallResponseDb, EncryptedDatabaseListsNoFullTextSource) {
  Key32 key;
  key.fill(7);
  // A fixed test key. The encrypted database still returns the stored text, but with query_text
  // set it lists only hnsw as a source.
  auto enc = must(QuorbinDB::new_encrypted(dir_.file("enc.db"), kDim, key));
  add(*enc, {.text = "secret", .vec = kE0});
  RecallOptions o = opts(1);
  o.query_text = "secret";
  const RecallResponse r = must(enc->recall_with_response(kE0, o));
  EXPECT_EQ(r.retrieval_summary.sources_used, std::vector<std::string>{"hnsw"});
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].text, "secret");
}

TEST_F(RecallResponseDb, OldAndUncertainResultsAreNoted) {
  // a is old (40 days) and below the 0.5 certainty cut. b is old (31 days) but certain. The third
  // memory is fresh.
  const std::string a = add(db(), {.vec = kE0, .certainty = 0.3});
  const std::string b = add(db(), {.vec = with_cosine(0.9, 2)});
  add(db(), {.vec = with_cosine(0.8, 3)});
  const double now = time::now_secs();
  edit_row(db(), a, [&](ScoringRow& row) { row.created_at = now - 40 * kDay; });
  edit_row(db(), b, [&](ScoringRow& row) { row.created_at = now - 31 * kDay; });
  RecallOptions o = opts(3);
  const RecallResponse r = respond(kE0, o);
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_TRUE(has_reason(r, "Note: 2/3 results are older than 30 days — information may be outdated"));
  EXPECT_TRUE(has_reason(r, "1/3 results have low memory certainty (<50%) — treat with caution"));

  // One old result of three is not a majority.
  edit_row(db(), b, [&](ScoringRow& row) { row.created_at = now; });
  const RecallResponse fresh = respond(kE0, o);
  for (const std::string& reason : fresh.certainty_reasons) {
    EXPECT_EQ(reason.find("older than 30 days"), std::string::npos);
  }
}

// Both rows are otherwise alike, and only b's age changes. A gap of exactly 30 days gives no hint;
// 31 days gives one. The confidence assert makes sure the response is low enough for hints to be
// considered at all.
TEST_F(RecallResponseDb, TimeRangeHintNeedsMoreThanThirtyDays) {
  const std::string a = add(db(), {.vec = kE0});
  const std::string b = add(db(), {.vec = with_cosine(0.9, 2)});
  const double base = time::now_secs();
  edit_row(db(), a, [&](ScoringRow& row) { row.created_at = base; });
  for (auto [days, expect_hint] : {std::pair{30.0, false}, std::pair{31.0, true}}) {
    edit_row(db(), b, [&](ScoringRow& row) { row.created_at = base - days * kDay; });
    const RecallResponse r = respond(kE0, opts(10));
    ASSERT_EQ(r.results.size(), 2u);
    ASSERT_LT(r.confidence, 0.6);
    const RefinementHint* hint = find_hint(r, "time_range");
    EXPECT_EQ(hint != nullptr, expect_hint) << days;
    if (hint) {
      EXPECT_EQ(hint->suggestion, "Results span a wide time range. Try specifying a time period.");
    }
  }
}

// The domain filter keeps the three work rows. The hint names home but not general, which the
// domain list skips.
TEST_F(RecallResponseDb, DomainHintOffersOtherDomainsForOneDomainResults) {
  add(db(), {.vec = kE0, .domain = "work"});
  add(db(), {.vec = with_cosine(0.9, 2), .domain = "work"});
  add(db(), {.vec = with_cosine(0.8, 3), .domain = "work"});
  add(db(), {.vec = with_cosine(0.7, 4), .domain = "general"});
  add(db(), {.vec = with_cosine(0.6, 5), .domain = "home"});
  RecallOptions work = opts(10);
  work.domain = "work";
  const RecallResponse r = respond(kE0, work);
  ASSERT_EQ(r.results.size(), 3u);
  ASSERT_LT(r.confidence, 0.6);
  const RefinementHint* hint = find_hint(r, "domain");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->suggestion,
            "Results only from 'work' domain. Other domains available: home. Consider "
            "cross-domain search if relevant.");

  // Mixed domains (the unfiltered five) give none; neither do two results.
  EXPECT_EQ(find_hint(respond(kE0, opts(10)), "domain"), nullptr);
  // Two results from a single domain are not enough to get the hint.
  RecallOptions two = work;
  two.top_k = 2;
  EXPECT_EQ(find_hint(respond(kE0, two), "domain"), nullptr);
}

// The episodic filter keeps the procedural memory out of the results. A query starting with "how"
// then reports that one procedural memory exists.
TEST_F(RecallResponseDb, ProceduralHintForHowQuestionsThatMissedThem) {
  add(db(), {.text = "deployed on friday", .vec = kE0});
  add(db(), {.text = "deploy with the script", .vec = with_cosine(0.5, 2),
             .memory_type = "procedural"});
  RecallOptions o = opts(10);
  o.query_text = "how do I deploy";
  o.memory_type = "episodic";
  const RecallResponse r = respond(kE0, o);
  ASSERT_LT(r.confidence, 0.6);
  const RefinementHint* hint = find_hint(r, "memory_type");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->suggestion,
            "1 procedural memories exist but weren't retrieved. Try filtering by "
            "memory_type='procedural'.");
  EXPECT_EQ(find_hint(r, "specificity"), nullptr);  // four words

  // Retrieved procedural memories, or a question that is no "how", give none.
  o.memory_type.reset();
  EXPECT_EQ(find_hint(respond(kE0, o), "memory_type"), nullptr);
  o.memory_type = "episodic";
  o.query_text = "what did we deploy";
  EXPECT_EQ(find_hint(respond(kE0, o), "memory_type"), nullptr);
}

TEST_F(RecallResponseDb, EntityHintNamesEntitiesWhoseMemoriesWereNotReturned) {
  // Alice is linked to her memory and related to Bob. Bob's only memory is in another namespace,
  // so Bob is an entity that appears in no result.
  const std::string alice = add(db(), {.text = "Alice likes tea", .vec = kE0});
  add(db(), {.text = "Bob plays chess", .vec = with_cosine(0.1, 2), .ns = "elsewhere"});
  must(db().relate("Alice", "Bob", "knows", 1.0));
  must(db().link_memory_entity(alice, "Alice"));

  RecallOptions o = opts(10);
  o.query_text = "Alice and Bob";
  o.namespace_ = "default";  // Bob's memory stays out of the results
  const RecallResponse r = respond(kE0, o);
  ASSERT_EQ(rids_of(r.results), std::vector<std::string>{alice});
  ASSERT_LT(r.confidence, 0.6);
  const RefinementHint* hint = find_hint(r, "entity");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->related_entities, std::vector<std::string>{"Bob"});
  EXPECT_EQ(hint->suggestion, "Related entities found but not in results: Bob. Try mentioning them.");
  // Every other hint leaves related_entities empty.
  for (const RefinementHint& h : r.hints) {
    if (h.hint_type != "entity") {
      EXPECT_TRUE(h.related_entities.empty()) << h.hint_type;
    }
  }
}

// Seven names linked in a chain, all named in the query. The test checks that the hint keeps five
// names and lists them joined by ", ", but not which five.
TEST_F(RecallResponseDb, EntityHintKeepsTheFirstFive) {
  add(db(), {.vec = kE0});
  const char* names[] = {"Ann", "Ben", "Cal", "Dee", "Eve", "Fay", "Gus"};
  for (size_t i = 0; i + 1 < std::size(names); ++i) {
    must(db().relate(names[i], names[i + 1], "knows", 1.0));
  }
  RecallOptions o = opts(10);
  o.query_text = "Ann Ben Cal Dee Eve Fay Gus";
  const RecallResponse r = respond(kE0, o);
  const RefinementHint* hint = find_hint(r, "entity");
  ASSERT_NE(hint, nullptr);
  ASSERT_EQ(hint->related_entities.size(), 5u);
  std::string joined;
  for (const std::string& n : hint->related_entities) joined += (joined.empty() ? "" : ", ") + n;
  EXPECT_EQ(hint->suggestion,
            "Related entities found but not in results: " + joined + ". Try mentioning them.");
}

// A 4-value query against an 8-dimension database fails. The error comes back with kind
// InvalidInput and names both sizes.
TEST_F(RecallResponseDb, RecallErrorsReturnUnchanged) {
  add(db(), {.vec = kE0});
  const std::vector<float> short_query(4, 0.5f);
  auto r = db().recall_with_response(short_query, opts(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_NE(r.error().display().find("query dimension mismatch: expected 8, got 4"),
            std::string::npos);
}

// ---- Refinement ----

class RecallResponseRefine : public RecallResponseDb {
 protected:
  // 0.4² + 0.6² = 0.52, so dividing by sqrt(0.52) makes the blend a unit vector. The three
  // memories lie along the blend, along axis 1 and along axis 0.
  void SetUp() override {
    RecallResponseDb::SetUp();
    std::vector<float> blend(kDim, 0.0f);
    blend[0] = 0.4f / std::sqrt(0.52f);
    blend[1] = 0.6f / std::sqrt(0.52f);
    blended_ = add(db(), {.text = "blended", .vec = blend});
    along_refinement_ = add(db(), {.text = "refinement", .vec = unit(1)});
    along_original_ = add(db(), {.text = "original", .vec = unit(0)});
  }
  std::string blended_, along_refinement_, along_original_;
};

TEST_F(RecallResponseRefine, SearchesWithTheNormalisedBlendAndNeverReinforces) {
  // The arguments are the original vector, the refinement vector, the earlier rids, top_k and
  // three optional filters; the middle one is the domain. The results show the blend weights 0.4
  // on the original and 0.6 on the refinement. The access sum stays 0, so refinement does not
  // reinforce.
  const RecallResponse r =
      must(testing::recall_refine(db(), unit(0), unit(1), {}, 10, std::nullopt, std::nullopt, std::nullopt));
  // (0.4, 0.6) normalised is about (0.5547, 0.8321): it meets the blended
  // memory head on, then the refinement's axis, then the original's.
  EXPECT_EQ(rids_of(r.results),
            (std::vector<std::string>{blended_, along_refinement_, along_original_}));
  EXPECT_NEAR(r.results[0].scores.similarity, 1.0, 1e-5);
  EXPECT_NEAR(r.results[1].scores.similarity, 0.8321, 1e-4);
  EXPECT_NEAR(r.results[2].scores.similarity, 0.5547, 1e-4);
  EXPECT_EQ(query_int(db(), "SELECT SUM(access_count) FROM memories"), 0);
  EXPECT_EQ(r.retrieval_summary.sources_used, std::vector<std::string>{"hnsw"});
}

TEST_F(RecallResponseRefine, DropsTheEarlierResultsAndDescribesWhatItReturns) {
  // The blended hit is dropped and the unknown rid is ignored. Everything in the response is then
  // computed from the two rows that remain.
  const std::vector<std::string> earlier = {blended_, "not-a-rid"};
  const RecallResponse r = must(
      testing::recall_refine(db(), unit(0), unit(1), earlier, 10, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(rids_of(r.results), (std::vector<std::string>{along_refinement_, along_original_}));
  // The summary and confidence speak of the returned list, not of the dropped hit.
  EXPECT_EQ(r.retrieval_summary.top_similarity, r.results[0].scores.similarity);
  EXPECT_NEAR(r.retrieval_summary.top_similarity, 0.8321, 1e-4);
  EXPECT_DOUBLE_EQ(r.retrieval_summary.score_spread, r.results[0].score - r.results[1].score);
  EXPECT_NEAR(r.confidence, expected_confidence(r, 10), 1e-12);
  EXPECT_EQ(r.certainty_reasons[0], "Strong semantic match (top similarity: 83%)");
}

TEST_F(RecallResponseRefine, AppliesTheFilters) {
  const std::string work = add(db(), {.text = "work", .vec = unit(1), .domain = "work"});
  // Only the added work memory passes the domain filter. It lies along axis 1, at similarity
  // 0.8321 to the blend.
  const RecallResponse r =
      must(testing::recall_refine(db(), unit(0), unit(1), {}, 10, std::nullopt, "work", std::nullopt));
  EXPECT_EQ(rids_of(r.results), std::vector<std::string>{work});
}

TEST_F(RecallResponseRefine, ExtraValuesOfTheLongerVectorAreIgnored) {
  // The blend uses only as many values as the original has, so the two extra values have no
  // effect. The blend then still meets the blended memory head on.
  std::vector<float> longer = unit(1);
  longer.push_back(100.0f);
  longer.push_back(-100.0f);
  const RecallResponse r =
      must(testing::recall_refine(db(), unit(0), longer, {}, 10, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(r.results.front().rid, blended_);
  EXPECT_NEAR(r.results.front().scores.similarity, 1.0, 1e-5);
}

TEST_F(RecallResponseRefine, ShorterBlendIsRefusedByTheVectorSearch) {
  // A refinement shorter than the original makes the blend short too, and the vector search
  // rejects it with its length, which is 0 for the empty vector.
  for (const std::vector<float>& refinement : {std::vector<float>(4, 1.0f), std::vector<float>{}}) {
    auto r = testing::recall_refine(db(), unit(0), refinement, {}, 10, std::nullopt, std::nullopt,
                                std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find("query dimension mismatch: expected 8, got " +
                                       std::to_string(refinement.size())),
              std::string::npos)
        << r.error().display();
  }
}

TEST_F(RecallResponseRefine, ZeroBlendIsLeftUnscaled) {
  // Nothing to divide by: the zero blend goes to the search as it is, which
  // finds every memory at similarity 0.
  const std::vector<float> zero(kDim, 0.0f);
  const RecallResponse z =
      must(testing::recall_refine(db(), zero, zero, {}, 10, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(z.results.size(), 3u);
  for (const RecallResult& res : z.results) EXPECT_EQ(res.scores.similarity, 0.0);
  EXPECT_EQ(z.certainty_reasons[0], "No matching memories found");
}

// ---- The query record ----

TEST_F(RecallResponseDb, QueryRunsRecallWithTheRecordsFields) {
  // Only "apple orchard" is in namespace work, domain farm and type episodic. Cider is in home,
  // pie is in kitchen and tree is semantic.
  add(db(), {.text = "apple orchard", .vec = kE0, .ns = "work", .domain = "farm"});
  add(db(), {.text = "apple pie", .vec = with_cosine(0.9, 2), .ns = "work", .domain = "kitchen"});
  add(db(), {.text = "apple cider", .vec = with_cosine(0.8, 3), .ns = "home", .domain = "farm"});
  add(db(), {.text = "apple tree", .vec = with_cosine(0.7, 4), .ns = "work", .domain = "farm",
             .memory_type = "semantic"});

  RecallQuery q = RecallQuery(kE0, 10).namespace_("work").domain("farm").memory_type("episodic");
  q.skip_reinforce = true;
  const auto results = must(db().query(std::move(q)));
  RecallOptions o = opts(10);
  o.namespace_ = "work";
  o.domain = "farm";
  o.memory_type = "episodic";
  const auto direct = must(db().recall(kE0, o));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(rids_of(results), rids_of(direct));
  EXPECT_EQ(results[0].text, "apple orchard");

  // Every memory's source is "user", so a record filtered on "agent" returns nothing.
  RecallQuery by_source = RecallQuery(kE0, 10).source("agent");
  by_source.skip_reinforce = true;
  EXPECT_TRUE(must(db().query(std::move(by_source))).empty());

  RecallQuery windowed(kE0, 10);
  windowed.time_window = std::make_pair(0.0, 1.0);
  windowed.skip_reinforce = true;
  EXPECT_TRUE(must(db().query(std::move(windowed))).empty());

  // Reinforcement unless the record turns it off.
  EXPECT_EQ(query_int(db(), "SELECT SUM(access_count) FROM memories"), 0);
  // A record built without skip_reinforce reinforces both results it returns, which raises the sum
  // from 0 to 2.
  EXPECT_EQ(must(db().query(RecallQuery(kE0, 2))).size(), 2u);
  EXPECT_EQ(query_int(db(), "SELECT SUM(access_count) FROM memories"), 2);
}

TEST_F(RecallResponseDb, QueryTextReachesRecallOnlyWithEntityExpansion) {
  add(db(), {.text = "apple orchard", .vec = kE0});
  add(db(), {.text = "zebra crossing", .vec = unit(3)});
  // Counts the keyword_match reasons across all results; each match adds a bool, as 1.
  auto keyword_hits = [](const std::vector<RecallResult>& results) {
    size_t n = 0;
    for (const RecallResult& r : results) {
      for (const std::string& why : r.why_retrieved) n += why == "keyword_match";
    }
    return n;
  };
  // expand_entities sets the query text "zebra", which finds the zebra memory by keyword. A record
  // without it runs no keyword match.
  RecallQuery with_text = RecallQuery(kE0, 10).expand_entities("zebra");
  with_text.skip_reinforce = true;
  EXPECT_EQ(keyword_hits(must(db().query(std::move(with_text)))), 1u);
  RecallQuery without(kE0, 10);
  without.skip_reinforce = true;
  EXPECT_EQ(keyword_hits(must(db().query(std::move(without)))), 0u);
}

}  // namespace
}  // namespace quorbindb
