// Recall ranks the importance sweep's candidates by score bounds and scores
// exactly only those that can matter. Its results must be the very results
// of scoring every candidate at once: same memories, same order, same score
// bits, same explanations, on stores built to hit every step that reads a
// score (keyword boosts, the cold fallback, graph bonuses, ties, and rows the
// bound cannot cover).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/score_bounds.h"
#include "core/engine/quorbindb.h"
#include "core/engine/recall_pipeline.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;

constexpr size_t kDim = 8;
constexpr double kNow = 1.8e9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::shared_ptr<QuorbinDB> open_db() {
  OpenOptions o;
  o.path = ":memory:";
  o.embedding_dim = kDim;
  o.attach_bundled_embedder = false;
  o.hooks.now_secs = [] { return kNow; };
  return must(QuorbinDB::open(o));
}

class StoreBuilder {
 public:
  explicit StoreBuilder(uint32_t seed) : rng_(seed) {}

  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  size_t pick(size_t n) { return rng_() % n; }
  bool chance(double p) { return unit() < p; }

  // Mostly near axis 0, the direction every query leans to.
  std::vector<float> vector() {
    std::normal_distribution<double> noise(0.0, 0.45);
    std::vector<float> v(kDim);
    v[0] = static_cast<float>(0.2 + 0.8 * unit());
    for (size_t i = 1; i < kDim; ++i) v[i] = static_cast<float>(noise(rng_));
    return v;
  }

  // Rows the sweep takes (importance >= 0.7) and rows it leaves, with the
  // odd value no bound can cover: it must fall back to the full score.
  void randomize(ScoringRow& row) {
    const double r = unit();
    row.importance = r < 0.7 ? 0.7 + 0.6 * unit() : r < 0.9 ? 0.3 * unit() : odd({kInf, kNaN, -0.5, 0.7});
    row.half_life = chance(0.9) ? std::exp(2 + 16 * unit()) : odd({0.0, -5.0, kNaN, kInf, 1e-300});
    const double a = unit();
    row.last_access = a < 0.1 ? kNow : a < 0.15 ? kNow + 1000 : a < 0.17 ? kNaN : kNow - std::exp(16 * unit());
    const double c = unit();
    row.created_at = c < 0.05 ? kNow + 5000 : c < 0.07 ? kNow : kNow - std::exp(16 * unit());
    row.valence = chance(0.03) ? kNaN : 2 * unit() - 1;
  }

  std::string text(size_t i) {
    static constexpr const char* kNames[] = {"Bob", "Carol", "Dan"};
    static constexpr const char* kWords[] = {"budget", "review", "garden", "every", "river",
                                             "single", "day",    "notes",  "party"};
    std::string t = chance(0.5) ? std::string(kNames[pick(3)]) + " wrote" : "entry";
    const size_t words = 1 + pick(3);
    for (size_t w = 0; w < words; ++w) t += std::string(" ") + kWords[pick(std::size(kWords))];
    return t + " m" + std::to_string(i);
  }

  LearnedWeights weights(uint32_t kind) {
    LearnedWeights w;
    switch (kind % 6) {
      case 0: break;  // the defaults
      case 1:
        w.w_sim = unit();
        w.w_decay = unit();
        w.w_recency = unit();
        w.alpha_imp = 2 * unit();
        w.gate_tau = unit();
        break;
      case 2:  // the best scores near the cold fallback's threshold
        w.w_sim = 0.25 + 0.35 * unit();
        w.w_decay = 0.1 * unit();
        w.w_recency = 0.1 * unit();
        w.alpha_imp = 0.3 * unit();
        break;
      case 3:  // weights no bound can cover (a NaN cannot be stored)
        if (chance(0.5)) {
          w.w_decay = chance(0.5) ? -0.2 : kInf;
        } else {
          w.gate_tau = -kInf;
        }
        break;
      case 4:  // decay first: the sweep's candidates outrank the vector hits
        w.w_sim = 0.05;
        w.w_decay = 1.0;
        w.w_recency = 0.3 * unit();
        break;
      default:
        w.w_sim = 0.3 + 0.4 * unit();
        w.keyword_boost = 0.8;
        w.gate_tau = 0.6;
        break;
    }
    return w;
  }

