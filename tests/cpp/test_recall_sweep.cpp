// The importance sweep over the cache's columns against the row-by-row
// reading of it: on random tables (removed and re-added rows, NaN values,
// filters naming strings no row holds, thresholds met exactly) it keeps the
// same rows with the same cosines, and scoring a row from its slot gives the
// very numbers scoring it from the whole row does. The vectors come partly
// from a hot-vector matrix read before the churn, whose stale rows (slots
// passed to other rids, vectors changed since) must not count.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/engine/recall.h"
#include "core/engine/recall_pipeline.h"
#include "core/vector/vector_math.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::TempDir;

// Not a multiple of the kernels' lane counts, so the tails are summed too.
constexpr size_t kDim = 27;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<std::string> kStatuses = {"active", "active", "active", "consolidated",
                                            "archived"};
const std::vector<std::string> kTypes = {"episodic", "semantic", "procedural"};
const std::vector<std::string> kNamespaces = {"default", "team"};
const std::vector<std::string> kDomains = {"general", "health", "ops"};
const std::vector<std::string> kSources = {"user", "agent"};

bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

class Table {
 public:
  explicit Table(uint32_t seed) : rng_(seed) {}

  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  // Importances crowd the floors (0.5 and 0.7) from both sides.
  double importance() {
    switch (std::uniform_int_distribution<int>(0, 6)(rng_)) {
      case 0: return 0.5;
      case 1: return 0.7;
      case 2: return std::nextafter(0.7, 0.0);
      case 3: return kNaN;
      default: return uniform(0.0, 1.0);
    }
  }

  ScoringRow row() {
    ScoringRow r;
    r.created_at = chance(0.05) ? kNaN : std::floor(uniform(0, 8)) * 1000.0;
    r.importance = importance();
    r.half_life = chance(0.05) ? kNaN : uniform(0, 1e6);
    r.last_access = uniform(0, 1e4);
    r.valence = chance(0.05) ? kNaN : uniform(-1, 1);
    r.consolidation_status = pick(kStatuses);
    r.memory_type = pick(kTypes);
    r.namespace_ = pick(kNamespaces);
    r.access_count = static_cast<uint32_t>(uniform(0, 9));
    r.certainty = uniform(0, 1);
    r.domain = pick(kDomains);
    r.source = pick(kSources);
    if (chance(0.3)) r.emotional_state = chance(0.5) ? "calm" : "tense";
    return r;
  }

  // Mostly random directions; some zero, some holding a NaN, some not in the
  // index at all (a cold memory).
  std::optional<std::vector<float>> vector() {
    if (chance(0.05)) return std::nullopt;
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng_);
    if (chance(0.03)) std::fill(v.begin(), v.end(), 0.0f);
    if (chance(0.03)) v[kDim / 2] = std::numeric_limits<float>::quiet_NaN();
    return v;
  }

  // A filter on the field now and then, sometimes naming a string no row holds.
  std::optional<std::string> filter(const std::vector<std::string>& values) {
    if (!chance(0.3)) return std::nullopt;
    return chance(0.2) ? "nobody has this" : pick(values);
  }

  std::mt19937 rng_;
};

struct Reading {
  std::map<std::string, std::optional<double>> kept;  // rid -> cosine
};

