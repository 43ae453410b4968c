/*
 * Tests the HNSW vector index: how node levels are drawn, search results checked against an exact
 * cosine ranking, the graph's structural rules, removals, upserts, NaN handling, concurrent reads
 * and moving the index. The helpers make seeded Gaussian or clustered vectors, build an index
 * whose ids are the decimal positions of its vectors, and score recall against a brute-force
 * top-k. Because each id is also a position, tests can turn a hit back into its vector with stoul.
 * They can then check that search reports exactly the value cosine_distance gives.
 */
#include "core/vector/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/vector/distance.h"

namespace quorbindb {
namespace {

using Vec = std::vector<float>;

// Fills every component with a standard normal draw from a seeded mt19937. The same seed repeats
// the same vectors within one standard library, but std::normal_distribution is not fixed across
// libraries.
std::vector<Vec> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<Vec> out(n, Vec(dim));
  for (auto& v : out)
    for (auto& x : v) x = nd(rng);
  return out;
}

// Points scattered around a few dozen centres, like embeddings of topics.
std::vector<Vec> clustered_vectors(size_t n, size_t dim, size_t clusters, uint32_t centre_seed,
                                   uint32_t noise_seed) {
  std::mt19937 rng(noise_seed);
  std::normal_distribution<float> nd;
  std::vector<Vec> centres = random_vectors(clusters, dim, centre_seed);
  std::vector<Vec> out(n, Vec(dim));
  for (size_t i = 0; i < n; ++i) {
    // Points go to centres round robin, so 4000 points over 40 centres gives 100 per centre, each
    // component offset by noise with a standard deviation of 0.25.
    const Vec& c = centres[i % clusters];
    for (size_t d = 0; d < dim; ++d) out[i][d] = c[d] + 0.25f * nd(rng);
  }
  return out;
}

// The dimension comes from the first vector, or is 0 when there are none. EXPECT_TRUE is used
// rather than ASSERT_TRUE because gtest allows fatal assertions only in functions returning void.
HnswIndex build(const std::vector<Vec>& vs, size_t m = 16, size_t efc = 200, size_t efs = 200) {
  HnswIndex idx = HnswIndex::with_params(vs.empty() ? 0 : vs[0].size(), m, efc, efs);
  idx.reserve(vs.size());
  for (size_t i = 0; i < vs.size(); ++i) EXPECT_TRUE(idx.insert(std::to_string(i), vs[i]).ok());
  return idx;
}

// Ranks by brute force. Pairs sort by distance and then by position, so a tie goes to the lower
// index, and a k beyond the vector count is cut to the count.
std::vector<std::string> exact_top(const std::vector<Vec>& vs, const Vec& q, size_t k) {
  std::vector<std::pair<double, size_t>> all;
  for (size_t i = 0; i < vs.size(); ++i) all.push_back({cosine_distance(q, vs[i]), i});
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(std::to_string(all[i].second));
  return out;
}

// Each query scores how many returned ids fall in its exact top-k. The total is divided by queries
// times k, so a search that returns fewer than k hits counts the gap as misses.
double recall_at(const HnswIndex& idx, const std::vector<Vec>& vs, const std::vector<Vec>& queries,
                 size_t k) {
  size_t found = 0;
  for (const Vec& q : queries) {
    std::vector<std::string> truth = exact_top(vs, q, k);
    std::set<std::string> want(truth.begin(), truth.end());
    for (const VectorHit& h : idx.search(q, k)) found += want.count(h.id);
  }
  return double(found) / double(queries.size() * k);
}

// ---------------------------------------------------------------------------

TEST(Xoshiro256pp, ReferenceSequence) {
  // Pins the first five outputs for the fixed state {1, 2, 3, 4}, so any change to the generator's
  // arithmetic shows up here.
  Xoshiro256pp rng({1, 2, 3, 4});
  const uint64_t expected[] = {41943041ull, 58720359ull, 3588806011781223ull,
                               3591011842654386ull, 9228616714210784205ull};
  for (uint64_t e : expected) EXPECT_EQ(rng.next(), e);
}

TEST(Xoshiro256pp, OsSeedsDiffer) {
  // Two generators seeded from the OS should start from different states; they would match only by
  // chance.
  EXPECT_NE(Xoshiro256pp::from_os_entropy().state(), Xoshiro256pp::from_os_entropy().state());
}

TEST(HnswLevels, DrawOfZeroIsCappedAt32) {
  const double mult = 1.0 / std::log(16.0);
  // A draw of zero would need the logarithm of zero, so the level is capped at kMaxLevel instead.
  EXPECT_EQ(HnswIndex::level_for_draw(0, mult), 32u);
  // The smallest non-zero U, 2^-53, gives floor(53 ln 2 / ln 16) = 13.
  EXPECT_EQ(HnswIndex::level_for_draw(uint64_t{1} << 11, mult), 13u);
  // The largest draw makes U just below 1, so -ln U is about 1.1e-16 and, times the multiplier,
  // floors to level 0.
  EXPECT_EQ(HnswIndex::level_for_draw(std::numeric_limits<uint64_t>::max(), mult), 0u);
  // A multiplier large enough to overflow saturates instead.
  EXPECT_EQ(HnswIndex::level_for_draw(uint64_t{1} << 11, 1e300), 32u);
}

// With mult = 1/ln 16, a level of at least 1 needs U <= 1/16 and a level of at least 2 needs U <=
// 1/256. Over 400000 draws the standard error of the first rate is about 0.0004, so a tolerance of
// 0.004 is roughly ten of them.
TEST(HnswLevels, LevelOneOrMoreWithProbabilityOneInM) {
  Xoshiro256pp rng({0x9E3779B97F4A7C15ull, 7, 11, 13});
  const double mult = 1.0 / std::log(16.0);
  size_t above0 = 0, above1 = 0;
  const size_t n = 400000;
  for (size_t i = 0; i < n; ++i) {
    size_t l = HnswIndex::level_for_draw(rng.next(), mult);
    above0 += l >= 1;
    above1 += l >= 2;
  }
  EXPECT_NEAR(double(above0) / n, 1.0 / 16, 0.004);
  EXPECT_NEAR(double(above1) / n, 1.0 / 256, 0.0008);
}

TEST(Hnsw, WithParamsDerivesTheRest) {
  HnswIndex idx = HnswIndex::with_params(64, 16, 200, 200);
  // Layer 0 allows twice m links (2 x 16 = 32), and the level multiplier is 1/ln 16 = 0.36067376.
  EXPECT_EQ(idx.m_max0(), 32u);
  EXPECT_NEAR(idx.level_mult(), 0.36067376, 1e-8);
  EXPECT_EQ(idx.max_level(), 0u);
  EXPECT_EQ(idx.live_count(), 0u);
  EXPECT_FALSE(idx.entry_point().has_value());
}

TEST(Hnsw, EmptyIndexFindsNothing) {
  HnswIndex idx = HnswIndex::with_params(3, 16, 200, 200);
  // Covers k of zero and k far beyond any size, none of which may return anything from an empty
  // index.
  for (size_t k : {0, 1, 10, 1000}) EXPECT_TRUE(idx.search(Vec{1, 2, 3}, k).empty());
}

TEST(Hnsw, SingleNodeDistances) {
  HnswIndex idx = HnswIndex::with_params(2, 16, 200, 200);
  ASSERT_TRUE(idx.insert("a", Vec{1, 0}).ok());
  struct Case {
    Vec q;
    double d;
  };
  // Cosine distance ignores magnitude: {5, 0} scores 0 like {1, 0}, an orthogonal query scores 1,
  // the zero query scores 1 and the opposite direction scores 2.
  for (const Case& c : {Case{{1, 0}, 0.0}, Case{{5, 0}, 0.0}, Case{{0, 1}, 1.0},
                        Case{{0, 0}, 1.0}, Case{{-1, 0}, 2.0}}) {
    auto hits = idx.search(c.q, 3);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "a");
    EXPECT_DOUBLE_EQ(hits[0].distance, c.d);
  }
  EXPECT_TRUE(idx.search(Vec{1, 0}, 0).empty());
}

