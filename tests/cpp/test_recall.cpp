// Recall: the composite score as recall fills it, the orderings, filters,
// sweeps and final-selection steps, and the whole pipeline on small corpora
// (ranking, filters, diversity, hydration, reinforcement).
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/base/embedding_codec.h"
#include "core/engine/quorbindb.h"
#include "core/engine/recall.h"
#include "core/engine/recall_pipeline.h"
#include "core/time.h"
#include "core/vector/vector_math.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// Tests recall at two levels: the pieces declared in recall.h and recall_pipeline.h, called
// directly on hand-built ScoringRow and Candidate values, and the full recall call on small
// databases. The unit tables pin the stable descending sort with NaN last, the composite score and
// explanations that Pipeline::score_row fills, the filters and status rule, the importance and
// valence sweeps over the scoring cache, keyword reservation, top_positions, embedding decoding
// and MMR selection. Several of these are checked against reference implementations written here.
// The pipeline tests record memories whose vectors have chosen cosines to the query e0, sometimes
// editing the scoring cache through edit_row. They then check ranking, filters, diversity,
// hydration, encryption and the reinforcement writes that skip_reinforce suppresses.
constexpr size_t kDim = 8;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A unit vector at angle `theta` from axis 0 in the plane of axes 0 and
// `axis`: its cosine to e0 is cos(theta).
std::vector<float> at_angle(double theta, size_t axis = 1) {
  // axis must be nonzero and below kDim; axis 0 would overwrite the cosine component with the
  // sine.
  std::vector<float> v(kDim, 0.0f);
  v[0] = static_cast<float>(std::cos(theta));
  v[axis] = static_cast<float>(std::sin(theta));
  return v;
}
// A unit vector whose cosine to e0 is `cos`.
std::vector<float> with_cosine(double cos, size_t axis = 1) { return at_angle(std::acos(cos), axis); }
// The query is e0 itself, so a memory's cosine to it is exactly the value passed to with_cosine.
// The value must lie in [−1, 1], because acos of anything else gives NaN components.
const std::vector<float> kQuery = with_cosine(1.0);

// Tests build these with aggregate initialisation in field order, overriding only the leading
// fields they need and keeping the defaults after them.
struct Mem {
  std::string text;
  std::vector<float> vec;
  double importance = 0.5;
  std::string memory_type = "episodic";
  std::string ns = "default";
  std::string domain = "general";
  std::string source = "user";
  double valence = 0.0;
  json::Value metadata = json::Value::object();
};

// Every memory is recorded with a one-week half-life and certainty 0.8, which the expected
// explanations and scores below depend on.
std::string add(QuorbinDB& db, const Mem& m) {
  return must(testing::record(db, m.text, m.memory_type, m.importance, m.valence, 604800.0, m.metadata,
                        m.vec, m.ns, 0.8, m.domain, m.source, std::nullopt));
}

// Changes a memory's scoring row (and its created_at column, which nothing
// but the cache reads during recall).
template <typename Fn>
void edit_row(QuorbinDB& db, const std::string& rid, Fn fn) {
  // The lock is exclusive because update changes the cache that recall reads under a shared lock.
  std::unique_lock lock(EngineTestAccess::scoring_cache_lock(db));
  EngineTestAccess::scoring_cache_mut(db).update(rid, fn);
}

// skip_reinforce defaults to true, so most recalls write nothing and can be repeated with
// identical results.
RecallOptions opts(size_t top_k, bool skip_reinforce = true) {
  RecallOptions o;
  o.top_k = top_k;
  o.skip_reinforce = skip_reinforce;
  return o;
}

std::vector<std::string> rids_of(const std::vector<RecallResult>& results) {
  std::vector<std::string> out;
  for (const RecallResult& r : results) out.push_back(r.rid);
  return out;
}

// A file that does not exist reads as an empty string, which lets snapshots include a WAL file
// that may be absent.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecallDb : public ::testing::Test {
 protected:
  void SetUp() override { db_ = must(QuorbinDB::open_new(dir_.file("recall.db"), kDim)); }
  QuorbinDB& db() { return *db_; }

  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
};

// ---- The one descending order ----

struct Keyed {
  // id records the input position, so tests can check that equal keys keep their order.
  double key;
  int id;
};

struct SortCase {
  std::vector<double> keys;
  std::vector<int> expected_ids;  // ids are input positions
};

class SortDescByKey : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortDescByKey, StableDescendingWithNaNLast) {
  std::vector<Keyed> items;
  for (size_t i = 0; i < GetParam().keys.size(); ++i) {
    items.push_back(Keyed{GetParam().keys[i], static_cast<int>(i)});
  }
  recall::sort_desc_by_key(items, [](const Keyed& k) { return k.key; });
  std::vector<int> ids;
  for (const Keyed& k : items) ids.push_back(k.id);
  EXPECT_EQ(ids, GetParam().expected_ids);
}

// Negative infinity still comes before NaN: only NaN is placed after every number, and several
// NaNs keep their input order.
INSTANTIATE_TEST_SUITE_P(
    Table, SortDescByKey,
    ::testing::Values(SortCase{{}, {}}, SortCase{{0.3}, {0}},
                      SortCase{{0.5, 0.9, 0.5}, {1, 0, 2}},      // ties keep their order
                      SortCase{{kNaN, 0.2, 0.7}, {2, 1, 0}},     // NaN goes last
                      SortCase{{0.1, kNaN, 0.4, kNaN, 0.4}, {2, 4, 0, 1, 3}},
                      SortCase{{kNaN, kNaN, kNaN}, {0, 1, 2}},
                      SortCase{{-std::numeric_limits<double>::infinity(), kNaN, 0.0},
                               {2, 0, 1}}));

TEST(SortDescByKeyLarge, TotalOrderWithManyNaNs) {
  // Intransitive comparisons would make std::stable_sort undefined; with NaN
  // as its own class the result is sorted and complete.
  std::vector<Keyed> items;
  // Every seventh key is NaN and the rest take values from 0 to 10 in steps of 0.1, so ties are
  // frequent among 2000 items.
  for (int i = 0; i < 2000; ++i) items.push_back(Keyed{i % 7 == 0 ? kNaN : (i * 37 % 101) / 10.0, i});
  recall::sort_desc_by_key(items, [](const Keyed& k) { return k.key; });
  ASSERT_EQ(items.size(), 2000u);
  // first_nan stays at items.size() until a NaN is seen; any number after that point fails.
  size_t first_nan = items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    if (std::isnan(items[i].key)) {
      first_nan = std::min(first_nan, i);
    } else {
      EXPECT_EQ(first_nan, items.size()) << "number after NaN at " << i;
      if (i > 0) {
        EXPECT_GE(items[i - 1].key, items[i].key);
        if (items[i - 1].key == items[i].key) {
          EXPECT_LT(items[i - 1].id, items[i].id);
        }
      }
    }
  }
}

// ---- The composite score as recall fills a candidate ----

struct ScoreCase {
  // A case holds the scoring row, the similarity and query sentiment given to the pipeline, and
  // the expected score, valence multiplier and explanation list.
  const char* name;
  ScoringRow row;
  double sim;
  double sentiment;
  double expected_score;
  double expected_vm;
  std::vector<std::string> expected_why;
};

// A fixed clock makes recency and decay depend only on the offsets that row_of subtracts.
constexpr double kNow = 1'700'000'000.0;

// since_access and age are seconds before kNow. The remaining fields form an active episodic user
// memory in the default namespace and domain, which every empty filter admits.
ScoringRow row_of(double importance, double half_life, double since_access, double age,
                  double valence) {
  ScoringRow r;
  r.importance = importance;
  r.half_life = half_life;
  r.last_access = kNow - since_access;
  r.created_at = kNow - age;
  r.valence = valence;
  r.consolidation_status = "active";
  r.memory_type = "episodic";
  r.namespace_ = "default";
  r.domain = "general";
  r.source = "user";
  r.certainty = 0.8;
  return r;
}

// A logistic curve in similarity, centred at 0.25 with slope 12: gate(0.25) = 0.5. The expected
// importance boost is 1 + 0.8 × importance × gate(sim).
double gate(double sim) { return 1.0 / (1.0 + std::exp(-12.0 * (sim - 0.25))); }

