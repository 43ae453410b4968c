/*
 * Tests the engine's in-memory scoring cache and the slot table behind it. It checks rows loaded
 * from the memories table when a database is reopened, the error raised on a mistyped column, and
 * direct edits made through EngineTestAccess. Reads hold the cache's shared lock. Two seeded churn
 * tests compare the table with a std::map: one checks slot indexing and reuse, the other checks
 * the per-run input maxima that bound each kRunSlots-sized run. A last test checks the hot and
 * cold encrypted byte forms of an embedding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "core/base/embedding_codec.h"
#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::TempDir;

// Rows appended after this must supply all 13 values in this column order.
constexpr const char* kInsert =
    "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, valence, "
    "half_life, last_access, access_count, consolidation_status, namespace, emotional_state) "
    "VALUES ";

// The first handle lives in its own scope so it is released before the second open, which builds
// the cache by loading stored rows.
std::shared_ptr<QuorbinDB> reopen_with(const std::string& path, const std::string& rows) {
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    auto w = db->conn();
    must(w->execute_batch(std::string(kInsert) + rows));
  }
  return must(QuorbinDB::open_new(path, 8));
}

// The 'c' row is tombstoned and must be absent, leaving two entries.
TEST(ScoringCache, LoadsEveryMemoryThatIsNotTombstoned) {
  TempDir dir;
  auto db = reopen_with(dir.file("c.db"),
                        "('a', 'episodic', 't', 10, 10, 0.8, -0.5, 60, 11, 3, 'active', 'ns', 'calm'),"
                        "('b', 'semantic', 't', 20, 20, 0.4, 0.5, 70, 21, 4294967297, "
                        "'consolidated', 'default', NULL),"
                        "('c', 'episodic', 't', 30, 30, 0.1, 0, 80, 31, 0, 'tombstoned', 'x', NULL)");
  // The lock is held for the whole test so the cache cannot change while its rows are read.
  std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db));
  const ScoringCache& cache = EngineTestAccess::scoring_cache(*db);
  ASSERT_EQ(cache.size(), 2u);
  const ScoringRow& a = cache.at("a");
  EXPECT_DOUBLE_EQ(a.created_at, 10);
  EXPECT_DOUBLE_EQ(a.importance, 0.8);
  EXPECT_DOUBLE_EQ(a.half_life, 60);
  EXPECT_DOUBLE_EQ(a.last_access, 11);
  EXPECT_DOUBLE_EQ(a.valence, -0.5);
  EXPECT_EQ(a.consolidation_status, "active");
  EXPECT_EQ(a.memory_type, "episodic");
  EXPECT_EQ(a.namespace_, "ns");
  EXPECT_EQ(a.access_count, 3u);
  EXPECT_EQ(a.emotional_state, std::optional<std::string>("calm"));
  const ScoringRow& b = cache.at("b");
  // 4294967297 is 2^32 + 1, so keeping its low 32 bits leaves 1.
  EXPECT_EQ(b.access_count, 1u);  // low 32 bits of the stored count
  EXPECT_EQ(b.consolidation_status, "consolidated");
  EXPECT_FALSE(b.emotional_state.has_value());
}

// A text value in created_at makes the whole reopen fail with a Database error.
TEST(ScoringCache, WrongColumnTypeFailsOpen) {
  TempDir dir;
  const std::string path = dir.file("bad.db");
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    auto w = db->conn();
    must(w->execute_batch(std::string(kInsert) +
                          "('a', 'episodic', 't', 'yesterday', 1, 0.5, 0, 1, 1, 0, 'active', "
                          "'default', NULL)"));
  }
  auto r = QuorbinDB::open_new(path, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Database);
}

TEST(ScoringCache, UpdatesReplaceRemoveAndMarkConsolidated) {
  auto db = must(QuorbinDB::open_new(":memory:", 8));
  ScoringRow row;
  row.importance = 0.8;
  row.consolidation_status = "active";
  // Calls that change the cache are made without the test taking the lock itself.
  EngineTestAccess::cache_insert(*db, "r", row);
  // Marking multiplies importance by the factor (0.8 × 0.5 = 0.4) and sets the status to
  // "consolidated".
  EngineTestAccess::cache_mark_consolidated(*db, "r", 0.5);
  // An unknown rid is ignored: no entry is added and the size stays 1.
  EngineTestAccess::cache_mark_consolidated(*db, "absent", 0.5);
  {
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db));
    EXPECT_DOUBLE_EQ(EngineTestAccess::scoring_cache(*db).at("r").importance, 0.4);
    EXPECT_EQ(EngineTestAccess::scoring_cache(*db).at("r").consolidation_status, "consolidated");
    EXPECT_EQ(EngineTestAccess::scoring_cache(*db).size(), 1u);
  }
  row.importance = 0.1;
  // Inserting over an existing rid replaces the whole row, so the status returns to "active".
  EngineTestAccess::cache_insert(*db, "r", row);
  {
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db));
    EXPECT_DOUBLE_EQ(EngineTestAccess::scoring_cache(*db).at("r").importance, 0.1);
    EXPECT_EQ(EngineTestAccess::scoring_cache(*db).at("r").consolidation_status, "active");
  }
  EngineTestAccess::cache_remove(*db, "r");
  // A second removal of the same rid must do nothing, and stats then counts zero entries.
  EngineTestAccess::cache_remove(*db, "r");
  EXPECT_EQ(must(db->stats(std::nullopt)).scoring_cache_entries, 0u);
}

// The table against a plain map under random inserts, replacements,
// removals and re-adds: the same rows, every live slot indexed once, freed
// slots reused before the table grows.
TEST(ScoringCache, TableMatchesAMapThroughChurn) {
  // Fixed seed so a failing run can be replayed.
  std::mt19937 rng(7);
  ScoringCache table;
  std::map<std::string, ScoringRow> model;
  const std::vector<std::string> statuses = {"active", "consolidated", "archived"};
  for (int step = 0; step < 4000; ++step) {
    // Only 300 distinct rids over 4000 steps, so replacements and re-adds are frequent.
    const std::string rid = "r" + std::to_string(rng() % 300);
    if (rng() % 3 == 0) {
      // Free slots are slot_count minus size. An erase frees one slot without shrinking
      // slot_count.
      const size_t free_before = table.slot_count() - table.size();
      const bool had = model.erase(rid) > 0;
      EXPECT_EQ(table.erase(rid), had ? 1u : 0u);
      EXPECT_EQ(table.slot_count() - table.size(), free_before + (had ? 1 : 0));
      continue;
    }
    ScoringRow row;
    row.importance = static_cast<double>(rng() % 1000) / 1000.0;
    row.valence = -row.importance;
    row.access_count = rng() % 50;
    row.consolidation_status = statuses[rng() % statuses.size()];
    row.memory_type = rng() % 2 ? "episodic" : "semantic";
    row.domain = "d" + std::to_string(rng() % 5);
    if (rng() % 2) row.emotional_state = "calm";
    const size_t slots_before = table.slot_count();
    const bool fresh = !model.contains(rid);
    // Read before the insert to predict whether a new rid reuses a freed slot or grows the table.
    const bool had_free = table.slot_count() > table.size();
    table.insert_or_assign(rid, row);
    model[rid] = row;
    // A new rid takes a freed slot when there is one.
    EXPECT_EQ(table.slot_count(), slots_before + (fresh && !had_free ? 1 : 0));
  }
  ASSERT_EQ(table.size(), model.size());
  // The set checks that no two rids share a slot.
  std::set<ScoringCache::Slot> slots;
  for (auto it = table.begin(); it != table.end(); ++it) {
    ASSERT_TRUE(model.contains(it->first));
    const ScoringRow& want = model.at(it->first);
    EXPECT_EQ(it->second.importance, want.importance);
    EXPECT_EQ(it->second.valence, want.valence);
    EXPECT_EQ(it->second.access_count, want.access_count);
    EXPECT_EQ(it->second.consolidation_status, want.consolidation_status);
    EXPECT_EQ(it->second.memory_type, want.memory_type);
    EXPECT_EQ(it->second.domain, want.domain);
    EXPECT_EQ(it->second.emotional_state, want.emotional_state);
    // Slot and rid must map to each other in both directions.
    EXPECT_TRUE(table.live(it.slot()));
    EXPECT_EQ(table.rid(it.slot()), it->first);
    EXPECT_EQ(table.slot_of(it->first), it.slot());
    slots.insert(it.slot());
  }
  EXPECT_EQ(slots.size(), model.size());
  size_t live = 0;
  // Counts live slots by scanning every slot, independently of the iterator.
  for (ScoringCache::Slot s = 0; s < table.slot_count(); ++s) live += table.live(s) ? 1 : 0;
  EXPECT_EQ(live, model.size());
  // An unknown rid has no interned id.
  EXPECT_EQ(table.id_of("never stored"), StringInterner::kNone);
}

// Every run's maxima cover each row stored in it through inserts, updates,
// removals and reused slots; a row outside the bounds' domain marks its run
// for good; a run only filled holds its rows' very maxima.
TEST(ScoringCache, RunMaximaCoverTheirRowsThroughChurn) {
  std::mt19937 rng(11);
  ScoringCache table;
  std::map<std::string, ScoringRow> model;
  // Holds run indexes, found as slot / kRunSlots.
  std::set<size_t> marked;  // runs that were given a row outside the domain
  const auto unit = [&rng] { return static_cast<double>(rng() % 100000) / 100000.0; };
  // Picks the valence bound by sign. A size below 1e-10 falls in the "none" bucket, so 0.0 and
  // -0.0 both land there.
  const auto covered = [](const scoring::InputMaxima& m, const ScoringRow& row) {
    const double magnitude = std::fabs(row.valence);
    const double kind = magnitude < 1e-10          ? m.none
                        : std::signbit(row.valence) ? m.negative
                                                    : m.positive;
    return row.importance <= m.importance && row.half_life <= m.half_life &&
           row.last_access <= m.last_access && row.created_at <= m.created_at &&
           magnitude <= kind;
  };
  // A first fill, no churn: each run's maxima are its rows' own.
  for (int i = 0; i < 150; ++i) {
    ScoringRow row;
    row.importance = unit();
    row.half_life = 1 + 1e6 * unit();
    row.last_access = 1e9 * unit();
    row.created_at = 1e9 * unit();
    // Every third row has zero valence so the "none" bucket is filled as well.
    row.valence = i % 3 == 0 ? 0.0 : 2 * unit() - 1;
    table.insert_or_assign("r" + std::to_string(i), row);
    model["r" + std::to_string(i)] = row;
  }
  // 150 rows in fresh slots fill exactly three runs.
  ASSERT_EQ(table.run_maxima().size(), 3u);
  for (size_t run = 0; run < 3; ++run) {
    scoring::InputMaxima want;
    for (auto s = static_cast<ScoringCache::Slot>(run * ScoringCache::kRunSlots);
         s < std::min<size_t>((run + 1) * ScoringCache::kRunSlots, 150); ++s) {
      const ScoringRow row = table.row_at(s);
      want.add(row.importance, row.half_life, row.last_access, row.created_at, row.valence);
    }
    const scoring::InputMaxima& got = table.run_maxima()[run];
    EXPECT_EQ(got.importance, want.importance);
    EXPECT_EQ(got.half_life, want.half_life);
    EXPECT_EQ(got.last_access, want.last_access);
    EXPECT_EQ(got.created_at, want.created_at);
    EXPECT_EQ(got.none, want.none);
    EXPECT_EQ(got.positive, want.positive);
    EXPECT_EQ(got.negative, want.negative);
    // All values are finite, so every run stays inside the domain.
    EXPECT_TRUE(got.in_domain);
  }
  for (int step = 0; step < 6000; ++step) {
    const std::string rid = "r" + std::to_string(rng() % 400);
    if (rng() % 3 == 0) {
      model.erase(rid);
      table.erase(rid);
      continue;
    }
    // An update starts from the stored row, so importance can fall to half its current value.
    ScoringRow row = model.contains(rid) ? model[rid] : ScoringRow{};
    // Updates as reinforcement makes them (later access, longer half-life)
    // and as a caller's edit may (any value, even a lower one).
    row.importance = rng() % 2 ? unit() : row.importance * 0.5;
    row.half_life = 1 + 1e6 * unit();
    row.last_access = 1e9 * unit();
    row.created_at = 1e9 * unit();
    row.valence = 2 * unit() - 1;
    // A NaN half-life every 997 steps puts that row outside the bounds' domain.
    if (step % 997 == 0) row.half_life = std::numeric_limits<double>::quiet_NaN();
    table.insert_or_assign(rid, row);
    model[rid] = row;
    const ScoringCache::Slot s = *table.slot_of(rid);
    // Records the run of the slot that held the NaN row.
    if (std::isnan(row.half_life)) marked.insert(s / ScoringCache::kRunSlots);
  }
  // One maxima entry per started run: ceil(slot_count / kRunSlots).
  ASSERT_EQ(table.run_maxima().size(),
            (table.slot_count() + ScoringCache::kRunSlots - 1) / ScoringCache::kRunSlots);
  // Makes sure the out-of-domain path was actually exercised.
  ASSERT_FALSE(marked.empty());
  for (size_t run = 0; run < table.run_maxima().size(); ++run) {
    // A marked run stays out of the domain even after its NaN row is erased or replaced.
    EXPECT_EQ(table.run_maxima()[run].in_domain, !marked.contains(run)) << run;
  }
  for (const auto& [rid, row] : model) {
    const ScoringCache::Slot s = *table.slot_of(rid);
    const scoring::InputMaxima& m = table.run_maxima()[s / ScoringCache::kRunSlots];
    // After churn the bounds only need to cover each row, not equal its values, and out-of-domain
    // runs promise nothing.
    if (m.in_domain) {
      EXPECT_TRUE(covered(m, row)) << rid;
    }
  }
}

TEST(EmbeddingForms, ColdFormIsCompressedThenEncrypted) {
  Key32 key;
  key.fill(7);
  const auto provider = EncryptionProvider::from_dek(key);
  const std::vector<float> v = {0.5f, -1.0f, 2.0f, 0.0f};
  // Hot: encrypted plain bytes. Cold: encrypted zstd frame of the plain bytes.
  const auto hot = must(provider.encrypt_bytes(embedding_codec::serialize_f32(v)));
  // Four f32 values are 16 plaintext bytes, plus 28 bytes (12 + 16) added by encrypt_bytes.
  EXPECT_EQ(hot.size(), 12u + 16u + 16u);
  EXPECT_EQ(embedding_codec::deserialize_f32(must(provider.decrypt_bytes(hot))), v);
  const auto cold = must(provider.encrypt_bytes(must(compression::compress_embedding(v))));
  const auto frame = must(provider.decrypt_bytes(cold));
  // 0x28 is the first byte of the zstd frame magic number, so the decrypted cold form is a raw
  // zstd frame.
  EXPECT_EQ(frame[0], 0x28);
  EXPECT_EQ(must(compression::decompress_embedding(frame)), v);
}

}  // namespace
}  // namespace quorbindb