TEST(Hnsw, ZeroQueryIsAtDistanceOneFromEveryNode) {
  auto vs = random_vectors(50, 8, 3);
  HnswIndex idx = build(vs);
  auto hits = idx.search(Vec(8, 0.0f), 100);
  ASSERT_EQ(hits.size(), 50u);
  // Exact equality holds because a zero-norm query scores every node at distance 1, and k = 100
  // above 50 nodes returns them all.
  for (const auto& h : hits) EXPECT_EQ(h.distance, 1.0);
}

TEST(Hnsw, KBeyondSizeReturnsEveryNodeSorted) {
  auto vs = random_vectors(120, 6, 4);
  HnswIndex idx = build(vs);
  Vec q = random_vectors(1, 6, 99)[0];
  auto hits = idx.search(q, 500);
  ASSERT_EQ(hits.size(), 120u);
  std::set<std::string> ids;
  for (size_t i = 0; i < hits.size(); ++i) {
    ids.insert(hits[i].id);
    // Exact equality, not nearness: the reported distance must be the very value cosine_distance
    // computes.
    EXPECT_EQ(hits[i].distance, cosine_distance(q, vs[std::stoul(hits[i].id)]));
    if (i > 0) {
      EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    }
  }
  EXPECT_EQ(ids.size(), 120u);
}