  RecallOptions options() {
    // A person the query names is no keyword when other words remain, so
    // her memories get a graph bonus without a keyword boost.
    static constexpr const char* kTexts[] = {"budget review",      "Alice budget",
                                             "every day",          "what did Carol say",
                                             "Carol budget",       "Bob garden notes",
                                             "so happy garden party", "river notes"};
    RecallOptions o;
    o.top_k = std::vector<size_t>{1, 2, 3, 5, 10, 40}[pick(6)];
    if (chance(0.8)) o.query_text = kTexts[pick(std::size(kTexts))];
    o.expand_entities = chance(0.6);
    if (chance(0.15)) o.domain = chance(0.5) ? "general" : "health";
    o.skip_reinforce = true;
    return o;
  }

 private:
  double odd(std::initializer_list<double> values) {
    return *(values.begin() + static_cast<std::ptrdiff_t>(pick(values.size())));
  }
  std::mt19937 rng_;
};

std::vector<float> kQuery() { return {1, 0, 0, 0, 0, 0, 0, 0}; }

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

std::string describe(const RecallResult& r) {
  std::ostringstream out;
  out << r.rid << std::hexfloat << " score " << r.score << " sim " << r.scores.similarity
      << " decay " << r.scores.decay << " recency " << r.scores.recency << " prox "
      << r.scores.graph_proximity;
  for (const std::string& why : r.why_retrieved) out << " | " << why;
  return out.str();
}

// Equal down to the bits of every number a result reports.
void expect_same(const std::vector<RecallResult>& got, const std::vector<RecallResult>& want,
                 const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); ++i) {
    const RecallResult& a = got[i];
    const RecallResult& b = want[i];
    const bool same =
        a.rid == b.rid && bits(a.score) == bits(b.score) && a.why_retrieved == b.why_retrieved &&
        bits(a.scores.similarity) == bits(b.scores.similarity) &&
        bits(a.scores.decay) == bits(b.scores.decay) &&
        bits(a.scores.recency) == bits(b.scores.recency) &&
        bits(a.scores.graph_proximity) == bits(b.scores.graph_proximity) &&
        bits(a.contributions.decay) == bits(b.contributions.decay) &&
        bits(a.contributions.recency) == bits(b.contributions.recency) &&
        bits(a.contributions.importance) == bits(b.contributions.importance) &&
        bits(a.valence_multiplier) == bits(b.valence_multiplier) && a.text == b.text;
    ASSERT_TRUE(same) << where << " at " << i << "\n got  " << describe(a) << "\n want "
                      << describe(b);
  }
}

class DeferredRecall : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DeferredRecall, ReturnsWhatScoringEveryCandidateReturns) {
  const uint32_t seed = GetParam();
  StoreBuilder build(seed);
  std::shared_ptr<QuorbinDB> db = open_db();
  must(db->save_learned_weights(build.weights(seed)));

  std::vector<std::string> rids;
  std::vector<std::vector<float>> vectors;
  for (size_t i = 0; i < 260; ++i) {
    // Some memories twin an earlier one: same vector, same row, same score.
    const bool twin = !rids.empty() && build.chance(0.2);
    const size_t of = twin ? build.pick(rids.size()) : 0;
    std::vector<float> v = twin ? vectors[of] : build.vector();
    RecordInput in;
    in.text = build.text(i);
    in.embedding = v;
    in.domain = build.chance(0.7) ? "general" : "health";
    const std::string rid = must(db->record(in));
    ScoringRow row;
    {
      std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db));
      row = EngineTestAccess::scoring_cache(*db).at(twin ? rids[of] : rid);
    }
    if (!twin) build.randomize(row);
    {
      std::unique_lock lock(EngineTestAccess::scoring_cache_lock(*db));
      EngineTestAccess::scoring_cache_mut(*db).update(rid, [&](ScoringRow& r) {
        r.importance = row.importance;
        r.half_life = row.half_life;
        r.last_access = row.last_access;
        r.created_at = row.created_at;
        r.valence = row.valence;
      });
    }
    rids.push_back(rid);
    vectors.push_back(std::move(v));
  }

  // Relations link the memories that name their entities.
  must(db->relate("Alice", "Bob", "knows", 0.8));
  must(db->relate("Bob", "Carol", "works_with", 0.6));

  for (int q = 0; q < 16; ++q) {
    const std::vector<float> query = build.vector();
    const RecallOptions o = build.options();
    EngineTestAccess::set_eager_recall_scores(*db, false);
    const std::vector<RecallResult> deferred = must(db->recall(query, o));
    EngineTestAccess::set_eager_recall_scores(*db, true);
    const std::vector<RecallResult> eager = must(db->recall(query, o));
    EngineTestAccess::set_eager_recall_scores(*db, false);
    expect_same(deferred, eager,
                "seed " + std::to_string(seed) + " query " + std::to_string(q) + " top_k " +
                    std::to_string(o.top_k) + " text '" + o.query_text.value_or("") + "'");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DeferredRecall, ::testing::Range(0u, 24u));