std::vector<ScoreCase> score_cases() {
  // This is gate(1.0), since 12 × (1 − 0.25) = 9.
  const double g9 = 1.0 / (1.0 + std::exp(-9.0));
  // Expected scores are (0.5·sim + 0.2·decay + 0.3·recency) × (1 + 0.8·importance·gate(sim)) ×
  // multiplier. The multiplier is 1 + 0.3·|valence|, times 1.2 when the sentiment has the
  // valence's sign, times 0.8 when the signs differ, and unchanged when the sentiment is 0. With
  // zero valence it is 1.
  return {
      // sim 1, decay 0 (half-life 0), recency 1, importance 0.5: 0.8 (1 + 0.4 gate).
      {"defaults", row_of(0.5, 0.0, 0, 0, 0.0), 1.0, 0.0, 0.8 * (1 + 0.5 * 0.8 * g9), 1.0,
       {"semantically similar (1.00)", "recent"}},
      {"valence_agrees", row_of(0.5, 0.0, 0, 0, 0.5), 1.0, 1.0,
       0.8 * (1 + 0.5 * 0.8 * g9) * ((1 + 0.3 * 0.5) * 1.2), (1 + 0.3 * 0.5) * 1.2,
       {"semantically similar (1.00)", "recent"}},
      {"valence_opposed", row_of(0.5, 0.0, 0, 0, 0.5), 1.0, -1.0,
       0.8 * (1 + 0.5 * 0.8 * g9) * ((1 + 0.3 * 0.5) * 0.8), (1 + 0.3 * 0.5) * 0.8,
       {"semantically similar (1.00)", "recent"}},
      {"negative_agrees", row_of(0.5, 0.0, 0, 0, -0.5), 1.0, -1.0,
       0.8 * (1 + 0.5 * 0.8 * g9) * ((1 + 0.3 * 0.5) * 1.2), (1 + 0.3 * 0.5) * 1.2,
       {"semantically similar (1.00)", "recent"}},
      {"no_sentiment", row_of(0.5, 0.0, 0, 0, 0.5), 1.0, 0.0,
       0.8 * (1 + 0.5 * 0.8 * g9) * 1.15, 1.0 + 0.3 * 0.5, {"semantically similar (1.00)", "recent"}},
      {"zero_valence", row_of(0.5, 0.0, 0, 0, 0.0), 1.0, 1.0, 0.8 * (1 + 0.5 * 0.8 * g9), 1.0,
       {"semantically similar (1.00)", "recent"}},
      // One half-life since access halves importance 0.8; one week old: recency 1/e.
      {"decay_and_week", row_of(0.8, 100.0, 100.0, 604800.0, -0.7), 0.3, 0.0,
       (0.5 * 0.3 + 0.2 * 0.4 + 0.3 * std::exp(-1.0)) * (1 + 0.8 * 0.8 * gate(0.3)) * 1.21,
       1.21, {"important (decay=0.40)", "emotionally weighted (-0.70)"}},
      // A NaN importance counts as 1 in the boost; half-life 0 keeps decay out.
      {"nan_importance", row_of(kNaN, 0.0, 0, 0, 0.0), 0.6, 0.0,
       (0.5 * 0.6 + 0.3) * (1 + 1.0 * 0.8 * gate(0.6)), 1.0,
       {"semantically similar (0.60)", "recent"}},
      // A NaN similarity poisons the score; no explanation test passes for it.
      {"nan_similarity", row_of(0.5, 0.0, 0, 0, 0.0), kNaN, 0.0, kNaN, 1.0, {"recent"}},
      {"nan_valence", row_of(0.5, 0.0, 0, 3e6, kNaN), 0.1, 1.0, kNaN, kNaN, {"matched query"}},
      // Created in the future: recency above 1, not clamped.
      {"future", row_of(0.0, 0.0, 0, -604800.0, 0.0), 0.0, 0.0,
       0.3 * std::exp(1.0) * 1.0, 1.0, {"recent"}},
  };
}

class CompositeScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(CompositeScore, FillsScoreAndParts) {
  // The static local shares one in-memory database across all table cases. Results are built from
  // the given row only, so the text stays empty and the metadata null.
  static std::shared_ptr<QuorbinDB> db = must(QuorbinDB::open_new(":memory:", kDim));
  const ScoreCase& c = GetParam();
  RecallOptions o = opts(10);
  recall::Pipeline p(*db, kQuery, o);
  // Overriding now and sentiment makes the result depend only on the case's row and similarity.
  p.now = kNow;
  p.sentiment = c.sentiment;
  const RecallResult r = p.result_of(p.score_row("rid-1", c.row, c.sim));
  if (std::isnan(c.expected_score)) {
    EXPECT_TRUE(std::isnan(r.score)) << r.score;
  } else {
    EXPECT_DOUBLE_EQ(r.score, c.expected_score);
  }
  if (std::isnan(c.expected_vm)) {
    EXPECT_TRUE(std::isnan(r.valence_multiplier));
  } else {
    EXPECT_DOUBLE_EQ(r.valence_multiplier, c.expected_vm);
  }
  // When no reason applies, as for nan_valence (similarity 0.1, age 3e6 s, and decay 0 because the
  // half-life is 0), the list holds only "matched query".
  EXPECT_EQ(r.why_retrieved, c.expected_why);
  // Inputs and weighted terms.
  EXPECT_EQ(r.scores.graph_proximity, 0.0);
  EXPECT_EQ(r.contributions.graph_proximity, 0.0);
  if (!std::isnan(c.sim)) {
    EXPECT_DOUBLE_EQ(r.scores.similarity, c.sim);
    EXPECT_DOUBLE_EQ(r.contributions.similarity, 0.5 * c.sim);
  }
  EXPECT_DOUBLE_EQ(r.contributions.decay, 0.2 * r.scores.decay);
  EXPECT_DOUBLE_EQ(r.contributions.recency, 0.3 * r.scores.recency);
  if (!std::isnan(c.row.importance)) {
    EXPECT_EQ(r.scores.importance, c.row.importance);
  }
  EXPECT_TRUE(r.metadata.is_null());
  EXPECT_TRUE(r.text.empty());
  EXPECT_EQ(r.certainty, 0.8);
}

INSTANTIATE_TEST_SUITE_P(Table, CompositeScore, ::testing::ValuesIn(score_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompositeScoreExample, DefaultsExampleValue) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  RecallOptions o = opts(10);
  recall::Pipeline p(*db, kQuery, o);
  p.now = kNow;
  // 1.11996 is the defaults case by hand: 0.8 × (1 + 0.4 × g9).
  EXPECT_NEAR(p.score_row("r", row_of(0.5, 0.0, 0, 0, 0.0), 1.0).score, 1.11996, 5e-6);
  // The composite score of a candidate is the published helper's value.
  const ScoringRow row = row_of(0.9, 3600.0, 7200.0, 86400.0, 0.3);
  const RecallResult r = p.result_of(p.score_row("r", row, 0.42));
  // Exact equality: the pipeline must reach the helper's value through the same arithmetic, with
  // no rounding slack.
  EXPECT_EQ(r.score, scoring::adaptive_composite_score(p.weights, 0.42, r.scores.decay,
                                                      r.scores.recency, 0.9, 0.3, 0.0));
  // Two half-lives since access (7200 s at a half-life of 3600 s) leave 0.9 × 0.25.
  EXPECT_DOUBLE_EQ(r.scores.decay, 0.9 * 0.25);
  EXPECT_DOUBLE_EQ(r.contributions.importance, 0.9 * 0.8 * gate(0.42));
}

// ---- Filters ----

struct FilterCase {
  const char* name;
  RecallOptions options;
  bool admitted;
};

std::vector<FilterCase> filter_cases() {
  auto with = [](auto fn) {
    RecallOptions o;
    fn(o);
    return o;
  };
  // The row is created at exactly kNow, so windows that end or start at t test whether the bounds
  // are inclusive.
  const double t = kNow;
  return {
      {"none", RecallOptions{}, true},
      {"type_equal", with([](auto& o) { o.memory_type = "episodic"; }), true},
      {"type_other", with([](auto& o) { o.memory_type = "semantic"; }), false},
      {"type_case", with([](auto& o) { o.memory_type = "Episodic"; }), false},
      {"window_start_bound", with([t](auto& o) { o.time_window = {{t, t + 10}}; }), true},
      {"window_end_bound", with([t](auto& o) { o.time_window = {{t - 10, t}}; }), true},
      {"window_after", with([t](auto& o) { o.time_window = {{t + 1, t + 10}}; }), false},
      {"window_before", with([t](auto& o) { o.time_window = {{t - 10, t - 1}}; }), false},
      {"window_reversed", with([t](auto& o) { o.time_window = {{t + 1, t - 1}}; }), false},
      {"namespace_equal", with([](auto& o) { o.namespace_ = "default"; }), true},
      {"namespace_other", with([](auto& o) { o.namespace_ = "work"; }), false},
      {"domain_other", with([](auto& o) { o.domain = "health"; }), false},
      {"source_other", with([](auto& o) { o.source = "agent"; }), false},
      {"all_match", with([t](auto& o) {
         o.memory_type = "episodic";
         o.namespace_ = "default";
         o.domain = "general";
         o.source = "user";
         o.time_window = {{t, t}};
       }),
       true},
  };
}

class Filters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filters, AdmitRow) {
  const ScoringRow row = row_of(0.5, 1.0, 0, 0, 0.0);  // created at kNow
  EXPECT_EQ(recall::filters_admit(row, GetParam().options), GetParam().admitted);
}