TEST(Hnsw, RecallOnRandomData) {
  auto vs = random_vectors(2000, 64, 10);
  auto qs = random_vectors(100, 64, 11);
  HnswIndex idx = build(vs);
  EXPECT_GE(recall_at(idx, vs, qs, 10), 0.95);
}

TEST(Hnsw, RecallOnClusteredData) {
  auto vs = clustered_vectors(4000, 64, 40, 20, 21);
  auto qs = clustered_vectors(100, 64, 40, 20, 22);  // same centres, fresh noise
  HnswIndex idx = build(vs);
  EXPECT_GE(recall_at(idx, vs, qs, 10), 0.95);
}

// The graph's structural invariants, with the engine's parameters and with
// small ones that force many over-full lists and several layers.
class HnswInvariants : public ::testing::TestWithParam<std::pair<size_t, size_t>> {};

// Each parameter is (m, efc), and the search width is 50; the 3000 vectors have 16 dimensions.
TEST_P(HnswInvariants, HoldAfterInserts) {
  auto [m, efc] = GetParam();
  auto vs = random_vectors(3000, 16, 30);
  HnswIndex idx = build(vs, m, efc, 50);
  ASSERT_TRUE(idx.entry_point().has_value());
  EXPECT_EQ(idx.level_of(*idx.entry_point()), idx.max_level());
  EXPECT_EQ(idx.live_count(), 3000u);
  size_t max_seen = 0;
  for (HnswIndex::NodeIndex n = 0; n < idx.node_count(); ++n) {
    ASSERT_LE(idx.level_of(n), HnswIndex::kMaxLevel);
    max_seen = std::max(max_seen, idx.level_of(n));
    for (size_t layer = 0; layer <= idx.level_of(n); ++layer) {
      auto list = idx.neighbours(n, layer);
      // Lists on layer 0 may hold up to 2m links and lists on higher layers up to m.
      EXPECT_LE(list.size(), layer == 0 ? 2 * m : m);
      std::set<HnswIndex::NodeIndex> seen;
      for (HnswIndex::NodeIndex x : list) {
        ASSERT_LT(x, idx.node_count());
        EXPECT_GE(idx.level_of(x), layer) << "link to a node without that layer";
        EXPECT_NE(x, n) << "self link";
        EXPECT_TRUE(seen.insert(x).second) << "duplicate link";
      }
    }
  }
  EXPECT_EQ(max_seen, idx.max_level());
  // With m = 4 a node reaches level 2 with probability 1/16, so among 3000 nodes about 190 are
  // expected there.
  if (m == 4) {
    EXPECT_GE(idx.max_level(), 2u);  // several layers were exercised
  }
}

