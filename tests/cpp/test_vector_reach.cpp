// Vector search stays sound through every change the engine makes to its
// index: random sequences of records, forgets, tier moves, corrections,
// rebuilds and reopens, run against a model of which memories are active and
// hot. Small list capacities drain the list into the graph every few
// changes; the default one drains only after 256.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::TempDir;
using testing::ScopedEnv;

// A small dimension keeps random vectors cheap while still letting each one be its own nearest
// neighbour.
constexpr size_t kDim = 8;

// The expected state of one memory; only active and hot memories may appear in search results.
struct ModelMemory {
  std::vector<float> vector;
  bool active = true;
  bool hot = true;
  bool searchable() const { return active && hot; }
};

// capacity goes to QUORBINDB_DELTA_MAX; reopen_per_mille is the chance per step, out of 1000, of
// closing and reopening the database.
struct ReachCase {
  size_t capacity;
  uint64_t seed;
  size_t steps;
  int reopen_per_mille;  // rare with the default capacity, so the list fills
};

void PrintTo(const ReachCase& c, std::ostream* os) {
  *os << "capacity " << c.capacity << ", seed " << c.seed << ", " << c.steps << " steps";
}

class VectorReach : public ::testing::TestWithParam<ReachCase> {
 protected:
  void SetUp() override {
    // The variable is set before the first open, so every database this fixture opens sees it.
    capacity_env_ = std::make_unique<ScopedEnv>("QUORBINDB_DELTA_MAX",
                                                std::to_string(GetParam().capacity));
    rng_.seed(GetParam().seed);
    path_ = dir_.file("reach.db");
    reopen();
  }

  void reopen() {
    // The old handle is dropped before the same file is opened again.
    db_.reset();
    OpenOptions options;
    options.path = path_;
    options.embedding_dim = kDim;
    // The level seed comes from rng_, so each run is fully determined by the case's seed.
    options.hooks.hnsw_level_seed = rng_();
    db_ = must(QuorbinDB::open(options));
  }