INSTANTIATE_TEST_SUITE_P(Table, Filters, ::testing::ValuesIn(filter_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A NaN creation time fails the comparison with either bound, so even the widest window rejects
// it. Without a window, the row is admitted.
TEST(FiltersNaN, NaNCreationTimeIsOutsideEveryWindow) {
  ScoringRow row = row_of(0.5, 1.0, 0, 0, 0.0);
  row.created_at = kNaN;
  RecallOptions o;
  o.time_window = {{-1e300, 1e300}};
  EXPECT_FALSE(recall::filters_admit(row, o));
  EXPECT_TRUE(recall::filters_admit(row, RecallOptions{}));
}

TEST(StatusAdmits, ConsolidatedOnlyWhenAsked) {
  // Status matching is exact and case-sensitive. Tombstoned rows are refused even when
  // consolidated ones are allowed.
  EXPECT_TRUE(recall::status_admits("active", false));
  EXPECT_FALSE(recall::status_admits("consolidated", false));
  EXPECT_TRUE(recall::status_admits("consolidated", true));
  EXPECT_FALSE(recall::status_admits("tombstoned", true));
  EXPECT_FALSE(recall::status_admits("Active", true));
}

// ---- Scoring-cache sweeps ----

ScoringCache cache_of(std::vector<std::pair<std::string, ScoringRow>> rows) {
  // emplace keeps the first row for a repeated rid; each test here uses distinct rids.
  ScoringCache cache;
  for (auto& [rid, row] : rows) cache.emplace(rid, row);
  return cache;
}

TEST(ImportanceSweep, TakesRowsAtFloorThatPassEveryTest) {
  auto imp = [](double importance) { return row_of(importance, 1.0, 0, 0, 0.0); };
  ScoringRow consolidated = imp(0.95);
  consolidated.consolidation_status = "consolidated";
  ScoringRow other_domain = imp(0.9);
  other_domain.domain = "health";
  // The importance floor of 0.7 is inclusive, so 0.6999 and NaN fall below it. The consolidated
  // row is refused despite include_consolidated, and "known" is skipped because it is already a
  // candidate.
  const ScoringCache cache = cache_of({{"at_floor", imp(0.7)},
                                       {"below", imp(0.6999)},
                                       {"nan", imp(kNaN)},
                                       {"consolidated", consolidated},
                                       {"known", imp(0.9)},
                                       {"other_domain", other_domain}});
  RecallOptions o;
  o.include_consolidated = true;  // never applies to the sweep
  auto swept = [&](const ScoringCache& c) {
    // known is indexed by cache slot, so it is rebuilt for each cache passed in.
    std::vector<uint8_t> known(c.slot_count(), 0);
    if (auto slot = c.slot_of("known")) known[*slot] = 1;
    // No vectors anywhere: every row that passes is kept without a cosine.
    const std::vector<float> query = {1.0f};
    const auto no_vectors = [](std::span<const std::string_view>,
                               const std::function<void(size_t, std::span<const float>)>&) {};
    std::vector<std::string_view> rids;
    for (const recall::SweepHit& h :
         recall::importance_sweep(c, query, 0.7, 0.2, known, o, HotVectorRows{}, no_vectors)) {
      EXPECT_FALSE(h.cosine);
      rids.push_back(c.rid(h.slot));
    }
    std::sort(rids.begin(), rids.end());
    return rids;
  };
  // Without a domain filter the health row passes; setting the domain to general drops it. An
  // empty cache yields nothing.
  EXPECT_EQ(swept(cache), (std::vector<std::string_view>{"at_floor", "other_domain"}));
  o.domain = "general";
  EXPECT_EQ(swept(cache), (std::vector<std::string_view>{"at_floor"}));
  EXPECT_TRUE(swept(ScoringCache{}).empty());
}

struct ValenceCase {
  const char* name;
  double valence;
  double importance;
  double sentiment;
  bool taken;
};

// No rid counts as an existing candidate, so only the sweep's own tests decide.
const recall::KnownRid kNothingKnown = [](std::string_view) { return false; };

class ValenceSweep : public ::testing::TestWithParam<ValenceCase> {};

TEST_P(ValenceSweep, TakesSameSignedStrongImportantRows) {
  const ValenceCase& c = GetParam();
  const ScoringCache cache = cache_of({{"m", row_of(c.importance, 1.0, 0, 0, c.valence)}});
  EXPECT_EQ(recall::valence_sweep_rids(cache, c.sentiment, kNothingKnown, RecallOptions{}).size(),
            c.taken ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValenceSweep,
    ::testing::Values(ValenceCase{"at_bounds", 0.4, 0.5, 1.0, true},
                      ValenceCase{"weak", 0.39, 0.9, 1.0, false},
                      ValenceCase{"opposed", -0.9, 0.9, 1.0, false},
                      ValenceCase{"negative_agrees", -0.6, 0.7, -1.0, true},
                      ValenceCase{"unimportant", 0.9, 0.49, 1.0, false},
                      ValenceCase{"nan_valence", kNaN, 0.9, 1.0, false},
                      ValenceCase{"no_sentiment", 0.9, 0.9, 0.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValenceSweepLimit, KeepsThe30LargestProducts) {
  std::vector<std::pair<std::string, ScoringRow>> rows;
  for (int i = 0; i < 40; ++i) {
    rows.emplace_back("m" + std::to_string(i), row_of(0.5 + i * 0.01, 1.0, 0, 0, 0.9));
  }
  ScoringRow consolidated = row_of(1.0, 1.0, 0, 0, 1.0);
  consolidated.consolidation_status = "consolidated";
  rows.emplace_back("consolidated", consolidated);
  ScoringRow other_ns = row_of(1.0, 1.0, 0, 0, 1.0);
  other_ns.namespace_ = "work";
  rows.emplace_back("other_ns", other_ns);
  RecallOptions o;
  o.namespace_ = "default";
  // m39 counts as known, and the consolidated row and the work-namespace row are filtered out. All
  // 40 m rows have equal valence, so the 30 kept are those with the highest importance, from m38
  // down to m9.
  const auto rids = recall::valence_sweep_rids(
      cache_of(rows), 1.0, [](std::string_view rid) { return rid == "m39"; }, o);
  ASSERT_EQ(rids.size(), 30u);
  // Largest products first: m38 down to m9 (m39 is already a candidate).
  for (size_t i = 0; i < rids.size(); ++i) EXPECT_EQ(rids[i], "m" + std::to_string(38 - i));
}

// ---- Ranking with keyword reservation ----

recall::Candidate candidate(double score, double similarity, bool keyword) {
  // Only the score, similarity and keyword flag are set; every other field keeps its default.
  recall::Candidate c;
  c.score = score;
  c.similarity = similarity;
  if (keyword) c.flags = recall::kKeywordMatch;
  return c;
}

TEST(RankWithReservation, LiftsStrongKeywordHitsBelowTheCutBySimilarity) {
  std::vector<recall::Candidate> list = {
      candidate(0.9, 0.9, true),      // above the cut
      candidate(0.8, 0.3, true),      // at the cut (top_k 2)
      candidate(0.7, 0.25, true),     // exactly 0.25: lifted
      candidate(0.6, 0.6, false),     // no keyword hit
      candidate(0.4, 0.2499, true),   // too dissimilar
      candidate(0.3, kNaN, true),     // NaN similarity fails
      candidate(0.2, 0.8, true),      // lifted first
      candidate(0.1, 0.25, true),     // lifted: ties keep list order
      candidate(0.05, 0.25, true),    // a fourth: never lifted
  };
  // With top_k 2 the cut is the second score, 0.8. Keyword hits below it with similarity of at
  // least 0.25 are 2, 6, 7 and 8. The three most similar, taking list order on ties, become 0.801,
  // and a stable re-sort places them after 0 and before 1.
  const auto order = recall::rank_with_reservation(list, 2, list.size());
  EXPECT_EQ(order, (std::vector<size_t>{0, 2, 6, 7, 1, 3, 4, 5, 8}));
  for (size_t i : {2, 6, 7}) {
    EXPECT_EQ(list[i].score, 0.8 + 0.001);
    EXPECT_TRUE(list[i].flags & recall::kKeywordReserved);
  }
  EXPECT_EQ(list[8].score, 0.05);
  EXPECT_FALSE(list[8].flags & recall::kKeywordReserved);
  std::vector<recall::Candidate> none;
  // An empty list gives an empty order.
  EXPECT_TRUE(recall::rank_with_reservation(none, 3, 30).empty());
}

// The whole list sorted, lifted and sorted again, as a plain stable sort
// over every candidate does it.
std::vector<size_t> reference_ranking(std::vector<recall::Candidate>& list, size_t top_k,
                                      size_t pool) {
  // Reference ranking: sort stably by score with NaN last, and take the cut at the top_k-th score.
  // Lift at most three keyword hits below the cut with similarity of at least 0.25, in similarity
  // order, to cut + 0.001. Then sort again and keep max(pool, top_k) positions.
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto by_score = [&](size_t a, size_t b) {
    if (std::isnan(list[a].score)) return false;
    if (std::isnan(list[b].score)) return true;
    return list[a].score > list[b].score;
  };
  std::stable_sort(order.begin(), order.end(), by_score);
  if (order.empty()) return order;
  const size_t k = std::min(top_k, order.size());
  // top_k 0 still takes the best score as the cut, so keyword hits below it can be lifted.
  const double cut = list[order[k == 0 ? 0 : k - 1]].score;
  std::vector<size_t> picks;
  for (size_t i : order) {
    const recall::Candidate& c = list[i];
    if ((c.flags & recall::kKeywordMatch) && c.similarity >= 0.25 && c.score < cut) picks.push_back(i);
  }
  std::stable_sort(picks.begin(), picks.end(), [&](size_t a, size_t b) {
    if (std::isnan(list[a].similarity)) return false;
    if (std::isnan(list[b].similarity)) return true;
    return list[a].similarity > list[b].similarity;
  });
  for (size_t j = 0; j < picks.size() && j < 3; ++j) {
    list[picks[j]].score = cut + 0.001;
    list[picks[j]].flags |= recall::kKeywordReserved;
  }
  std::stable_sort(order.begin(), order.end(), by_score);
  order.resize(std::min(std::max(pool, top_k), order.size()));
  return order;
}

TEST(RankWithReservation, MatchesSortingTheWholeList) {
  // Few distinct scores and similarities, so ties and NaNs are common.
  std::mt19937 rng(42);
  const double scores[] = {0.1, 0.3, 0.5, 0.5, 0.7, 0.9, kNaN};
  const double sims[] = {0.1, 0.25, 0.3, 0.6, 0.6, kNaN};
  for (int round = 0; round < 400; ++round) {
    const size_t n = rng() % 60;
    std::vector<recall::Candidate> list;
    for (size_t i = 0; i < n; ++i) {
      list.push_back(candidate(scores[rng() % 7], sims[rng() % 6], rng() % 3 == 0));
    }
    const size_t top_k = rng() % 12;
    // pool either equals top_k or is ten times it, so truncation is checked both at top_k and
    // beyond.
    const size_t pool = rng() % 2 ? top_k : top_k * 10;
    std::vector<recall::Candidate> expected_list = list;
    const auto expected = reference_ranking(expected_list, top_k, pool);
    const auto got = recall::rank_with_reservation(list, top_k, pool);
    ASSERT_EQ(got, expected) << "round " << round << " n " << n << " top_k " << top_k;
    // The lifted scores and reserved flags written into the list must match as well, not just the
    // order.
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(list[i].flags, expected_list[i].flags);
      ASSERT_TRUE(list[i].score == expected_list[i].score ||
                  (std::isnan(list[i].score) && std::isnan(expected_list[i].score)));
    }
  }
}

TEST(TopPositions, AreTheHeadOfAStableSortByScore) {
  // Signed zeros compare equal, NaN ranks after every number, ties keep list order.
  std::mt19937 rng(7);
  const double scores[] = {-0.0, 0.0, 0.2, 0.2, 0.9, -1.0, kNaN, -kInf, kInf};
  for (int round = 0; round < 500; ++round) {
    // Long lists too, where only a sample sets the floor of what is ranked.
    const bool long_list = round % 5 == 0;
    const size_t n = long_list ? 200 + rng() % 2000 : rng() % 80;
    std::vector<recall::Candidate> list;
    for (size_t i = 0; i < n; ++i) list.push_back(candidate(scores[rng() % 9], 0.0, false));
    std::vector<size_t> expected(n);
    for (size_t i = 0; i < n; ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
      if (std::isnan(list[a].score)) return false;
      if (std::isnan(list[b].score)) return true;
      return list[a].score > list[b].score;
    });
    // Short lists ask for up to n + 2 positions, past the end. Long lists use fixed heads of up to
    // 400.
    const size_t m = long_list ? std::vector<size_t>{1, 3, 10, 103, 400}[rng() % 5] : rng() % (n + 3);
    expected.resize(std::min(m, n));
    ASSERT_EQ(recall::top_positions(list, m), expected) << "round " << round;
  }
}

TEST(TopPositions, DeferredCandidatesRankByTheirExactScores) {
  // Deferred candidates carry a bound at or above their exact score; equal
  // exact scores are common, so ties decide places.
  std::mt19937 rng(11);
  const double scores[] = {-0.0, 0.0, 0.2, 0.2, 0.5, 0.9, kNaN, kInf};
  const double slack[] = {0.0, 0.0, 1e-12, 0.05, 0.3};
  for (int round = 0; round < 600; ++round) {
    const bool long_list = round % 5 == 0;
    const size_t n = long_list ? 200 + rng() % 2000 : rng() % 80;
    std::vector<recall::Candidate> exact;
    std::vector<recall::Candidate> list;
    for (size_t i = 0; i < n; ++i) {
      exact.push_back(candidate(scores[rng() % 8], 0.0, false));
      recall::Candidate c = exact.back();
      // About two in three non-NaN candidates get a bound at or above their exact score and are
      // marked deferred; NaN candidates always stay exact.
      if (!std::isnan(c.score) && rng() % 3 != 0) {
        c.score += slack[rng() % 5];
        c.deferred = true;
      }
      list.push_back(c);
    }
    const size_t m = long_list ? std::vector<size_t>{1, 3, 10, 103}[rng() % 4] : rng() % (n + 3);
    // The position is recovered from the element's address, so top_positions must pass elements of
    // list itself, and only deferred ones.
    const auto materialize = [&](recall::Candidate& c) {
      ASSERT_TRUE(c.deferred);
      c = exact[static_cast<size_t>(&c - list.data())];
    };
    const auto got = recall::top_positions(list, m, materialize);
    ASSERT_EQ(got, recall::top_positions(exact, m)) << "round " << round << " m " << m;
    // Every returned candidate has been materialized, so callers read exact scores.
    for (size_t i : got) ASSERT_FALSE(list[i].deferred);
  }
}

// ---- Pool embeddings and diversity ----

TEST(PoolEmbeddings, DecodesWholeFloatsAndKeepsPlaces) {
  const std::vector<std::string> pool = {"a", "missing", "c"};
  recall::EmbeddingMap map;
  map["a"] = std::vector<uint8_t>(10, 0);  // two floats and two stray bytes
  map["c"] = embedding_codec::serialize_f32(std::vector<float>{1.5f});
  // The output keeps the pool's order. Bytes past the last whole float are dropped, and a rid
  // missing from the map gives nullopt.
  const auto vectors = recall::pool_embeddings(pool, map);
  ASSERT_EQ(vectors.size(), 3u);
  ASSERT_TRUE(vectors[0]);
  EXPECT_EQ(vectors[0]->size(), 2u);
  EXPECT_FALSE(vectors[1]);
  EXPECT_EQ(*vectors[2], std::vector<float>{1.5f});
}

using Vectors = std::vector<std::optional<std::vector<float>>>;

TEST(MmrSelect, NeverPicksNearDuplicates) {
  // 1 and 0 are identical: 1 is never selected even though it scored second.
  const std::vector<double> scores = {0.9, 0.85, 0.5, 0.4};
  const Vectors vectors = {at_angle(0.0), at_angle(0.0), at_angle(1.5, 2), at_angle(1.5, 3)};
  EXPECT_EQ(recall::mmr_select(scores, vectors, 3), (std::vector<size_t>{0, 2, 3}));
  // Asking for more than the eligible candidates stops early.
  EXPECT_EQ(recall::mmr_select(scores, vectors, 4), (std::vector<size_t>{0, 2, 3}));
}

TEST(MmrSelect, ValueTradesScoreForNovelty) {
  // Candidate 1 is close to 0 (cos 0.9): 0.7*0.8 - 0.3*0.9 = 0.29; candidate 2
  // is orthogonal: 0.7*0.5 = 0.35, so it wins the second place.
  const std::vector<double> scores = {0.9, 0.8, 0.5};
  const Vectors vectors = {at_angle(0.0), with_cosine(0.9), at_angle(std::numbers::pi / 2, 2)};
  EXPECT_EQ(recall::mmr_select(scores, vectors, 2), (std::vector<size_t>{0, 2}));
}

TEST(MmrSelect, NegativeSimilarityCountsAndMissingVectorsCountZero) {
  // Candidate 1 points away from 0 (cos -1): its value 0.7*0.5 + 0.3 beats
  // candidate 2's 0.7*0.6, which has no vector.
  const std::vector<double> scores = {0.9, 0.5, 0.6};
  const Vectors vectors = {at_angle(0.0), at_angle(std::numbers::pi), std::nullopt};
  EXPECT_EQ(recall::mmr_select(scores, vectors, 3), (std::vector<size_t>{0, 1, 2}));
  // Without vectors the selection follows the scores.
  const Vectors none(3);
  EXPECT_EQ(recall::mmr_select(std::vector<double>{0.9, 0.5, 0.7}, none, 3),
            (std::vector<size_t>{0, 2, 1}));
}

TEST(MmrSelect, EdgeSizes) {
  const Vectors none(3);
  // Index 0 is always taken first whatever its score, so top_k 1 returns it even when a later
  // score is higher. An empty input returns nothing.
  EXPECT_TRUE(recall::mmr_select({}, {}, 5).empty());
  EXPECT_EQ(recall::mmr_select(std::vector<double>{0.1, 0.9, 0.5}, none, 1),
            (std::vector<size_t>{0}));
  // A NaN value never wins a pass.
  EXPECT_EQ(recall::mmr_select(std::vector<double>{0.9, kNaN, 0.1}, none, 3),
            (std::vector<size_t>{0, 2}));
}

// The selection as first defined: every pair's cosine by
// consolidate::cosine_similarity, norms and all.
std::vector<size_t> mmr_by_definition(const std::vector<double>& scores, const Vectors& vectors,
                                      size_t top_k) {
  // Reference selection: max_sim[j] holds the largest finite cosine from j to any chosen candidate
  // with a vector, and starts at −infinity, read as 0. Each pass skips candidates above 0.98,
  // picks the highest 0.7·score − 0.3·sim with ties going to the lowest index, and stops when
  // nothing is eligible.
  const size_t n = scores.size();
  std::vector<size_t> selected;
  if (n == 0 || top_k == 0) return selected;
  std::vector<double> max_sim(n, -std::numeric_limits<double>::infinity());
  std::vector<bool> chosen(n, false);
  auto select = [&](size_t winner) {
    chosen[winner] = true;
    selected.push_back(winner);
    if (!vectors[winner]) return;
    for (size_t j = 0; j < n; ++j) {
      if (chosen[j] || !vectors[j]) continue;
      const double c = consolidate::cosine_similarity(*vectors[j], *vectors[winner]);
      // NaN cosines, such as those from zero or NaN vectors, never raise max_sim.
      if (!std::isnan(c) && c > max_sim[j]) max_sim[j] = c;
    }
  };
  select(0);
  while (selected.size() < top_k) {
    std::optional<size_t> best;
    // best_value starts at 0, but the !best test lets a negative value win the first comparison.
    double best_value = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (chosen[i]) continue;
      const double sim = std::isinf(max_sim[i]) ? 0.0 : max_sim[i];
      if (sim > 0.98) continue;
      const double value = 0.7 * scores[i] - 0.30000000000000004 * sim;
      if (std::isnan(value)) continue;
      if (!best || value > best_value) {
        best = i;
        best_value = value;
      }
    }
    if (!best) break;
    select(*best);
  }
  return selected;
}

TEST(MmrSelect, SelectsWhatThePairwiseDefinitionDoes) {
  // Random pools with what changes a cosine's value or use: vectors of
  // other lengths, zero and NaN vectors, missing ones, near copies.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::uniform_real_distribution<double> score(0.0, 1.0);
  for (int round = 0; round < 300; ++round) {
    const size_t n = 1 + rng() % 40;
    std::vector<double> scores(n);
    Vectors vectors(n);
    for (size_t i = 0; i < n; ++i) {
      scores[i] = rng() % 30 == 0 ? kNaN : score(rng);
      // kind 0 leaves no vector, 1 gives a five-element vector, 2 a zero vector, 3 a NaN component
      // and 4 a near copy of the previous vector; the rest are random.
      const unsigned kind = rng() % 12;
      if (kind == 0) continue;  // no vector
      std::vector<float> v(kind == 1 ? 5 : 8);
      for (float& x : v) x = component(rng);
      if (kind == 2) std::fill(v.begin(), v.end(), 0.0f);
      if (kind == 3) v[rng() % v.size()] = std::numeric_limits<float>::quiet_NaN();
      if (kind == 4 && i > 0 && vectors[i - 1]) {
        v = *vectors[i - 1];
        v[0] += 1e-4f;
      }
      vectors[i] = v;
    }
    const size_t top_k = 1 + rng() % 12;
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(recall::mmr_select(scores, vectors, top_k), mmr_by_definition(scores, vectors, top_k));
  }
}

// ---- Stored embeddings ----

TEST_F(RecallDb, FetchEmbeddingsDecodesHotAndColdRowsAtAnySize) {
  const std::string hot = add(db(), {"hot", with_cosine(0.5)});
  const std::string cold = add(db(), {"cold", with_cosine(0.25)});
  const std::string broken = add(db(), {"broken", with_cosine(0.75)});
  const std::string none = add(db(), {"none", with_cosine(0.1)});
  {
    auto w = db().conn();
    // cold gets a real compressed frame and broken gets bytes that are no frame, both marked cold;
    // none loses its embedding.
    const auto frame = must(compression::compress_embedding(with_cosine(0.25)));
    must(w->execute("UPDATE memories SET embedding = ?1, storage_tier = 'cold' WHERE rid = ?2",
                    frame, cold));
    must(w->execute(
        "UPDATE memories SET embedding = x'00112233445566778899', storage_tier = 'cold' "
        "WHERE rid = ?1",
        broken));
    must(w->execute("UPDATE memories SET embedding = NULL WHERE rid = ?1", none));
  }
  // Hot vectors come from the vector index; these rows were changed behind the
  // engine's back, so take them out of it as archiving would.
  for (const std::string& rid : {cold, broken, none}) {
    EngineTestAccess::vec_index(db()).tombstone(rid, EngineTestAccess::next_write_seq(db()));
  }
  // More rids than any SQLite build binds in one statement.
  std::vector<std::string> rids;
  for (int i = 0; i < 40000; ++i) rids.push_back("absent-" + std::to_string(i));
  rids.insert(rids.begin() + 123, hot);
  rids.push_back(cold);
  rids.push_back(broken);
  rids.push_back(none);
  rids.push_back(hot);  // listed twice, one entry
  const auto map = must(db().fetch_embeddings_by_rids(rids));
  // Only hot and cold decode. The absent rids, the broken frame and the NULL embedding are left
  // out, and the hot rid listed twice gives one entry.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(hot), embedding_codec::serialize_f32(with_cosine(0.5)));
  EXPECT_EQ(map.at(cold), embedding_codec::serialize_f32(with_cosine(0.25)));
  EXPECT_TRUE(must(db().fetch_embeddings_by_rids({})).empty());
}

TEST(RecallEncrypted, FetchDecryptsAndRecallHydratesPlaintext) {
  TempDir dir;
  Key32 key;
  // A fixed nonzero key makes the run repeatable.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 1);
  auto db = must(QuorbinDB::new_encrypted(dir.file("enc.db"), kDim, key));
  const std::string rid =
      add(*db, {"secret plans", with_cosine(0.9), 0.5, "episodic", "default", "general", "user",
                0.0, json::Value{{"k", "v"}}});
  // The stored text column differs from the plaintext, while fetch and recall return the decrypted
  // values.
  EXPECT_NE(query_text(*db, "SELECT text FROM memories"), "secret plans");
  const auto map = must(db->fetch_embeddings_by_rids(std::vector<std::string>{rid}));
  EXPECT_EQ(map.at(rid), embedding_codec::serialize_f32(with_cosine(0.9)));
  const auto results = must(db->recall(kQuery, opts(5)));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, "secret plans");
  EXPECT_EQ(results[0].metadata, (json::Value{{"k", "v"}}));
}

// One sealed value that does not open costs its memory, not the call: a
// damaged embedding is absent from the fetched map, a damaged text leaves
// its result out (unreinforced), and get still reports the error.
TEST(RecallEncrypted, ADamagedSealedValueLeavesItsMemoryOut) {
  TempDir dir;
  Key32 key;
  key.fill(7);
  std::string good, bad_text, bad_vector;
  {
    auto db = must(QuorbinDB::new_encrypted(dir.file("enc.db"), kDim, key));
    good = add(*db, {"kept", with_cosine(0.9)});
    bad_text = add(*db, {"spoilt text", with_cosine(0.8)});
    bad_vector = add(*db, {"spoilt vector", with_cosine(0.7)});
    auto writer = db->conn();
    // One character of the stored sealed text is changed so that it no longer opens. The embedding
    // is overwritten with zero bytes of the same length.
    must(writer->execute("UPDATE memories SET text = substr(text, 1, 20) || "
                         "CASE substr(text, 21, 1) WHEN 'A' THEN 'B' ELSE 'A' END || "
                         "substr(text, 22) WHERE rid = ?1",
                         bad_text));
    must(writer->execute("UPDATE memories SET embedding = zeroblob(length(embedding)) "
                         "WHERE rid = ?1",
                         bad_vector));
  }
  // The sink captures log output from the reopen onward, so the warnings at open and at fetch can
  // both be checked.
  log::CapturingSink sink;
  // The damaged vector stays out of the index built at open.
  auto db = must(QuorbinDB::new_encrypted(dir.file("enc.db"), kDim, key));
  EXPECT_TRUE(testing::warned_left_out(sink, bad_vector, "embedding"));
  // Only two of the three embeddings opened at load, so the index holds two entries.
  EXPECT_EQ(must(db->stats(std::nullopt)).vec_index_entries, 2u);
  const auto map = must(db->fetch_embeddings_by_rids(std::vector<std::string>{good, bad_vector}));
  EXPECT_EQ(map.count(good), 1u);
  EXPECT_EQ(map.count(bad_vector), 0u);
  EXPECT_TRUE(testing::warned_left_out(sink, bad_vector, "embedding"));

  const auto results = must(db->recall(kQuery, opts(5)));
  const std::vector<std::string> rids = rids_of(results);
  EXPECT_EQ(std::count(rids.begin(), rids.end(), bad_text), 0);
  EXPECT_EQ(std::count(rids.begin(), rids.end(), good), 1);
  EXPECT_TRUE(testing::warned_left_out(sink, bad_text, "text or metadata"));
  EXPECT_EQ(query_int(*db, "SELECT access_count FROM memories WHERE rid = '" + bad_text + "'"), 0);
  // get does not skip the damaged row; it returns an Encryption error.
  auto direct = db->get(bad_text);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().kind(), QuorbinDbError::Kind::Encryption);
}