INSTANTIATE_TEST_SUITE_P(HnswParams, HnswInvariants,
                         ::testing::Values(std::pair<size_t, size_t>{16, 200},
                                           std::pair<size_t, size_t>{4, 20}));

// Inserting an id that already exists rewrites its vector in place, keeping the node index, its
// level and the node count.
TEST(Hnsw, InsertOfKnownIdReplacesVectorKeepingNode) {
  auto vs = random_vectors(300, 8, 40);
  HnswIndex idx = build(vs);
  auto node = idx.node_of("7");
  ASSERT_TRUE(node);
  size_t level = idx.level_of(*node);
  Vec fresh = random_vectors(1, 8, 41)[0];
  ASSERT_TRUE(idx.insert("7", fresh).ok());
  EXPECT_EQ(idx.node_count(), 300u);
  EXPECT_EQ(idx.live_count(), 300u);
  EXPECT_EQ(idx.node_of("7"), node);
  EXPECT_EQ(idx.level_of(*node), level);
  auto hits = idx.search(fresh, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "7");
  // The bound is a small tolerance rather than zero, to allow for rounding in a vector's distance
  // to itself.
  EXPECT_LE(hits[0].distance, 1e-12);
}

TEST(Hnsw, InsertOfWrongLengthIsRefused) {
  HnswIndex idx = HnswIndex::with_params(4, 16, 200, 200);
  Status s = idx.insert("a", Vec{1, 2, 3});
  ASSERT_FALSE(s.ok());
  // Refusing the vector adds no node, so node_count stays at 0.
  EXPECT_EQ(s.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_EQ(idx.node_count(), 0u);
}

TEST(Hnsw, QueryOfOtherLengthUsesCommonPrefixAndFullNorm) {
  auto vs = random_vectors(40, 4, 50);
  HnswIndex idx = build(vs);
  // Queries of length 2 and 6 against 4-dimensional nodes still return all 40 nodes, each scored
  // exactly as cosine_distance scores them.
  for (Vec q : {Vec{1, -1}, Vec{1, 2, 3, 4, 5, 6}}) {
    auto hits = idx.search(q, 40);
    ASSERT_EQ(hits.size(), 40u);
    for (const auto& h : hits) EXPECT_EQ(h.distance, cosine_distance(q, vs[std::stoul(h.id)]));
  }
}

TEST(Hnsw, RemovedIdsAreWalkedButNeverReturned) {
  auto vs = random_vectors(500, 8, 60);
  HnswIndex idx = build(vs);
  std::set<std::string> removed;
  // Removes ids 0, 3, ..., 498, which is 167 ids and leaves 333 live.
  for (size_t i = 0; i < 500; i += 3) {
    EXPECT_TRUE(idx.remove(std::to_string(i)));
    removed.insert(std::to_string(i));
  }
  EXPECT_FALSE(idx.remove("0"));        // already removed
  EXPECT_FALSE(idx.remove("missing"));  // never there
  EXPECT_EQ(idx.live_count(), 500u - removed.size());
  for (const Vec& q : random_vectors(20, 8, 61)) {
    auto hits = idx.search(q, 10);
    // Ten live hits still come back even though removed nodes stay in the graph for routing.
    EXPECT_EQ(hits.size(), 10u);
    for (const auto& h : hits) EXPECT_FALSE(removed.count(h.id)) << h.id;
  }
  // A removed node's own vector finds the nearest live node, not itself.
  auto hits = idx.search(vs[0], 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].id, "0");
}