// A unit vector whose cosine to axis 0 is `cos`, the rest on `axis`.
std::vector<float> with_cosine(double cos, size_t axis) {
  std::vector<float> v(kDim, 0.0f);
  v[0] = static_cast<float>(cos);
  v[axis] = static_cast<float>(std::sqrt(1 - cos * cos));
  return v;
}

// Weights under which a memory's score is its decay alone.
LearnedWeights decay_alone() {
  LearnedWeights w;
  w.w_sim = 0.0;
  w.w_decay = 1.0;
  w.w_recency = 0.0;
  w.alpha_imp = 0.0;
  return w;
}

std::string add_at_cosine(QuorbinDB& db, const std::string& text, double cos, size_t axis,
                          double importance) {
  RecordInput in;
  in.text = text;
  in.embedding = with_cosine(cos, axis);
  in.importance = importance;
  return must(db.record(in));
}

// The best score sits just below the cold fallback's threshold while its
// bound is above it: only the exact score lets the fallback run.
TEST(DeferredRecallCold, FallbackRunsWhenOnlyABoundReachesTheThreshold) {
  std::shared_ptr<QuorbinDB> db = open_db();
  const LearnedWeights w = decay_alone();
  must(db->save_learned_weights(w));
  const auto add = [&](const std::string& text, double cos, size_t axis, double importance) {
    return add_at_cosine(*db, text, cos, axis, importance);
  };
  // Every vector hit of a top-2 recall (40 of them) scores 0.
  for (size_t i = 0; i < 50; ++i) add("lorem " + std::to_string(i), 0.9, 1 + i % 7, 0.0);
  // Swept (importance >= 0.7, cosine >= 0.2): decay = importance x 2^-0.5.
  const double importance = 0.5495 / std::sqrt(0.5);
  const std::string swept = add("target", 0.5, 2, importance);
  const double half_life = 604800.0;
  const double last_access = kNow - half_life / 2;
  {
    std::unique_lock lock(EngineTestAccess::scoring_cache_lock(*db));
    EngineTestAccess::scoring_cache_mut(*db).update(swept, [&](ScoringRow& r) {
      r.last_access = last_access;
    });
  }
  const double exact = scoring::decayed_importance(importance, half_life, last_access, kNow);
  const auto bound = scoring::ScoreUpperBound(w, 0.0, kNow)(0.5, importance, half_life,
                                                            last_access, kNow, 0.0);
  ASSERT_LT(exact, 0.55);
  ASSERT_TRUE(bound && *bound >= 0.55);
  // Too far from the query for the sweep, found by the cold query's word.
  const std::string cold = add("every single day", 0.15, 3, 0.9);

  RecallOptions o;
  o.top_k = 2;
  o.query_text = "every";
  o.skip_reinforce = true;
  const std::vector<RecallResult> deferred = must(db->recall(kQuery(), o));
  EngineTestAccess::set_eager_recall_scores(*db, true);
  const std::vector<RecallResult> eager = must(db->recall(kQuery(), o));
  ASSERT_EQ(eager.size(), 2u);
  EXPECT_EQ(eager[0].rid, cold);  // its own decay and the cold bonus put it first
  EXPECT_EQ(eager[1].rid, swept);
  expect_same(deferred, eager, "cold fallback");
}