// ---- The pipeline on a small corpus ----

TEST_F(RecallDb, RanksByCompositeScoreWithExplanations) {
  const std::string best = add(db(), {"the launch plan", with_cosine(0.95), 0.5, "episodic",
                                      "default", "general", "user", 0.0,
                                      json::Value{{"tag", "plan"}}});
  const std::string mid = add(db(), {"lunch notes", with_cosine(0.6)});
  const std::string far = add(db(), {"weather", with_cosine(0.1)});
  const auto results = must(db().recall(kQuery, opts(10)));
  ASSERT_EQ(rids_of(results), (std::vector<std::string>{best, mid, far}));
  for (size_t i = 1; i < results.size(); ++i) EXPECT_GT(results[i - 1].score, results[i].score);

  const RecallResult& top = results[0];
  EXPECT_EQ(top.text, "the launch plan");
  EXPECT_EQ(top.metadata, (json::Value{{"tag", "plan"}}));
  EXPECT_NEAR(top.scores.similarity, 0.95, 1e-6);
  // Cosine 0.95 earns the similarity reason, and a fresh row is recent. With no time since access,
  // decay equals the importance, 0.5.
  EXPECT_EQ(top.why_retrieved, (std::vector<std::string>{"semantically similar (0.95)", "recent",
                                                         "important (decay=0.50)"}));
  EXPECT_EQ(top.memory_type, "episodic");
  EXPECT_EQ(top.namespace_, "default");
  EXPECT_EQ(top.importance, 0.5);
  EXPECT_EQ(top.certainty, 0.8);
  EXPECT_DOUBLE_EQ(top.score,
                   scoring::adaptive_composite_score(LearnedWeights{}, top.scores.similarity,
                                                     top.scores.decay, top.scores.recency, 0.5,
                                                     0.0, 0.0));
  // A hit with cosine 0.1 still becomes a candidate; its explanation says why.
  EXPECT_EQ(results[2].why_retrieved, (std::vector<std::string>{"recent", "important (decay=0.50)"}));
}