TEST(ImportanceSweepColumns, KeepsAndScoresWhatTheRowByRowReadingDoes) {
  TempDir dir;
  auto db = must(QuorbinDB::open_new(dir.file("sweep.db"), kDim));
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Table t(seed);
    ScoringCache cache;
    std::unordered_map<std::string, std::vector<float>> vectors;
    std::vector<std::string> rids;
    const size_t n = 300;
    for (size_t i = 0; i < n; ++i) {
      const std::string rid = "m" + std::to_string(seed) + "-" + std::to_string(i);
      cache.insert_or_assign(rid, t.row());
      if (auto v = t.vector()) vectors[rid] = *v;
      rids.push_back(rid);
    }
    const VectorVisitor from_map = [&](std::span<const std::string_view> swept,
                                       const std::function<void(size_t, std::span<const float>)>&
                                           visit) {
      for (size_t i = 0; i < swept.size(); ++i) {
        auto v = vectors.find(std::string(swept[i]));
        if (v != vectors.end()) visit(i, v->second);
      }
    };
    HotVectorMatrix matrix(kDim);
    matrix.sync(cache, from_map);
    // Remove a quarter, re-add some of those (into reused slots, with new
    // values), add new ones and change some in place.
    for (const std::string& rid : rids) {
      if (!t.chance(0.25)) continue;
      cache.erase(rid);
      vectors.erase(rid);
      if (t.chance(0.5)) {
        cache.insert_or_assign(rid, t.row());
        if (auto v = t.vector()) vectors[rid] = *v;
      }
    }
    for (size_t i = 0; i < 40; ++i) {
      const std::string rid = "late" + std::to_string(seed) + "-" + std::to_string(i);
      cache.insert_or_assign(rid, t.row());
      if (auto v = t.vector()) vectors[rid] = *v;
    }
    for (const std::string& rid : rids) {
      if (t.chance(0.1)) cache.update(rid, [&](ScoringRow& r) { r.importance = t.importance(); });
    }
    // The index changes some vectors in place, and tells the matrix.
    for (const std::string& rid : rids) {
      const std::optional<ScoringCache::Slot> slot = cache.slot_of(rid);
      if (!slot || !t.chance(0.1)) continue;
      if (auto v = t.vector()) {
        vectors[rid] = *v;
      } else {
        vectors.erase(rid);
      }
      matrix.forget(*slot);
    }
    // Sometimes every row is current, sometimes the stale ones are asked for.
    if (t.chance(0.5)) {
      matrix.sync(cache, from_map);
      EXPECT_FALSE(matrix.stale(cache));
    }

    RecallOptions o;
    o.memory_type = t.filter(kTypes);
    o.namespace_ = t.filter(kNamespaces);
    o.domain = t.filter(kDomains);
    o.source = t.filter(kSources);
    if (t.chance(0.3)) o.time_window = std::make_pair(2000.0, t.chance(0.5) ? 5000.0 : kNaN);
    o.include_consolidated = t.chance(0.5);  // never applies to the sweep

    std::unordered_set<std::string> known;
    std::vector<uint8_t> known_slots(cache.slot_count(), 0);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (!t.chance(0.1)) continue;
      known.insert(it->first);
      known_slots[it.slot()] = 1;
    }

    const std::vector<float> query = t.vector().value_or(std::vector<float>(kDim, 1.0f));
    const double floor = t.chance(0.5) ? 0.5 : 0.7;
    // A threshold some row meets exactly, or the usual one.
    double threshold = t.chance(0.5) ? 0.15 : 0.0;
    if (threshold == 0.0) {
      for (const auto& [rid, v] : vectors) {
        const double c = consolidate::cosine_similarity(query, v);
        if (!std::isnan(c) && t.chance(0.1)) {
          threshold = c;
          break;
        }
      }
    }

    Reading expected;
    for (const auto& [rid, row] : cache) {
      if (!(row.importance >= floor) || row.consolidation_status != "active") continue;
      if (known.contains(rid) || !recall::filters_admit(row, o)) continue;
      auto v = vectors.find(rid);
      if (v == vectors.end()) {
        expected.kept[rid] = std::nullopt;
        continue;
      }
      const double c = consolidate::cosine_similarity(query, v->second);
      if (c < threshold) continue;
      expected.kept[rid] = c;
    }

    const std::vector<recall::SweepHit> hits = recall::importance_sweep(
        cache, query, floor, threshold, known_slots, o, matrix.rows(), from_map);
    Reading got;
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(hits[i - 1].slot, hits[i].slot);
      }
      got.kept[std::string(cache.rid(hits[i].slot))] = hits[i].cosine;
    }
    ASSERT_EQ(got.kept.size(), expected.kept.size());
    for (const auto& [rid, cos] : expected.kept) {
      ASSERT_TRUE(got.kept.contains(rid)) << rid;
      const std::optional<double>& g = got.kept.at(rid);
      ASSERT_EQ(g.has_value(), cos.has_value()) << rid;
      if (cos) {
        EXPECT_TRUE(same(*g, *cos)) << rid << ": " << *g << " vs " << *cos;
      }
    }

    // A holder that takes some rows by their bound and some by their exact
    // cosine: what it takes and what the sweep keeps are the same rows,
    // each bound holding its row's cosine; a row offered as straddling the
    // threshold may be one the sweep drops.
    struct Taking final : recall::SweepHolder {
      explicit Taking(Table& table) : t(table) {}
      bool hold(ScoringCache::Slot s, double cosine) override {
        if (!t.chance(0.3)) return false;
        exact[s] = cosine;
        return true;
      }
      uint64_t hold_rows(ScoringCache::Slot first, std::span<const double> hi, uint64_t rows,
                         uint64_t straddling) override {
        EXPECT_EQ(hi.size(), static_cast<size_t>(std::bit_width(rows)));
        EXPECT_EQ(straddling & ~rows, 0u);
        uint64_t held = 0;
        for (uint32_t i = 0; i < 64; ++i) {
          if (!(rows >> i & 1) || !t.chance(0.5)) continue;
          (straddling >> i & 1 ? straddled : bounded)[first + i] = hi[i];
          held |= uint64_t{1} << i;
        }
        return held;
      }
      Table& t;
      std::map<ScoringCache::Slot, double> exact;
      std::map<ScoringCache::Slot, double> bounded;
      std::map<ScoringCache::Slot, double> straddled;
    } taking(t);
    const std::vector<recall::SweepHit> left = recall::importance_sweep(
        cache, query, floor, threshold, known_slots, o, matrix.rows(), from_map, &taking);
    size_t covered = left.size() + taking.exact.size() + taking.bounded.size();
    for (const auto& [slot, hi] : taking.straddled) {
      const std::string rid(cache.rid(slot));
      if (!expected.kept.contains(rid)) continue;  // dropped by the sweep's reading
      ++covered;
      ASSERT_TRUE(expected.kept.at(rid)) << rid;
      EXPECT_LE(*expected.kept.at(rid), hi) << rid;
    }
    ASSERT_EQ(covered, expected.kept.size());
    for (size_t i = 1; i < left.size(); ++i) EXPECT_LT(left[i - 1].slot, left[i].slot);
    for (const recall::SweepHit& h : left) {
      EXPECT_TRUE(got.kept.contains(std::string(cache.rid(h.slot))));
      EXPECT_FALSE(taking.exact.contains(h.slot) || taking.bounded.contains(h.slot) ||
                   taking.straddled.contains(h.slot));
    }
    for (const auto& [slot, cos] : taking.exact) {
      const std::string rid(cache.rid(slot));
      ASSERT_TRUE(expected.kept.contains(rid) && expected.kept.at(rid)) << rid;
      EXPECT_TRUE(same(cos, *expected.kept.at(rid))) << rid;
    }
    for (const auto& [slot, hi] : taking.bounded) {
      const std::string rid(cache.rid(slot));
      ASSERT_TRUE(expected.kept.contains(rid) && expected.kept.at(rid)) << rid;
      EXPECT_LE(*expected.kept.at(rid), hi) << rid;
      EXPECT_FALSE(taking.exact.contains(slot));
    }

    recall::Pipeline p(*db, query, o);
    p.now = 9000.0;
    p.sentiment = t.pick(std::vector<double>{0.0, 0.7, -0.9});
    for (const recall::SweepHit& h : hits) {
      const double sim = h.cosine.value_or(0.3);
      const recall::Candidate a = p.score_slot(cache, h.slot, sim);
      const recall::Candidate b = p.score_row(cache.rid(h.slot), cache.at(cache.rid(h.slot)), sim);
      EXPECT_EQ(a.rid, b.rid);
      EXPECT_EQ(a.memory_type, b.memory_type);
      EXPECT_EQ(a.namespace_, b.namespace_);
      EXPECT_EQ(a.domain, b.domain);
      EXPECT_EQ(a.source, b.source);
      EXPECT_EQ(a.emotional_state, b.emotional_state);
      for (auto [x, y] : {std::pair{a.created_at, b.created_at}, {a.importance, b.importance},
                          {a.valence, b.valence}, {a.certainty, b.certainty},
                          {a.similarity, b.similarity}, {a.decay, b.decay},
                          {a.recency, b.recency}, {a.score, b.score}}) {
        EXPECT_TRUE(same(x, y)) << a.rid << ": " << x << " vs " << y;
      }
    }
  }
}