// Without query text the graph is seeded by the three best candidates. Two
// swept candidates whose bounds rank the other way round from their exact
// scores sit at the third place: the seeds must come from the exact order.
TEST(DeferredRecallSeeds, SeedsComeFromTheExactScores) {
  std::shared_ptr<QuorbinDB> db = open_db();
  const LearnedWeights w = decay_alone();
  must(db->save_learned_weights(w));
  const auto add = [&](const std::string& text, double cos, size_t axis, double importance) {
    return add_at_cosine(*db, text, cos, axis, importance);
  };
  const double half_life = 604800.0;
  const auto set_last_access = [&](const std::string& rid, double last_access) {
    std::unique_lock lock(EngineTestAccess::scoring_cache_lock(*db));
    EngineTestAccess::scoring_cache_mut(*db).update(rid, [&](ScoringRow& r) {
      r.half_life = half_life;
      r.last_access = last_access;
    });
  };
  // The vector hits of a top-5 recall (100 fetched) score 0 and hold
  // nothing back; the sweep takes the rest.
  for (size_t i = 0; i < 100; ++i) add("lorem " + std::to_string(i), 0.9, 6 + i % 2, 0.0);
  // The third and fourth: a bound a table step above the exact score for
  // one, tight for the other, and importances picked so that the bounds
  // rank them the other way round from their exact scores.
  const double c_last_access = kNow - half_life * (0.9 / 256);
  scoring::ScoreUpperBound bound(w, 0.0, kNow);
  const auto exact = [&](double importance, double last_access) {
    return scoring::decayed_importance(importance, half_life, last_access, kNow);
  };
  const auto upper = [&](double importance, double last_access) {
    return bound(0.5, importance, half_life, last_access, kNow, 0.0).value_or(kNaN);
  };
  const double c_importance = 0.8;
  double d_importance = kNaN;
  for (double i = 0.79; i < 0.81; i += 1e-6) {
    const bool swapped = exact(i, kNow) < exact(c_importance, c_last_access) &&
                         upper(i, kNow) > upper(c_importance, c_last_access);
    if (swapped) {
      d_importance = i;
      break;
    }
  }
  ASSERT_FALSE(std::isnan(d_importance));
  const std::string x = add("first", 0.5, 1, 0.95);
  const std::string y = add("second", 0.5, 2, 0.9);
  const std::string c = add("third", 0.5, 3, c_importance);
  const std::string d = add("fourth", 0.5, 4, d_importance);
  const std::string e = add("fifth", 0.5, 5, 0.7);
  for (const std::string& rid : {x, y, d, e}) set_last_access(rid, kNow);
  set_last_access(c, c_last_access);
  // The third's entity reaches no other memory; the fourth's reaches the fifth.
  must(db->relate("Xanthe", "Yorick", "knows", 0.5));
  must(db->relate("Cedric", "Cyrus", "knows", 0.5));
  must(db->relate("Delphine", "Dorian", "knows", 0.5));
  must(db->link_memory_entity(x, "Xanthe"));
  must(db->link_memory_entity(y, "Yorick"));
  must(db->link_memory_entity(c, "Cedric"));
  must(db->link_memory_entity(d, "Delphine"));
  must(db->link_memory_entity(e, "Delphine"));

  RecallOptions o;
  o.top_k = 5;
  o.expand_entities = true;
  o.skip_reinforce = true;
  EngineTestAccess::set_eager_recall_scores(*db, true);
  const std::vector<RecallResult> eager = must(db->recall(kQuery(), o));
  EngineTestAccess::set_eager_recall_scores(*db, false);
  const std::vector<RecallResult> deferred = must(db->recall(kQuery(), o));
  ASSERT_EQ(eager.size(), 5u);
  for (const RecallResult& r : eager) {
    const bool bonus = r.scores.graph_proximity > 0;
    EXPECT_EQ(bonus, r.rid == x || r.rid == y || r.rid == c) << r.rid;
  }
  expect_same(deferred, eager, "seeds");
}

// Stores where a memory the sweep holds back (its bound below the list's
// head) must come back: a graph bonus lifts it, a keyword hit is lifted to
// the cut, it ties with a later candidate, it sits at the pool's edge, or a
// later source must not add it twice. Each checks the eager results have
// the shape the case is built for, then that the deferred ones equal them.
// With a cold memory in the sweep's reach (its vector is in no index) the
// sweep reads vectors from the table and scores the rest at once; the held
// back memories must behave the same.
class HeldBackRecall : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { db_ = open_db(); }

  void weigh_similarity_and_importance(double w_decay, double keyword_boost = 0.0) {
    LearnedWeights w;
    w.w_sim = 1.0;
    w.w_decay = w_decay;  // with last access now, decay is the importance
    w.w_recency = 0.0;
    w.alpha_imp = 0.0;
    w.keyword_boost = keyword_boost;
    must(db_->save_learned_weights(w));
  }
  std::string add(const std::string& text, std::vector<float> v, double importance,
                  double valence = 0.0) {
    RecordInput in;
    in.text = text;
    in.embedding = std::move(v);
    in.importance = importance;
    in.valence = valence;
    return must(db_->record(in));
  }
  // Deferred against eager, the eager results returned.
  std::vector<RecallResult> both(const RecallOptions& o, const std::string& where) {
    if (GetParam() && cold_.empty()) {
      // Swept (importance 0.7, cosine 0.3) but far below every case's head.
      cold_ = add("archived", with_cosine(0.3, 6), 0.7);
      EXPECT_TRUE(must(db_->archive(cold_)));
    }
    EngineTestAccess::set_eager_recall_scores(*db_, true);
    std::vector<RecallResult> eager = must(db_->recall(kQuery(), o));
    EngineTestAccess::set_eager_recall_scores(*db_, false);
    const std::vector<RecallResult> deferred = must(db_->recall(kQuery(), o));
    expect_same(deferred, eager, where);
    return eager;
  }
  static std::vector<std::string> rids(const std::vector<RecallResult>& results) {
    std::vector<std::string> out;
    for (const RecallResult& r : results) out.push_back(r.rid);
    return out;
  }

  std::shared_ptr<QuorbinDB> db_;
  std::string cold_;
};