TEST_F(RecallDb, TopKZeroAndEmptyIndexGiveNothing) {
  EXPECT_TRUE(must(db().recall(kQuery, opts(5))).empty());
  add(db(), {"something", with_cosine(0.9)});
  // top_k 0 returns nothing and logs no reinforce op, even with reinforcement on.
  EXPECT_TRUE(must(db().recall(kQuery, opts(0, false))).empty());
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 0);
}

TEST_F(RecallDb, QueryOfWrongLengthFails) {
  add(db(), {"something", with_cosine(0.9)});
  auto r = db().recall(std::vector<float>(kDim + 1, 0.5f), opts(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_NE(r.error().display().find("query dimension mismatch: expected 8, got 9"),
            std::string::npos)
      << r.error().display();
}

// Every method that searches by a query vector refuses one holding a NaN
// or an infinity before the search: it would otherwise score hits with
// finite numbers (an infinite query makes every similarity 0).
TEST_F(RecallDb, QueryNotFiniteIsRefusedByEveryMethod) {
  add(db(), {"something", with_cosine(0.9)});
  const auto expect_refused = [](const auto& r, const std::string& name) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::InvalidInput);
    EXPECT_EQ(r.error().display(),
              "invalid input: " + name + " holds a value that is not a finite number");
  };
  for (const double bad : {kNaN, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    std::vector<float> bad_query = kQuery;
    // Only the last component is bad, so the check must scan the whole vector.
    bad_query[kDim - 1] = static_cast<float>(bad);
    expect_refused(db().recall(bad_query, opts(5, false)), "query_embedding");
    expect_refused(db().recall_with_response(bad_query, opts(5, false)), "query_embedding");
    expect_refused(db().query(RecallQuery(bad_query, 5)), "query_embedding");
    expect_refused(testing::surface_procedural(db(), bad_query, std::nullopt, std::nullopt, 5,
                                               std::nullopt),
                   "query_embedding");
    // The blend reads only the shorter length: a bad value past it is refused too.
    std::vector<float> longer = kQuery;
    longer.push_back(static_cast<float>(bad));
    expect_refused(testing::recall_refine(db(), longer, kQuery, {}, 5, std::nullopt,
                                          std::nullopt, std::nullopt),
                   "original_query_embedding");
    expect_refused(testing::recall_refine(db(), kQuery, bad_query, {}, 5, std::nullopt,
                                          std::nullopt, std::nullopt),
                   "refinement_embedding");
  }
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 0);
}