// Every current row of the engine's hot-vector matrix is the vector the
// index shows for the slot's rid, through archive, hydrate, forget, a batch
// record into slots that were freed, and a rebuilt index.
// A run's marks, eight at a time, as the same marks written one by one.
TEST(HeldMarks, ARunsMarksAreEachRowsOwn) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2000; ++round) {
    const size_t n = 1 + rng() % 64;
    const uint64_t lanes = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    const uint64_t held = rng() & rng() & lanes;
    const uint64_t straddling = held & rng();
    uint8_t got[64], want[64];
    std::fill_n(got, 64, uint8_t{0xEE});
    std::fill_n(want, 64, uint8_t{0xEE});
    recall::Pipeline::write_marks(got, n, held, straddling);
    for (size_t i = 0; i < n; ++i) {
      recall::Pipeline::write_marks(want + i, 1, held >> i & 1, straddling >> i & 1);
    }
    ASSERT_TRUE(std::equal(got, got + 64, want)) << "round " << round << ", " << n << " rows";
  }
  // Held rows are marked, straddling ones differently, the others clear.
  uint8_t one[3];
  recall::Pipeline::write_marks(one, 3, 0b110, 0b100);
  EXPECT_EQ(one[0], 0);
  EXPECT_NE(one[1], 0);
  EXPECT_NE(one[2], 0);
  EXPECT_NE(one[1], one[2]);
}

