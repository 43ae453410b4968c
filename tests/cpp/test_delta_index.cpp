/*
 * Tests for DeltaIndex, which answers nearest-neighbour searches over a cold HNSW snapshot
 * combined with a bounded list of appended vectors and tombstones, each tagged with a (rid, seq)
 * pair. Helpers build a snapshot index from a rid-to-vector map, wrap it in a DeltaIndex with a
 * given list capacity, and compute a brute-force cosine ranking that serves as the expected
 * answer. The tests cover input checks, the zero-capacity refusal, seq ordering and idempotence,
 * tombstones, how cold and list hits merge, draining a full list instead of refusing, installing a
 * rebuilt snapshot through a ticket from begin_rebuild, and concurrent use.
 */
#include "core/vector/delta_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/vector/distance.h"

namespace quorbindb {
namespace {

using Vec = std::vector<float>;
using namespace std::chrono_literals;

// Draws each coordinate from a standard normal distribution, so directions are spread evenly and
// cosine ties are practically impossible.
Vec random_vec(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> nd;
  Vec v(dim);
  for (auto& x : v) x = nd(rng);
  return v;
}

// Inserts every entry of the map in key order; an insert failure is recorded as a test failure but
// the partly built index is still returned.
HnswIndex index_of(const std::map<std::string, Vec>& live, size_t dim) {
  HnswIndex idx = HnswIndex::with_params(dim, 16, 200, 200);
  for (const auto& [rid, v] : live) EXPECT_TRUE(idx.insert(rid, v).ok());
  return idx;
}

std::unique_ptr<DeltaIndex> delta_of(const std::map<std::string, Vec>& snapshot, size_t dim,
                                     size_t capacity) {
  return DeltaIndex::from_cold_with_age(index_of(snapshot, dim), capacity, 60s);
}

std::vector<std::string> rids(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Brute-force oracle: sorts (distance, rid) pairs, so equal distances fall back to rid order, and
// returns at most k rids, fewer when the map is smaller.
std::vector<std::string> exact(const std::map<std::string, Vec>& live, const Vec& q, size_t k) {
  std::vector<std::pair<double, std::string>> all;
  for (const auto& [rid, v] : live) all.push_back({cosine_distance(q, v), rid});
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

// On an error it records a failure and returns an empty list, so the caller's own size checks fail
// instead of dereferencing a bad result.
std::vector<VectorHit> must_search(const DeltaIndex& d, const Vec& q, size_t k) {
  auto r = d.search(q, k);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : std::vector<VectorHit>{};
}

// ---------------------------------------------------------------------------

TEST(DeltaIndex, LengthsAreCheckedWithTheirOwnTexts) {
  // A 3-value vector against a 4-dimensional index is refused, and delta_len stays 0, so nothing
  // was stored. Append says "embedding" in its message and search says "query".
  auto d = delta_of({{"a", {1, 0, 0, 0}}}, 4, 256);
  Status s = d->append("x", Vec{1, 2, 3}, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_EQ(s.error().display(), "invalid input: embedding dimension mismatch: expected 4, got 3");
  EXPECT_EQ(d->delta_len(), 0u);

  auto r = d->search(Vec{1, 2, 3, 4, 5}, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid input: query dimension mismatch: expected 4, got 5");
}

TEST(DeltaIndex, KZeroFindsNothing) {
  auto d = delta_of({{"a", {1, 0}}}, 2, 256);
  ASSERT_TRUE(d->append("b", Vec{0, 1}, 1).ok());
  // k of 0 returns no hits even though the snapshot and the list both hold a match.
  EXPECT_TRUE(must_search(*d, Vec{1, 1}, 0).empty());
}

TEST(DeltaIndex, CapacityZeroRefusesAppendsAndStillTakesTombstones) {
  // With capacity 0 every append is refused with IngestQueueFull, and the message reports the
  // current list length as pending ops.
  auto d = delta_of({{"a", {1, 0}}}, 2, 0);
  Status s = d->append("b", Vec{0, 1}, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), QuorbinDbError::Kind::IngestQueueFull);
  EXPECT_EQ(s.error().display(), "ingest queue full (0 pending ops, max=0); retry after 50ms");

  // Tombstones are still accepted at capacity 0. They return false here, for both a snapshot rid
  // and an unknown one, yet each adds a list entry, so delta_len becomes 2 and the next refusal
  // reports 2 pending ops.
  EXPECT_FALSE(d->tombstone("a", 2));
  EXPECT_FALSE(d->tombstone("zzz", 3));
  EXPECT_EQ(d->delta_len(), 2u);
  // Hiding "a" leaves nothing to find.
  EXPECT_TRUE(must_search(*d, Vec{1, 0}, 5).empty());

  s = d->append("b", Vec{0, 1}, 4);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "ingest queue full (2 pending ops, max=0); retry after 50ms");
}

TEST(DeltaIndex, SameRidAndSeqIsIdempotentAndHigherSeqWins) {
  auto d = delta_of({}, 2, 256);
  ASSERT_TRUE(d->append("r", Vec{1, 0}, 5).ok());
  // The repeat of (r, 5) is dropped even though its vector differs; a distance of 0 to (1, 0)
  // proves the first vector was kept.
  ASSERT_TRUE(d->append("r", Vec{0, 1}, 5).ok());  // same (rid, seq): ignored
  EXPECT_EQ(d->delta_len(), 1u);
  auto hits = must_search(*d, Vec{1, 0}, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].distance, 0.0);

  // A higher seq adds a second entry, but search reports r once, with its newest vector, which is
  // orthogonal to the query, so the cosine distance is 1.0.
  ASSERT_TRUE(d->append("r", Vec{0, 1}, 6).ok());
  EXPECT_EQ(d->delta_len(), 2u);
  hits = must_search(*d, Vec{1, 0}, 5);
  ASSERT_EQ(hits.size(), 1u);  // one hit per rid, with its newest vector
  EXPECT_EQ(hits[0].id, "r");
  EXPECT_DOUBLE_EQ(hits[0].distance, 1.0);
}

TEST(DeltaIndex, TombstoneHidesSnapshotRidAndCountsAsEntry) {
  auto d = delta_of({{"a", {1, 0}}, {"b", {0.9f, 0.1f}}}, 2, 256);
  // A tombstone for a snapshot rid returns false yet hides that rid from search.
  EXPECT_FALSE(d->tombstone("a", 1));
  EXPECT_EQ(d->delta_len(), 1u);
  EXPECT_EQ(rids(must_search(*d, Vec{1, 0}, 5)), std::vector<std::string>{"b"});
  EXPECT_FALSE(d->tombstone("never-seen", 2));
  EXPECT_EQ(d->delta_len(), 2u);
  // len counts the 2 snapshot rids plus the 2 list entries, including the tombstone for a rid
  // nobody holds.
  EXPECT_EQ(d->len(), 2u + 2u);
}

TEST(DeltaIndex, TombstoneMarksFirstLiveEntryOnly) {
  auto d = delta_of({}, 2, 256);
  ASSERT_TRUE(d->append("r", Vec{1, 0}, 5).ok());
  ASSERT_TRUE(d->append("r", Vec{0, 1}, 7).ok());
  // The seq-6 tombstone marks the seq-5 entry, the first live one, returns true, and adds no
  // entry, since delta_len stays 2.
  EXPECT_TRUE(d->tombstone("r", 6));
  EXPECT_EQ(d->delta_len(), 2u);
  auto hits = must_search(*d, Vec{0, 1}, 5);
  ASSERT_EQ(hits.size(), 1u);  // the seq-7 entry is still newest
  EXPECT_EQ(hits[0].id, "r");
  EXPECT_EQ(hits[0].distance, 0.0);

  EXPECT_TRUE(d->tombstone("r", 8));  // marks the seq-7 entry
  EXPECT_TRUE(must_search(*d, Vec{0, 1}, 5).empty());
}

TEST(DeltaIndex, ChangedRidAppearsOnceWithItsNewVector) {
  auto d = delta_of({{"a", {1, 0, 0}}, {"b", {0, 1, 0}}, {"c", {0, 0, 1}}}, 3, 256);
  // "a" is re-embedded onto the third axis. Against query (1, 0, 0) its new distance is 1.0, and
  // the old cold copy at distance 0 must not also appear.
  ASSERT_TRUE(d->append("a", Vec{0, 0, 1}, 1).ok());
  auto hits = must_search(*d, Vec{1, 0, 0}, 10);
  ASSERT_EQ(hits.size(), 3u);
  size_t a_count = 0;
  for (const auto& h : hits) {
    if (h.id == "a") {
      ++a_count;
      EXPECT_DOUBLE_EQ(h.distance, 1.0);
    }
  }
  EXPECT_EQ(a_count, 1u);
}

TEST(DeltaIndex, ColdHitsComeFirstAmongEqualDistances) {
  // (1, 2) and (2, 4) point the same way, so both entries sit at the same distance and only the
  // tie rule orders them.
  auto d = delta_of({{"cold", {1, 2}}}, 2, 256);
  ASSERT_TRUE(d->append("delta", Vec{1, 2}, 1).ok());
  auto hits = must_search(*d, Vec{2, 4}, 2);
  ASSERT_EQ(rids(hits), (std::vector<std::string>{"cold", "delta"}));
  EXPECT_EQ(hits[0].distance, hits[1].distance);
}

TEST(DeltaIndex, NanEntriesRankLast) {
  auto d = delta_of({{"a", {1, 0}}}, 2, 256);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN coordinate makes that entry's distance NaN. It must sort after b (distance 1), not
  // compare as smaller and jump ahead.
  ASSERT_TRUE(d->append("n", Vec{nan, 1}, 1).ok());
  ASSERT_TRUE(d->append("b", Vec{0, 1}, 2).ok());
  auto hits = must_search(*d, Vec{1, 0}, 3);
  ASSERT_EQ(rids(hits), (std::vector<std::string>{"a", "b", "n"}));
  EXPECT_TRUE(std::isnan(hits[2].distance));
}

TEST(DeltaIndex, FullListDrainsInsteadOfRefusing) {
  std::mt19937 rng(3);
  std::map<std::string, Vec> live;
  for (int i = 0; i < 20; ++i) live["s" + std::to_string(i)] = random_vec(rng, 3);
  // Capacity 4 with 30 appends: the list never grows past 4, so each full list is drained into the
  // cold side instead of the append being refused. dirty_since is empty before any change and set
  // once changes exist.
  auto d = delta_of(live, 3, 4);
  EXPECT_FALSE(d->dirty_since().has_value());

  uint64_t seq = 0;
  for (int i = 0; i < 30; ++i) {
    std::string rid = "n" + std::to_string(i);
    live[rid] = random_vec(rng, 3);
    ASSERT_TRUE(d->append(rid, live[rid], ++seq).ok()) << i;
    EXPECT_LE(d->delta_len(), 4u);
    if (i % 3 == 0) {
      // Odd i removes a snapshot rid "s(i/2)" and even i removes an already appended "n(i/2)", for
      // example i=3 removes s1 and i=6 removes n3. Ten removals leave 40 live rids, under the 60
      // asked for, so the whole ranking is compared.
      std::string gone = i % 2 ? "s" + std::to_string(i / 2) : "n" + std::to_string(i / 2);
      d->tombstone(gone, ++seq);
      live.erase(gone);
    }
  }
  EXPECT_TRUE(d->dirty_since().has_value());
  for (int q = 0; q < 20; ++q) {
    Vec query = random_vec(rng, 3);
    EXPECT_EQ(rids(must_search(*d, query, 60)), exact(live, query, 60));
  }
}

TEST(DeltaIndex, DefaultCapacityTakesTheNextAppendAfterTheFirst256) {
  auto d = delta_of({{"a", {1, 0}}}, 2, 256);
  std::mt19937 rng(4);
  // 256 appends fill the list exactly without a drain.
  for (uint64_t i = 1; i <= 256; ++i) ASSERT_TRUE(d->append(std::to_string(i), random_vec(rng, 2), i).ok());
  EXPECT_EQ(d->delta_len(), 256u);
  // The 257th append drains the 256 entries and then holds only itself, while len counts 1
  // snapshot rid + 256 drained + 1 listed.
  ASSERT_TRUE(d->append("257", random_vec(rng, 2), 257).ok());
  EXPECT_EQ(d->delta_len(), 1u);
  EXPECT_EQ(d->len(), 1u + 256u + 1u);
}

// Many appends and tombstones through one index end in the same searches as
// an index built afresh from what is left. Low-dimensional data keeps the
// graph search exact, so the comparison is by rid.
TEST(DeltaIndex, DrainedIndexSearchesLikeAFreshOne) {
  const size_t dim = 6;
  std::mt19937 rng(5);
  std::map<std::string, Vec> live;
  for (int i = 0; i < 1000; ++i) live["s" + std::to_string(i)] = random_vec(rng, dim);
  auto d = delta_of(live, dim, 256);

  uint64_t seq = 0;
  std::vector<std::string> all_rids;
  for (const auto& [rid, v] : live) all_rids.push_back(rid);
  for (int i = 0; i < 10000; ++i) {
    std::string rid = "n" + std::to_string(i);
    // Every tenth append re-embeds an existing memory instead.
    if (i % 10 == 9) rid = all_rids[rng() % all_rids.size()];
    Vec v = random_vec(rng, dim);
    ASSERT_TRUE(d->append(rid, v, ++seq).ok()) << i;
    live[rid] = v;
    all_rids.push_back(rid);
    if (i % 10 == 4) {
      std::string gone = all_rids[rng() % all_rids.size()];
      d->tombstone(gone, ++seq);
      live.erase(gone);
    }
  }
  // About 11,000 operations went through a list of 256, so many drains must have happened.
  EXPECT_LE(d->delta_len(), 256u);

  // Built directly with the constructor from what remains, so its answers are the reference for
  // the drained one.
  DeltaIndex fresh(index_of(live, dim), 256, 60s);
  for (int q = 0; q < 200; ++q) {
    Vec query = random_vec(rng, dim);
    auto got = rids(must_search(*d, query, 10));
    EXPECT_EQ(got, rids(must_search(fresh, query, 10)));
    EXPECT_EQ(got, exact(live, query, 10));
  }
}

TEST(DeltaIndex, LateLowerSeqChangeLosesToADrainedNewerOne) {
  // Capacity 2: the third append drains r@10 and x@11 into the cold side.
  auto d = delta_of({}, 2, 2);
  ASSERT_TRUE(d->append("r", Vec{1, 0}, 10).ok());
  ASSERT_TRUE(d->append("x", Vec{-1, 0}, 11).ok());
  ASSERT_TRUE(d->append("y", Vec{-1, -1}, 12).ok());  // drains r and x
  // r@9 arrives after r@10 was drained; since 9 < 10, search must still return r's seq-10 vector
  // (1, 0) at distance 0.
  ASSERT_TRUE(d->append("r", Vec{0, 1}, 9).ok());     // older than what was drained
  auto hits = must_search(*d, Vec{1, 0}, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "r");
  EXPECT_EQ(hits[0].distance, 0.0);
  // The drained (rid, seq) itself is known: appending it again is a no-op.
  size_t before = d->delta_len();
  ASSERT_TRUE(d->append("r", Vec{1, 0}, 10).ok());
  EXPECT_EQ(d->delta_len(), before);
}

// begin_rebuild marks when the build reads the database. Changes made after that point and drained
// before install_cold are missing from the built snapshot, so install must replay them while
// keeping the list as it is.
TEST(DeltaIndex, InstallKeepsListAndReplaysDrainsOfTheBuildWindow) {
  std::mt19937 rng(6);
  std::map<std::string, Vec> db;  // what the database holds
  for (int i = 0; i < 50; ++i) db["s" + std::to_string(i)] = random_vec(rng, 4);
  auto d = delta_of(db, 4, 3);
  uint64_t seq = 0;

  // Drained before the build starts: the database already has these.
  for (int i = 0; i < 4; ++i) {
    std::string rid = "early" + std::to_string(i);
    db[rid] = random_vec(rng, 4);
    ASSERT_TRUE(d->append(rid, db[rid], ++seq).ok());
  }
  d->tombstone("s0", ++seq);
  db.erase("s0");

  // Taken after the early drains and the s0 removal, so these are already in db and in the built
  // index.
  auto ticket = d->begin_rebuild();
  HnswIndex built = index_of(db, 4);  // the build reads the database here

  // Changes after the read, drained before the install.
  std::map<std::string, Vec> live = db;
  // Seven appends at capacity 3 force drains inside the build window. s1 and early1 are removed
  // after the read, so the built index still holds them and install must drop them again.
  for (int i = 0; i < 7; ++i) {
    std::string rid = "late" + std::to_string(i);
    live[rid] = random_vec(rng, 4);
    ASSERT_TRUE(d->append(rid, live[rid], ++seq).ok());
  }
  d->tombstone("s1", ++seq);
  live.erase("s1");
  d->tombstone("early1", ++seq);
  live.erase("early1");
  const size_t list_before = d->delta_len();

  d->install_cold(std::move(built), std::move(ticket));
  EXPECT_EQ(d->delta_len(), list_before);
  for (int q = 0; q < 20; ++q) {
    Vec query = random_vec(rng, 4);
    EXPECT_EQ(rids(must_search(*d, query, 100)), exact(live, query, 100));
  }

  // An abandoned build leaves nothing behind for the next one.
  { auto dropped = d->begin_rebuild(); }
  auto next = d->begin_rebuild();
  d->install_cold(index_of(live, 4), std::move(next));
  for (int q = 0; q < 20; ++q) {
    Vec query = random_vec(rng, 4);
    EXPECT_EQ(rids(must_search(*d, query, 100)), exact(live, query, 100));
  }
}

TEST(DeltaIndex, LenAfterInstallIsNewSnapshotPlusList) {
  auto d = delta_of({{"a", {1, 0}}}, 2, 256);
  ASSERT_TRUE(d->append("b", Vec{0, 1}, 1).ok());
  d->tombstone("c", 2);
  // One snapshot rid plus two list entries, the append and the tombstone for a rid not in the
  // snapshot.
  EXPECT_EQ(d->len(), 1u + 2u);
  d->install_cold(index_of({{"a", {1, 0}}, {"b", {0, 1}}, {"d", {1, 1}}}, 2), d->begin_rebuild());
  // After install the new snapshot holds 3 rids, and the two list entries are still counted: 3 +
  // 2.
  EXPECT_EQ(d->len(), 3u + 2u);
}

TEST(DeltaIndex, ConcurrentWritersAndReaders) {
  const size_t dim = 8;
  // Capacity 16 with 1,200 appends from four writers makes drains happen while readers search.
  auto d = delta_of({}, dim, 16);
  std::atomic<uint64_t> seq{0};
  std::atomic<bool> done{false};
  // Each writer touches only its own map, so these need no lock, and the atomic seq gives every
  // operation a distinct seq.
  std::vector<std::map<std::string, Vec>> written(4);

  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      while (!done.load()) {
        auto r = d->search(random_vec(rng, dim), 5);
        ASSERT_TRUE(r.ok());
        EXPECT_LE(r->size(), 5u);
        (void)d->len();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(200 + t);
      for (int i = 0; i < 300; ++i) {
        std::string rid = "w" + std::to_string(t) + "-" + std::to_string(i);
        Vec v = random_vec(rng, dim);
        ASSERT_TRUE(d->append(rid, v, ++seq).ok());
        written[t][rid] = v;
        // Every seventh rid of a writer is tombstoned right after its append, so deletes also race
        // with readers and drains.
        if (i % 7 == 0) {
          d->tombstone(rid, ++seq);
          written[t].erase(rid);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();

  // After all threads finish, each surviving vector used as its own query must come back as the
  // top hit under its own rid.
  for (const auto& per : written) {
    for (const auto& [rid, v] : per) {
      auto hits = must_search(*d, v, 1);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].id, rid);
    }
  }
}

}  // namespace
}  // namespace quorbindb