// Strings longer than a chunk get storage of their own; the chunk in use
// keeps filling, and every view stays whole.
TEST(StringArena, OversizedStringsLeaveTheCurrentChunkIntact) {
  recall::StringArena arena;
  std::vector<std::string> kept = {std::string(10, 'a'), std::string(70'000, 'b'),
                                   std::string(100, 'c'), std::string(1 << 20, 'd'),
                                   std::string(65'000, 'e'), std::string(64 * 1024, 'f'),
                                   std::string(600, 'g')};
  std::vector<std::string_view> views;
  // Small strings are interleaved with ones of tens of kilobytes and one mebibyte, so views taken
  // before and after a large string must all survive.
  for (const std::string& s : kept) views.push_back(arena.keep(s));
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(views[i], kept[i]) << i;
}

// Every filter holds for every result, the vector hits' and the sweep's alike.
struct PipelineFilterCase {
  const char* name;
  std::function<void(RecallOptions&)> set;
  std::vector<std::string> expected_texts;  // in text order
};

class RecallFilters : public RecallDb, public ::testing::WithParamInterface<PipelineFilterCase> {};

TEST_P(RecallFilters, HoldForEverySource) {
  // Vector hits for every memory; the important far ones come from the sweep
  // only when the index misses them, so each memory gets both chances below.
  add(db(), {"plain", with_cosine(0.9)});
  add(db(), {"semantic", with_cosine(0.8), 0.5, "semantic"});
  add(db(), {"work", with_cosine(0.7), 0.9, "episodic", "work"});
  add(db(), {"health", with_cosine(0.6), 0.9, "episodic", "default", "health"});
  add(db(), {"agent", with_cosine(0.5), 0.5, "episodic", "default", "general", "agent"});
  // top_k 10 exceeds the five memories, so each filter's result is the complete set that passes
  // it.
  RecallOptions o = opts(10);
  GetParam().set(o);
  std::vector<std::string> texts;
  for (const RecallResult& r : must(db().recall(kQuery, o))) texts.push_back(r.text);
  std::sort(texts.begin(), texts.end());
  auto expected = GetParam().expected_texts;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
}

// The window from 0 to 1 s holds no creation time, while 0 to 4e9 s holds the present.
INSTANTIATE_TEST_SUITE_P(
    Table, RecallFilters,
    ::testing::Values(
        PipelineFilterCase{"none", [](RecallOptions&) {},
                           {"plain", "semantic", "work", "health", "agent"}},
        PipelineFilterCase{"memory_type", [](RecallOptions& o) { o.memory_type = "semantic"; },
                           {"semantic"}},
        PipelineFilterCase{"namespace", [](RecallOptions& o) { o.namespace_ = "work"; }, {"work"}},
        PipelineFilterCase{"domain", [](RecallOptions& o) { o.domain = "health"; }, {"health"}},
        PipelineFilterCase{"source", [](RecallOptions& o) { o.source = "agent"; }, {"agent"}},
        PipelineFilterCase{"window_past", [](RecallOptions& o) { o.time_window = {{0.0, 1.0}}; },
                           {}},
        PipelineFilterCase{"window_now",
                           [](RecallOptions& o) { o.time_window = {{0.0, 4e9}}; },
                           {"plain", "semantic", "work", "health", "agent"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit vector with cosine `cos` to e0 whose other part turns in the plane
// of axes 6 and 7, so many of them differ from each other.
std::vector<float> spread(double cos, int i) {
  // Consecutive i turn the remainder by 0.13 radians, so the vectors differ from each other while
  // sharing the same cosine to the query.
  std::vector<float> v(kDim, 0.0f);
  const double rest = std::sqrt(1.0 - cos * cos);
  v[0] = static_cast<float>(cos);
  v[6] = static_cast<float>(rest * std::cos(i * 0.13));
  v[7] = static_cast<float>(rest * std::sin(i * 0.13));
  return v;
}

TEST_F(RecallDb, ImportanceSweepAddsImportantMemoriesTheIndexMissed) {
  // top_k 2 asks the index for 40 hits: 45 unimportant memories at cosine
  // 0.5 fill them, so the important ones below come only from the sweep.
  for (int i = 0; i < 45; ++i) add(db(), {"near " + std::to_string(i), spread(0.5, i), 0.0});
  add(db(), {"swept", with_cosine(0.2, 2), 0.9});
  add(db(), {"below threshold", with_cosine(0.19, 3), 0.9});
  add(db(), {"other domain", with_cosine(0.3, 4), 0.9, "episodic", "default", "health"});
  const std::string consolidated = add(db(), {"consolidated", with_cosine(0.35, 5), 0.9});
  // Only the cached row is changed, and that is what recall checks for status.
  edit_row(db(), consolidated, [](ScoringRow& r) { r.consolidation_status = "consolidated"; });

  RecallOptions o = opts(2);
  o.include_consolidated = true;  // the sweep never admits consolidated memories
  auto texts = [&] {
    std::vector<std::string> out;
    for (const RecallResult& r : must(db().recall(kQuery, o))) out.push_back(r.text);
    return out;
  };
  // Each swept memory would outscore every near one (0.55): the best swept
  // one leads, the 0.19 one (below the 0.2 threshold) never shows.
  std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), 2u);
  // other domain (cosine 0.3) outranks swept (cosine 0.2) while no domain filter applies.
  EXPECT_EQ(got[0], "other domain");
  EXPECT_EQ(got[1], "swept");
  o.domain = "general";
  got = texts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "swept");
  // Once the health row is filtered out, a near memory takes second place.
  EXPECT_EQ(got[1].rfind("near ", 0), 0u) << got[1];

  const RecallResult top = must(db().recall(kQuery, o))[0];
  EXPECT_NEAR(top.scores.similarity, 0.2, 1e-6);
  // Cosine 0.2 is too low for the similarity reason, and with no time since access decay keeps the
  // full 0.9.
  EXPECT_EQ(top.why_retrieved, (std::vector<std::string>{"recent", "important (decay=0.90)"}));
}

TEST_F(RecallDb, SweepCandidatesCarryTheirCosine) {
  // A corpus smaller than the vector fetch: every memory is a vector hit, so
  // the sweep adds nothing twice.
  const std::string a = add(db(), {"alpha", with_cosine(0.9), 0.95});
  const std::string b = add(db(), {"beta", with_cosine(0.3), 0.95});
  const auto results = must(db().recall(kQuery, opts(10)));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(rids_of(results), (std::vector<std::string>{a, b}));
}

TEST_F(RecallDb, ConsolidatedOnlyWithIncludeConsolidated) {
  const std::string active = add(db(), {"active", with_cosine(0.5)});
  const std::string consolidated = add(db(), {"consolidated", with_cosine(0.9)});
  edit_row(db(), consolidated, [](ScoringRow& r) { r.consolidation_status = "consolidated"; });
  EXPECT_EQ(rids_of(must(db().recall(kQuery, opts(5)))), (std::vector<std::string>{active}));
  RecallOptions o = opts(5);
  o.include_consolidated = true;
  // With include_consolidated set, the consolidated row's higher cosine puts it first.
  EXPECT_EQ(rids_of(must(db().recall(kQuery, o))),
            (std::vector<std::string>{consolidated, active}));
}

TEST_F(RecallDb, NaNScoresRankLast) {
  const std::string poisoned = add(db(), {"poisoned", with_cosine(0.99)});
  const std::string a = add(db(), {"a", with_cosine(0.5)});
  const std::string b = add(db(), {"b", with_cosine(0.4)});
  // A NaN valence makes the score NaN, which ranks below every number despite the cosine of 0.99.
  edit_row(db(), poisoned, [](ScoringRow& r) { r.valence = kNaN; });
  const auto results = must(db().recall(kQuery, opts(3)));
  ASSERT_EQ(rids_of(results), (std::vector<std::string>{a, b, poisoned}));
  EXPECT_TRUE(std::isnan(results[2].score));
  // Asking for two keeps the numbers.
  EXPECT_EQ(rids_of(must(db().recall(kQuery, opts(2)))), (std::vector<std::string>{a, b}));
}

std::vector<recall::Candidate> scored(std::vector<double> scores) {
  std::vector<recall::Candidate> list;
  for (double score : scores) list.push_back(candidate(score, 0.9, false));
  return list;
}

// The scores in the order ranked, and the ranking itself.
std::pair<std::vector<double>, std::vector<size_t>> ranked(std::vector<recall::Candidate>& list,
                                                           size_t top_k) {
  // Passing the list size as the pool keeps every position.
  const auto order = recall::rank_with_reservation(list, top_k, list.size());
  std::vector<double> out;
  for (size_t i : order) out.push_back(list[i].score);
  return {out, order};
}

TEST(ReserveKeywordHits, LiftsAKeywordHitJustAboveTheCut) {
  auto list = scored({0.9, 0.8, 0.7, 0.6});
  list[3].flags = recall::kKeywordMatch;
  list[3].similarity = 0.3;
  auto [scores, order] = ranked(list, 2);
  // With top_k 2 the cut is 0.8, so index 3 (0.6, similarity 0.3) becomes 0.801. With similarity
  // 0.2 it stays where it was.
  EXPECT_EQ(scores, (std::vector<double>{0.9, 0.8 + 0.001, 0.8, 0.7}));
  EXPECT_EQ(order[1], 3u);
  EXPECT_EQ(list[3].flags, recall::kKeywordMatch | recall::kKeywordReserved);

  auto weak = scored({0.9, 0.8, 0.7, 0.6});
  weak[3].flags = recall::kKeywordMatch;
  weak[3].similarity = 0.2;
  EXPECT_EQ(ranked(weak, 2).first, (std::vector<double>{0.9, 0.8, 0.7, 0.6}));
}

TEST(ReserveKeywordHits, AtMostThreeAllWithTheSameScore) {
  auto list = scored({0.9, 0.5, 0.4, 0.3, 0.2, 0.1});
  const std::vector<double> sims = {0.3, 0.9, 0.5, 0.7, 0.4};
  for (size_t i = 0; i < sims.size(); ++i) {
    list[i + 1].flags = recall::kKeywordMatch;
    list[i + 1].similarity = sims[i];
  }
  auto [scores, order] = ranked(list, 1);
  // Similarities 0.9 (2), 0.7 (4) and 0.5 (3) win; they keep list order.
  EXPECT_EQ(scores, (std::vector<double>{0.901, 0.901, 0.901, 0.9, 0.5, 0.1}));
  EXPECT_EQ(order, (std::vector<size_t>{2, 3, 4, 0, 1, 5}));
}

TEST(ReserveKeywordHits, TopKBeyondTheListReservesNothing) {
  auto list = scored({0.9, 0.5});
  list[1].flags = recall::kKeywordMatch;
  // With top_k past the list, the cut is the last score. The keyword hit sits at the cut, not
  // below it, so nothing is lifted.
  EXPECT_EQ(ranked(list, 10).first, (std::vector<double>{0.9, 0.5}));
}

TEST_F(RecallDb, CutWithoutDiversityBelowTwentyCandidates) {
  // 19 candidates, top_k 5: a plain cut keeps near-duplicates.
  for (int i = 0; i < 19; ++i) add(db(), {"dup " + std::to_string(i), with_cosine(0.9)});
  const auto results = must(db().recall(kQuery, opts(5)));
  EXPECT_EQ(results.size(), 5u);
}

TEST_F(RecallDb, DiversityOnLargePools) {
  // Ten copies of the best vector and ten distinct ones: with 20 candidates
  // and top_k 5, MMR keeps one copy and fills up with distinct vectors.
  std::vector<std::string> copies;
  for (int i = 0; i < 10; ++i) copies.push_back(add(db(), {"copy", with_cosine(0.95)}));
  for (int i = 0; i < 10; ++i) {
    add(db(), {"distinct " + std::to_string(i), with_cosine(0.7 - 0.01 * i, 1 + i % 7)});
  }
  const auto results = must(db().recall(kQuery, opts(5)));
  ASSERT_EQ(results.size(), 5u);
  int copies_returned = 0;
  for (const RecallResult& r : results) copies_returned += r.text == "copy";
  EXPECT_EQ(copies_returned, 1);
  EXPECT_EQ(results[0].text, "copy");  // the best one is always selected first

  // top_k 1 over the same pool returns only the best.
  const auto one = must(db().recall(kQuery, opts(1)));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "copy");
}

TEST_F(RecallDb, HydrationParsesMetadataAndFailsOnNull) {
  const std::string good = add(db(), {"good", with_cosine(0.9), 0.5, "episodic", "default",
                                      "general", "user", 0.0, json::Value{{"a", 1}}});
  const std::string bad = add(db(), {"bad", with_cosine(0.8)});
  {
    auto w = db().conn();
    must(w->execute("UPDATE memories SET metadata = 'not json' WHERE rid = ?1", bad));
  }
  auto results = must(db().recall(kQuery, opts(5)));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].metadata, (json::Value{{"a", 1}}));
  // Metadata that does not parse comes back as an empty object instead of failing the recall.
  EXPECT_EQ(results[1].metadata, json::Value::object());
  EXPECT_EQ(results[1].text, "bad");

  // A NULL metadata column fails the whole recall, before anything is written.
  {
    auto w = db().conn();
    must(w->execute("UPDATE memories SET metadata = NULL WHERE rid = ?1", bad));
  }
  auto failed = db().recall(kQuery, opts(5, false));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 0);
}