// top_k 2: 40 vector hits (cosine 0.86, importance 0: never swept) score
// 0.86 and set the floor. The rest are swept, or found by a keyword.
TEST_P(HeldBackRecall, GraphBonusKeywordLiftAndTieBringThemBack) {
  weigh_similarity_and_importance(0.0);
  for (size_t i = 0; i < 40; ++i) add("lorem " + std::to_string(i), with_cosine(0.86, 1 + i % 3), 0.0);
  // Held back at 0.85, then lifted over the floor by the graph bonus of an
  // entity its text does not name (so no keyword finds it).
  const std::string held = add("wrote notes", with_cosine(0.85, 4), 0.9);
  // Its twin but for the keyword and importance: not swept, found by
  // "budget" after the sweep, the same bonus: an equal score, ranked after
  // the held one, which the sweep reached first.
  const std::string twin = add("wrote budget", with_cosine(0.85, 4), 0.3);
  // Held back far below, a keyword hit the reservation lifts to the cut.
  const std::string lifted = add("budget plans", with_cosine(0.5, 5), 0.9);
  must(db_->relate("Zorvex", "Quillon", "works_with", 0.6));
  must(db_->link_memory_entity(held, "Zorvex"));
  must(db_->link_memory_entity(twin, "Zorvex"));

  RecallOptions o;
  o.top_k = 2;
  o.query_text = "Zorvex budget";
  o.expand_entities = true;
  o.skip_reinforce = true;
  const std::vector<RecallResult> eager = both(o, "graph, keyword, tie");
  ASSERT_EQ(rids(eager), (std::vector<std::string>{lifted, held}));

  // Without the text: no keyword, no bonus, the held ones stay behind.
  o.query_text.reset();
  const std::vector<RecallResult> plain = both(o, "no text");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_NE(plain[0].rid, held);
  EXPECT_NE(plain[1].rid, held);
}

// top_k 3: 60 vector hits score 0.86 and set the floor. Four swept memories
// linked to the entity the query names are held back below it, each in a
// direction of its own (diversity passes none over). The graph bonus (0.12)
// lifts the three at 0.745 to 0.77 over every hit (the first by 0.005; half
// of it would lift none), not the one at 0.70: graph expansion must bring
// back exactly those three, in order.
TEST_P(HeldBackRecall, GraphExpansionRevivesEveryMemoryItsBonusLifts) {
  weigh_similarity_and_importance(0.0);
  for (size_t i = 0; i < 60; ++i) add("lorem " + std::to_string(i), with_cosine(0.86, 1 + i % 3), 0.0);
  const std::string low = add("wrote notes", with_cosine(0.70, 7), 0.9);
  std::vector<std::string> lifted;
  for (const double cosine : {0.745, 0.76, 0.77}) {
    const size_t i = lifted.size();
    lifted.push_back(add("wrote notes " + std::to_string(i), with_cosine(cosine, 4 + i), 0.9));
  }
  must(db_->relate("Zorvex", "Quillon", "works_with", 0.6));
  must(db_->link_memory_entity(low, "Zorvex"));
  for (const std::string& rid : lifted) must(db_->link_memory_entity(rid, "Zorvex"));

  RecallOptions o;
  o.top_k = 3;
  o.query_text = "Zorvex";
  o.expand_entities = true;
  o.skip_reinforce = true;
  const std::vector<RecallResult> eager = both(o, "graph revivals");
  ASSERT_EQ(rids(eager), (std::vector<std::string>{lifted[2], lifted[1], lifted[0]}));
}