  std::vector<float> random_vector() {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng_);
    return v;
  }

  // A rid of the model picked uniformly among those `keep` accepts.
  template <typename Pred>
  std::optional<std::string> pick(Pred keep) {
    std::vector<const std::string*> matching;
    for (const auto& [rid, m] : model_) {
      if (keep(m)) matching.push_back(&rid);
    }
    if (matching.empty()) return std::nullopt;
    // matching is not empty here, so the range 0..size-1 is valid.
    return *matching[std::uniform_int_distribution<size_t>(0, matching.size() - 1)(rng_)];
  }

  size_t hot_active() const {
    return static_cast<size_t>(std::count_if(model_.begin(), model_.end(), [](const auto& e) {
      return e.second.searchable();
    }));
  }

  void record() {
    std::vector<float> v = random_vector();
    std::string rid = must(testing::record(*db_, "note", "episodic", 0.5, 0.0, 604800.0,
                                           json::Value::object(), v, "default", 0.8, "general",
                                           "user", std::nullopt));
    // A new model entry starts out active and hot.
    model_[rid] = ModelMemory{std::move(v)};
  }

  // One random operation, records weighted most so the index keeps growing.
  void step() {
    // For example, 40 gives a reopen on about 4% of steps; a reopen step does nothing else.
    if (std::uniform_int_distribution<int>(0, 999)(rng_) < GetParam().reopen_per_mille) {
      reopen();
      return;
    }
    // Roll shares: 45% record, 15% forget, 10% archive, 10% hydrate, 5% evict, 11% correct, 4%
    // rebuild.
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
    if (roll < 45) {
      record();
    } else if (roll < 60) {
      if (auto rid = pick([](const ModelMemory& m) { return m.active; })) {
        EXPECT_TRUE(must(db_->forget(*rid)));
        model_[*rid].active = false;
      }
    } else if (roll < 70) {
      if (auto rid = pick([](const ModelMemory& m) { return m.searchable(); })) {
        EXPECT_TRUE(must(db_->archive(*rid)));
        model_[*rid].hot = false;
      }
    } else if (roll < 80) {
      // This can pick a forgotten memory that was archived; it becomes hot again but stays
      // unsearchable.
      if (auto rid = pick([](const ModelMemory& m) { return !m.hot; })) {
        EXPECT_TRUE(must(db_->hydrate(*rid)));
        model_[*rid].hot = true;
      }
    } else if (roll < 85) {
      const size_t hot = hot_active();
      // keep is the hot active count minus 1 to 12, floored at zero: with 5 searchable and a draw
      // of 8, keep is 0. The rids that evict returns are marked cold, and the count must then
      // equal keep.
      const size_t keep = hot - std::min<size_t>(hot, std::uniform_int_distribution<size_t>(1, 12)(rng_));
      for (const std::string& rid : must(db_->evict(keep))) model_.at(rid).hot = false;
      EXPECT_EQ(hot_active(), keep);
    } else if (roll < 96) {
      if (auto rid = pick([](const ModelMemory& m) { return m.active; })) {
        CorrectInput in;
        in.rid = *rid;
        in.new_text = "corrected";
        in.embedding = random_vector();
        CorrectionResult r = must(db_->correct(in));
        model_[*rid].active = false;
        // A correction retires the old rid and adds a new, searchable one under the new embedding.
        model_[r.corrected_rid] = ModelMemory{std::move(in.embedding)};
      }
    } else {
      // A rebuild must report exactly as many entries as the model has searchable memories.
      EXPECT_EQ(must(db_->rebuild_vec_index()), hot_active());
    }
  }

  // Every searchable memory is the first hit for its own vector, and no
  // other memory is ever a hit.
  void check(size_t at_step) {
    for (const auto& [rid, m] : model_) {
      // A searchable memory asks for 1 hit, which must be itself. Any other memory asks for 3, and
      // every hit must be searchable. model_.at throws on an id the model never saw.
      const auto hits = must(db_->vec_index().search(m.vector, m.searchable() ? 1 : 3));
      if (m.searchable()) {
        ASSERT_FALSE(hits.empty()) << "step " << at_step << ": nothing for " << rid;
        ASSERT_EQ(hits[0].id, rid) << "step " << at_step;
      }
      for (const VectorHit& h : hits) {
        ASSERT_TRUE(model_.at(h.id).searchable()) << "step " << at_step << ": " << h.id;
      }
    }
  }

  // Members are destroyed in reverse order, so db_ closes before the environment variable is
  // restored and the directory is removed.
  TempDir dir_;
  std::unique_ptr<ScopedEnv> capacity_env_;
  std::mt19937_64 rng_;
  std::string path_;
  std::shared_ptr<QuorbinDB> db_;
  std::map<std::string, ModelMemory> model_;
};

TEST_P(VectorReach, EveryActiveHotMemoryIsTheFirstHitForItsOwnVector) {
  const size_t steps = GetParam().steps;
  for (size_t i = 1; i <= steps; ++i) {
    step();
    if (i % 25 == 0 || i == steps) {
      check(i);
      // A failed ASSERT in check only returns from check, so the test stops here instead of
      // running more steps.
      if (HasFatalFailure()) return;
    }
  }
}

// Capacities 1 to 8 drain the list into the graph often and reopen on 4% of steps; capacity 256
// runs 900 steps with 0.2% reopens, so the list fills.
INSTANTIATE_TEST_SUITE_P(
    Capacities, VectorReach,
    ::testing::Values(ReachCase{1, 1, 300, 40}, ReachCase{1, 2, 300, 40},
                      ReachCase{2, 3, 300, 40}, ReachCase{3, 4, 300, 40},
                      ReachCase{8, 5, 300, 40}, ReachCase{8, 6, 300, 40},
                      ReachCase{256, 7, 900, 2}, ReachCase{256, 8, 900, 2}),
    [](const auto& info) {
      return "capacity" + std::to_string(info.param.capacity) + "_seed" +
             std::to_string(info.param.seed);
    });

}  // namespace
}  // namespace quorbindb