TEST_F(RecallDb, ResultWhoseRowVanishedKeepsEmptyTextAndIsStillReinforced) {
  // The row is deleted from the table while the index and cache still hold it. It still ranks,
  // hydration finds nothing, and reinforcement still logs an op for it.
  const std::string rid = add(db(), {"gone soon", with_cosine(0.9)});
  {
    auto w = db().conn();
    must(w->execute("DELETE FROM memories WHERE rid = ?1", rid));
  }
  const auto results = must(db().recall(kQuery, opts(5, false)));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, "");
  EXPECT_TRUE(results[0].metadata.is_null());
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 1);
}

TEST_F(RecallDb, ReinforcementGrowsHalfLifeAndLogsRows) {
  const std::string a = add(db(), {"a", with_cosine(0.9)});
  const std::string capped = add(db(), {"capped", with_cosine(0.8)});
  const std::string untouched = add(db(), {"untouched", with_cosine(0.1)});
  // The half-life is set just under the cap: one growth of × 1.2 would reach 36,000,000, above the
  // 31,536,000 cap.
  edit_row(db(), capped, [](ScoringRow& r) { r.half_life = 30000000.0; });

  const double before = time::now_secs();
  const auto results = must(db().recall(kQuery, opts(2, false)));
  const double after = time::now_secs();
  ASSERT_EQ(rids_of(results), (std::vector<std::string>{a, capped}));

  auto stored = [&](const std::string& rid, const std::string& column) {
    auto w = db().conn();
    auto stmt = must(w->prepare("SELECT " + column + " FROM memories WHERE rid = ?1"));
    must(stmt.bind(1, rid));
    EXPECT_TRUE(must(stmt.step()));
    return stmt.column_double(0);
  };
  // Each reinforcing recall multiplies the half-life by 1.2, capped at 31,536,000; unreturned rows
  // keep theirs.
  EXPECT_DOUBLE_EQ(stored(a, "half_life"), 604800.0 * 1.2);
  EXPECT_EQ(stored(capped, "half_life"), 31536000.0);
  EXPECT_EQ(stored(a, "access_count"), 1);
  EXPECT_EQ(stored(untouched, "access_count"), 0);
  EXPECT_EQ(stored(untouched, "half_life"), 604800.0);
  EXPECT_GE(stored(a, "last_access"), before);
  EXPECT_LE(stored(a, "last_access"), after);
  {
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(db()));
    const ScoringRow& row = EngineTestAccess::scoring_cache(db()).at(a);
    EXPECT_DOUBLE_EQ(row.half_life, 604800.0 * 1.2);
    EXPECT_EQ(row.access_count, 1u);
    EXPECT_EQ(row.last_access, stored(a, "last_access"));
  }

  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 2);
  const std::string payload = query_text(
      db(), "SELECT payload FROM oplog WHERE op_type = 'reinforce' AND target_rid = '" + a + "'");
  // Payload keys are written in sorted order, so half_life comes first.
  EXPECT_EQ(payload.find("{\"half_life\":"), 0u) << payload;
  const json::Value parsed = must(json::parse(payload));
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_DOUBLE_EQ(parsed["half_life"].get<double>(), 604800.0 * 1.2);
  EXPECT_EQ(parsed["last_access"].get<double>(), stored(a, "last_access"));
  EXPECT_EQ(parsed["local_only"], true);
  EXPECT_EQ(parsed["rid"], a);
  const auto keys_order = payload.find("\"half_life\"") < payload.find("\"last_access\"") &&
                          payload.find("\"last_access\"") < payload.find("\"local_only\"") &&
                          payload.find("\"local_only\"") < payload.find("\"rid\"");
  EXPECT_TRUE(keys_order) << payload;

  // Recalled again, the half-life grows again from the cached value.
  must(db().recall(kQuery, opts(1, false)));
  // The second growth starts from the stored 725,760 and gives 870,912.
  EXPECT_DOUBLE_EQ(stored(a, "half_life"), 604800.0 * 1.2 * 1.2);
}