TEST(Hnsw, UpsertMovesChangedVectorAndRevivesRemovedId) {
  auto vs = random_vectors(400, 8, 70);
  HnswIndex idx = build(vs);

  // Upserting the same vector creates no node.
  ASSERT_TRUE(idx.upsert("5", vs[5]).ok());  // unchanged: nothing to do
  EXPECT_EQ(idx.node_count(), 400u);

  Vec moved = random_vectors(1, 8, 71)[0];
  // A changed vector gets a new node and the old one is marked deleted, so there are 401 nodes and
  // still 400 live.
  ASSERT_TRUE(idx.upsert("5", moved).ok());
  EXPECT_EQ(idx.node_count(), 401u);
  EXPECT_EQ(idx.live_count(), 400u);
  auto hits = idx.search(moved, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "5");
  // Id 5 is scored by its moved vector, which shows that its old node is never returned.
  for (const auto& h : idx.search(vs[5], 400)) {
    if (h.id == "5") {
      EXPECT_EQ(h.distance, cosine_distance(vs[5], moved));
    }
  }

  ASSERT_TRUE(idx.remove("9"));
  // Upserting a removed id makes it live again, bringing the live count back to 400.
  ASSERT_TRUE(idx.upsert("9", vs[9]).ok());
  EXPECT_EQ(idx.live_count(), 400u);
  hits = idx.search(vs[9], 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "9");
}

// The entry point is the highest live node, and the top layer is its level.
void assert_live_entry_point(const HnswIndex& idx) {
  // Finds the highest level among nodes not deleted. Its fatal assertions only leave this helper,
  // so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  size_t top = 0;
  for (HnswIndex::NodeIndex n = 0; n < idx.node_count(); ++n) {
    if (!idx.is_deleted(n)) top = std::max(top, idx.level_of(n));
  }
  if (idx.live_count() == 0) {
    ASSERT_FALSE(idx.entry_point().has_value());
    return;
  }
  ASSERT_TRUE(idx.entry_point().has_value());
  ASSERT_FALSE(idx.is_deleted(*idx.entry_point()));
  ASSERT_EQ(idx.level_of(*idx.entry_point()), top);
  ASSERT_EQ(idx.max_level(), top);
}

TEST(Hnsw, RemovingTheEntryPointHandsItToTheHighestLiveNode) {
  auto vs = random_vectors(300, 8, 80);
  HnswIndex idx = HnswIndex::with_params(8, 4, 50, 50, 81);  // m 4: several layers
  for (size_t i = 0; i < vs.size(); ++i) ASSERT_TRUE(idx.insert(std::to_string(i), vs[i]).ok());
  ASSERT_GE(idx.max_level(), 2u);
  // Each pass removes the current entry point and lowers the live count by one. On odd counts it
  // first moves that entry point's vector, which leaves a deleted node behind as well.
  while (idx.live_count() > 0) {
    const std::string id = idx.id_of(*idx.entry_point());
    if (idx.live_count() % 2 == 0) {
      ASSERT_TRUE(idx.remove(id));
    } else {
      // A moved vector leaves its old node deleted behind it.
      ASSERT_TRUE(idx.upsert(id, random_vectors(1, 8, 82 + idx.live_count())[0]).ok());
      ASSERT_TRUE(idx.remove(id));
    }
    ASSERT_NO_FATAL_FAILURE(assert_live_entry_point(idx)) << idx.live_count() << " live";
  }
  // With nothing live, the next node starts the graph afresh.
  ASSERT_TRUE(idx.insert("fresh", vs[0]).ok());
  assert_live_entry_point(idx);
  EXPECT_EQ(idx.id_of(*idx.entry_point()), "fresh");
}