// top_k 2: 40 vector hits (cosine 0.3) set the floor. Two swept memories
// linked to the entity the query names lie a hair either side of the sweep's
// threshold (0.2), so close that their int8 bounds straddle it: both are
// held back on the bound alone. The one below is one the sweep drops, so
// graph expansion must find it as a new memory and score it by the graph's
// composite (over every hit), not revive it by the sweep's; the one above
// is revived with its bonus.
TEST_P(HeldBackRecall, GraphExpansionLetsGoOfAMemoryJustBelowTheThreshold) {
  weigh_similarity_and_importance(0.0);
  for (size_t i = 0; i < 40; ++i) add("lorem " + std::to_string(i), with_cosine(0.3, 1 + i % 3), 0.0);
  const std::string below = add("wrote notes", with_cosine(0.1995, 4), 0.9);
  const std::string above = add("wrote plans", with_cosine(0.2005, 5), 0.9);
  must(db_->relate("Zorvex", "Quillon", "works_with", 0.6));
  must(db_->link_memory_entity(below, "Zorvex"));
  must(db_->link_memory_entity(above, "Zorvex"));

  RecallOptions o;
  o.top_k = 2;
  o.query_text = "Zorvex";
  o.expand_entities = true;
  o.skip_reinforce = true;
  const std::vector<RecallResult> eager = both(o, "threshold edge");
  ASSERT_EQ(rids(eager), (std::vector<std::string>{below, above}));
}

// The list's length counts a memory held back with its cosine only bounded
// on both sides of the threshold once that cosine is known: settling them
// lets go of those below it, as the sweep drops them, and keeps the rest.
TEST(HeldBackCount, StraddlingMemoriesCountOnlyOnceSettledAtOrAboveTheThreshold) {
  std::shared_ptr<QuorbinDB> db = open_db();
  RecallOptions o;
  o.top_k = 1;  // 13 places to fill before anything is held back
  std::vector<std::string> hits;
  for (size_t i = 0; i < 13; ++i) hits.push_back(add_at_cosine(*db, "hit", 0.9, 1 + i % 3, 0.9));
  const double cosines[] = {0.19, 0.1995, 0.2005, 0.25};
  std::vector<std::string> swept;
  for (size_t i = 0; i < std::size(cosines); ++i) {
    swept.push_back(add_at_cosine(*db, "swept", cosines[i], 4 + i, 0.9));
  }
  const std::vector<float> query = kQuery();
  recall::Pipeline p(*db, query, o);
  p.now = kNow;
  const ScoringCacheView view = db->read_scoring_cache();
  const ScoringCache& cache = view.rows();
  for (const std::string& rid : hits) p.add(p.score_slot(cache, *cache.slot_of(rid), 0.9));
  p.begin_sweep(view, 0.2);

  // Recorded one after another: one run of slots.
  const ScoringCache::Slot first = *cache.slot_of(swept.front());
  uint64_t rows = 0;
  for (const std::string& rid : swept) rows |= uint64_t{1} << (*cache.slot_of(rid) - first);
  const std::vector<double> hi(static_cast<size_t>(std::bit_width(rows)), 0.3);
  ASSERT_EQ(p.hold_back_rows(cache, first, hi, rows, rows), rows);
  EXPECT_EQ(p.size(), 17u);
  EXPECT_EQ(p.straddling(), 4u);

  p.settle_straddling();
  EXPECT_EQ(p.straddling(), 0u);
  EXPECT_EQ(p.size(), 15u);
  for (size_t i = 0; i < swept.size(); ++i) {
    EXPECT_EQ(p.held_back(cache, *cache.slot_of(swept[i])), cosines[i] >= 0.2) << cosines[i];
  }

}