TEST_F(RecallDb, SkipReinforceChangesNothingInTheFile) {
  add(db(), {"a", with_cosine(0.9)});
  add(db(), {"b", with_cosine(0.7)});
  const std::string path = dir_.file("recall.db");
  // The snapshot covers the database and WAL bytes plus the scoring columns and the oplog count,
  // so any write during a skip_reinforce recall would show.
  auto snapshot = [&] {
    return read_file(path) + "|" + read_file(path + "-wal") + "|" +
           query_text(db(), "SELECT group_concat(rid || half_life || last_access || access_count) "
                            "FROM memories") +
           "|" + query_text(db(), "SELECT COUNT(*) FROM oplog");
  };
  const std::string before = snapshot();
  auto results = must(db().recall(kQuery, opts(5, true)));
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(snapshot(), before);
  {
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(db()));
    for (const auto& [rid, row] : EngineTestAccess::scoring_cache(db())) EXPECT_EQ(row.access_count, 0u);
  }
  must(db().recall(kQuery, opts(5, false)));
  // A reinforcing recall does change the snapshot, which proves the snapshot can detect writes.
  EXPECT_NE(snapshot(), before);
}

TEST_F(RecallDb, WeightsAreReadAtEveryCall) {
  const std::string rid = add(db(), {"a", with_cosine(0.9)});
  const double with_seed = must(db().recall(kQuery, opts(1)))[0].score;
  {
    auto w = db().conn();
    // Editing the weights row directly shows that recall rereads it on each call rather than
    // keeping the earlier values.
    must(w->execute("UPDATE learned_weights SET w_sim = 0.9, w_decay = 0.05, w_recency = 0.05"));
  }
  const RecallResult changed = must(db().recall(kQuery, opts(1)))[0];
  EXPECT_NE(changed.score, with_seed);
  EXPECT_DOUBLE_EQ(changed.contributions.similarity, 0.9 * changed.scores.similarity);

  // A missing row gives the defaults.
  {
    auto w = db().conn();
    must(w->execute("DELETE FROM learned_weights"));
  }
  const RecallResult defaults = must(db().recall(kQuery, opts(1)))[0];
  // With no weights row, recall uses the defaults, with similarity weighted 0.5 and recency 0.3.
  EXPECT_DOUBLE_EQ(defaults.contributions.similarity, 0.5 * defaults.scores.similarity);
  EXPECT_DOUBLE_EQ(defaults.contributions.recency, 0.3 * defaults.scores.recency);

  // A row that does not read fails every recall.
  {
    auto w = db().conn();
    // A row with a NULL generation cannot be read, so recall fails with a Database error instead
    // of falling back to the defaults.
    must(w->execute("INSERT INTO learned_weights (id, generation) VALUES (1, NULL)"));
  }
  auto failed = db().recall(kQuery, opts(1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), QuorbinDbError::Kind::Database);
  (void)rid;
}

TEST_F(RecallDb, FeedbackOnAHitIsStoredAndCounted) {
  add(db(), {"a", with_cosine(0.9)});
  const RecallResult hit = must(db().recall(kQuery, opts(1)))[0];
  // The hit was ranked first, so rank_at_retrieval is stored as 0.
  must(testing::recall_feedback(db(), std::string("query"), kQuery, hit.rid, "relevant", hit.score, 0));
  EXPECT_EQ(db().feedback_count(), 1);
  EXPECT_EQ(query_text(db(), "SELECT rid || '|' || feedback || '|' || rank_at_retrieval FROM "
                             "recall_feedback"),
            hit.rid + "|relevant|0");
  // Feedback changes no weight by itself: the next recall scores alike.
  EXPECT_EQ(must(db().recall(kQuery, opts(1)))[0].contributions.similarity,
            hit.contributions.similarity);
}

TEST_F(RecallDb, MemoryTypeOptionFiltersTheResults) {
  add(db(), {"a", with_cosine(0.9)});
  add(db(), {"b", with_cosine(0.8), 0.5, "semantic"});
  RecallOptions options = opts(5);
  // Only the semantic memory passes, even though the episodic one is closer to the query.
  options.memory_type = "semantic";
  const auto spelled = must(db().recall(kQuery, options));
  ASSERT_EQ(spelled.size(), 1u);
  EXPECT_EQ(spelled[0].text, "b");
}

}  // namespace
}  // namespace quorbindb