TEST(HotVectorMatrixEngine, RowsFollowTheIndexThroughEveryChange) {
  TempDir dir;
  auto db = must(QuorbinDB::open_new(dir.file("hot.db"), kDim));
  Table t(7);
  auto unit = [&] {
    std::optional<std::vector<float>> v;
    while (!v || std::all_of(v->begin(), v->end(), [](float x) { return x == 0.0f; }) ||
           std::any_of(v->begin(), v->end(), [](float x) { return std::isnan(x); })) {
      v = t.vector();
    }
    return *v;
  };
  auto record = [&](const std::string& text) {
    RecordInput in;
    in.text = text;
    in.embedding = unit();
    return must(db->record(in));
  };
  std::vector<std::string> rids;
  for (int i = 0; i < 40; ++i) rids.push_back(record("memory " + std::to_string(i)));

  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const ScoringCacheView view = db->read_scoring_cache();
    const ScoringCache& cache = view.rows();
    const HotVectorsView hot = db->read_hot_vectors(cache);
    size_t held = 0;
    for (ScoringCache::Slot s = 0; s < cache.slot_count(); ++s) {
      if (!cache.live(s)) continue;
      const std::string rid(cache.rid(s));
      const auto in_index = db->vec_index().vectors_of(std::vector<std::string>{rid})[0];
      switch (hot.rows().at(cache, s)) {
        case HotRow::kHeld: {
          ASSERT_TRUE(in_index) << rid;
          const float* row = hot.rows().row(s);
          EXPECT_TRUE(std::equal(in_index->begin(), in_index->end(), row)) << rid;
          ++held;
          break;
        }
        case HotRow::kAbsent: EXPECT_FALSE(in_index) << rid; break;
        case HotRow::kUnknown: ADD_FAILURE() << rid << " not read after a sync"; break;
      }
    }
    EXPECT_GT(held, 0u);
  };

  check("after record");
  ASSERT_TRUE(must(db->archive(rids[3])));
  check("after archive");
  ASSERT_TRUE(must(db->hydrate(rids[3])));
  check("after hydrate");
  ASSERT_TRUE(must(db->forget(rids[5])));
  ASSERT_TRUE(must(db->forget(rids[6])));
  check("after forget");
  std::vector<RecordInput> batch(3);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].text = "batch " + std::to_string(i);
    batch[i].embedding = unit();
  }
  must(db->record_batch(batch));
  check("after a batch");
  must(db->rebuild_vec_index());
  check("after a rebuild");
}

// Open and a rebuild read every cached memory's vector into the matrix, so
// the first recall finds every row current: no row is left to read.
TEST(HotVectorMatrixEngine, OpenAndRebuildFillEveryRow) {
  TempDir dir;
  const std::string path = dir.file("filled.db");
  {
    auto db = must(QuorbinDB::open_new(path, kDim));
    for (int i = 0; i < 30; ++i) {
      RecordInput in;
      in.text = "memory " + std::to_string(i);
      in.embedding = std::vector<float>(kDim, 0.5f);
      in.embedding[static_cast<size_t>(i) % kDim] = 2.0f;
      must(db->record(in));
    }
    must(db->close());
  }
  auto db = must(QuorbinDB::open_new(path, kDim));
  auto unsynced_rows = [&] {
    std::unique_lock lock(EngineTestAccess::scoring_cache_lock(*db));
    const ScoringCache& cache = EngineTestAccess::scoring_cache(*db);
    std::vector<HotRow> rows;
    for (ScoringCache::Slot s = 0; s < cache.slot_count(); ++s) {
      if (cache.live(s)) rows.push_back(EngineTestAccess::hot_row_unsynced(*db, s));
    }
    return rows;
  };
  const std::vector<HotRow> held(30, HotRow::kHeld);
  EXPECT_EQ(unsynced_rows(), held);
  must(db->rebuild_vec_index());
  EXPECT_EQ(unsynced_rows(), held);
}

}  // namespace
}  // namespace quorbindb