// A run's bound is the bound at its cache maxima and the largest similarity
// of the rows asked for: what lies at the other rows' places is never read
// as theirs, and a NaN or negative similarity of a row asked for gives none.
TEST(HeldBackRunBound, TakesTheLargestSimilarityOfTheRowsAskedFor) {
  std::shared_ptr<QuorbinDB> db = open_db();
  for (size_t i = 0; i < ScoringCache::kRunSlots; ++i) {
    add_at_cosine(*db, "row " + std::to_string(i), 0.5, 1 + i % 3, 0.2 + 0.01 * static_cast<double>(i));
  }
  RecallOptions o;
  const std::vector<float> query = kQuery();
  recall::Pipeline p(*db, query, o);
  p.now = kNow;
  const ScoringCacheView view = db->read_scoring_cache();
  const ScoringCache& cache = view.rows();
  ASSERT_FALSE(cache.run_maxima().empty());
  ASSERT_TRUE(cache.run_maxima()[0].in_domain);
  scoring::ScoreUpperBound bound(p.weights, p.sentiment, p.now);
  const auto expected = [&](double similarity) {
    return bound.maxima_bound(similarity, cache.run_maxima()[0]);
  };

  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double strays[] = {kNaN, -1.0, 2.0, kInf};
  for (int trial = 0; trial < 200; ++trial) {
    const uint64_t rows = (uint64_t{rng()} << 32 | rng()) | uint64_t{1} << (trial % 64);
    const auto n = static_cast<size_t>(std::bit_width(rows));
    std::vector<double> hi(n);
    double largest = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (rows >> i & 1) {
        hi[i] = unit(rng);
        largest = std::max(largest, hi[i]);
      } else {
        hi[i] = strays[rng() % std::size(strays)];
      }
    }
    ASSERT_EQ(p.run_bound(cache, 0, hi, rows), expected(largest)) << trial;
    const size_t row = static_cast<size_t>(std::countr_zero(rows));
    for (const double bad : {kNaN, -0.25}) {
      std::vector<double> with_bad = hi;
      with_bad[row] = bad;
      EXPECT_EQ(p.run_bound(cache, 0, with_bad, rows), std::nullopt) << trial;
    }
    std::vector<double> with_zero = hi;
    with_zero[row] = -0.0;
    EXPECT_NE(p.run_bound(cache, 0, with_zero, rows), std::nullopt) << trial;
  }
  EXPECT_EQ(p.run_bound(cache, 0, std::vector<double>(64, 0.3), ~uint64_t{0}), expected(0.3));
}

// top_k 2: the pool of 20 holds the 19 best vector hits and a swept memory
// between the 19th and 20th. The hits nearly share one direction, so after
// the first diversity skips them all and picks the swept one.
TEST_P(HeldBackRecall, AMemoryInsideThePoolIsNotHeldBack) {
  weigh_similarity_and_importance(1.0);
  std::vector<std::string> hits;
  for (size_t i = 0; i < 40; ++i) {
    hits.push_back(add("lorem " + std::to_string(i), with_cosine(0.9 - 0.001 * static_cast<double>(i), 1),
                       0.5 - 0.01 * static_cast<double>(i)));
  }
  // 0.45 + 0.745 = 1.195, between hit 18 (1.202) and hit 19 (1.191).
  const std::string edge = add("edge", with_cosine(0.45, 2), 0.745);
  RecallOptions o;
  o.top_k = 2;
  o.skip_reinforce = true;
  const std::vector<RecallResult> eager = both(o, "pool edge");
  ASSERT_EQ(rids(eager), (std::vector<std::string>{hits[0], edge}));
}

// A positive query adds memories of positive valence the list lacks; a
// held-back one is on the list already and must not join a second time.
TEST_P(HeldBackRecall, ValenceDoesNotAddAHeldBackMemoryAgain) {
  weigh_similarity_and_importance(0.0);
  for (size_t i = 0; i < 40; ++i) add("lorem " + std::to_string(i), with_cosine(0.86, 1 + i % 3), 0.0);
  // 0.55 x (1 + 0.3 x 0.9) x (1 + 0.2 x sentiment) stays below 0.86; with
  // the valence bonus (0.2 x 0.9 x 0.9) it would not.
  const std::string glad = add("glad", with_cosine(0.55, 4), 0.9, 0.9);
  RecallOptions o;
  o.top_k = 2;
  o.query_text = "so happy";
  o.skip_reinforce = true;
  ASSERT_GT(scoring::detect_query_sentiment(*o.query_text), 0.5);
  const std::vector<RecallResult> eager = both(o, "valence");
  ASSERT_EQ(eager.size(), 2u);
  EXPECT_NE(eager[0].rid, glad);
  EXPECT_NE(eager[1].rid, glad);
}

INSTANTIATE_TEST_SUITE_P(HotAndCold, HeldBackRecall, ::testing::Bool());

}  // namespace
}  // namespace quorbindb