// Nodes linked after their whole neighbourhood was deleted link through the
// deleted nodes, and searches reach every one of them.
TEST(Hnsw, NodesAddedAfterDeletionsAreFoundByTheirOwnVectors) {
  // Tries a lone deleted node, a small deleted neighbourhood and a large one.
  for (size_t old_count : {size_t{1}, size_t{5}, size_t{300}}) {
    SCOPED_TRACE(old_count);
    HnswIndex idx = HnswIndex::with_params(8, 16, 200, 200, 90);
    for (const Vec& v : random_vectors(old_count, 8, 91)) {
      // Each insert adds one node, so node_count yields the ids old0, old1, and so on, which the
      // removal loop below expects.
      ASSERT_TRUE(idx.insert("old" + std::to_string(idx.node_count()), v).ok());
    }
    for (size_t i = 0; i < old_count; ++i) ASSERT_TRUE(idx.remove("old" + std::to_string(i)));
    auto fresh = random_vectors(300, 8, 92);
    for (size_t i = 0; i < fresh.size(); ++i) {
      ASSERT_TRUE(idx.upsert("new" + std::to_string(i), fresh[i]).ok());
    }
    for (size_t i = 0; i < fresh.size(); ++i) {
      auto hits = idx.search(fresh[i], 1);
      ASSERT_EQ(hits.size(), 1u) << i;
      ASSERT_EQ(hits[0].id, "new" + std::to_string(i));
    }
  }
}

TEST(Hnsw, NanVectorsRankLastWithoutBreakingTheSearch) {
  auto vs = random_vectors(300, 8, 80);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Every tenth vector, 30 in all, gets a NaN in component 3.
  for (size_t i = 0; i < 300; i += 10) vs[i][3] = nan;
  HnswIndex idx = build(vs);
  Vec q = random_vectors(1, 8, 81)[0];
  auto hits = idx.search(q, 300);
  ASSERT_FALSE(hits.empty());
  bool in_nan_tail = false;
  // Once a NaN distance appears, no number may follow it, and the numbers before it must rise.
  for (size_t i = 0; i < hits.size(); ++i) {
    if (std::isnan(hits[i].distance)) {
      in_nan_tail = true;
    } else {
      EXPECT_FALSE(in_nan_tail) << "a number after a NaN at " << i;
      if (i > 0 && !std::isnan(hits[i - 1].distance)) {
        EXPECT_LE(hits[i - 1].distance, hits[i].distance);
      }
    }
  }
  // The ten nearest are real numbers.
  for (const auto& h : idx.search(q, 10)) EXPECT_FALSE(std::isnan(h.distance));

  // A query made entirely of NaN may return fewer than k hits, and any it returns must carry NaN
  // distances.
  Vec nan_query(8, nan);
  auto nan_hits = idx.search(nan_query, 5);
  EXPECT_LE(nan_hits.size(), 5u);
  for (const auto& h : nan_hits) EXPECT_TRUE(std::isnan(h.distance));
}

TEST(Hnsw, ConcurrentSearchesAgreeWithSerialOnes) {
  auto vs = random_vectors(3000, 32, 90);
  auto qs = random_vectors(64, 32, 91);
  const HnswIndex idx = build(vs);
  std::vector<std::vector<VectorHit>> serial;
  for (const Vec& q : qs) serial.push_back(idx.search(q, 10));

  // Each thread writes only its own slot, so the threads share nothing but the const index they
  // read.
  std::vector<std::vector<std::vector<VectorHit>>> per_thread(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (const Vec& q : qs) per_thread[t].push_back(idx.search(q, 10));
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 8; ++t) {
    for (size_t i = 0; i < per_thread[t].size(); ++i) {
      // Every thread runs three rounds over the queries, so i modulo the query count finds the
      // serial result to compare against.
      EXPECT_EQ(per_thread[t][i], serial[i % qs.size()]);
    }
  }
}

TEST(Hnsw, MovedIndexStillSearches) {
  auto vs = random_vectors(200, 8, 100);
  HnswIndex a = build(vs);
  // Only b is used after the move, and the nodes and ids it carries must still answer searches.
  HnswIndex b = std::move(a);
  auto hits = b.search(vs[17], 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "17");
}

}  // namespace
}  // namespace quorbindb
