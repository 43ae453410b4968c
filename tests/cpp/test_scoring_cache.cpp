#include <gtest/gtest.h>

#include "core/base/embedding_codec.h"
#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::TempDir;

constexpr const char* kInsert =
    "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, valence, "
    "half_life, last_access, access_count, consolidation_status, namespace, emotional_state) "
    "VALUES ";

std::shared_ptr<QuorbinDB> reopen_with(const std::string& path, const std::string& rows) {
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    auto w = db->conn();
    must(w->execute_batch(std::string(kInsert) + rows));
  }
  return must(QuorbinDB::open_new(path, 8));
}

TEST(ScoringCache, LoadsEveryMemoryThatIsNotTombstoned) {
  TempDir dir;
  auto db = reopen_with(dir.file("c.db"),
                        "('a', 'episodic', 't', 10, 10, 0.8, -0.5, 60, 11, 3, 'active', 'ns', 'calm'),"
                        "('b', 'semantic', 't', 20, 20, 0.4, 0.5, 70, 21, 4294967297, "
                        "'consolidated', 'default', NULL),"
                        "('c', 'episodic', 't', 30, 30, 0.1, 0, 80, 31, 0, 'tombstoned', 'x', NULL)");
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
  EXPECT_EQ(b.access_count, 1u);  // low 32 bits of the stored count
  EXPECT_EQ(b.consolidation_status, "consolidated");
  EXPECT_FALSE(b.emotional_state.has_value());
}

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
  EngineTestAccess::cache_insert(*db, "r", row);
  EngineTestAccess::cache_mark_consolidated(*db, "r", 0.5);
  EngineTestAccess::cache_mark_consolidated(*db, "absent", 0.5);
  {
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db));
    EXPECT_DOUBLE_EQ(EngineTestAccess::scoring_cache(*db).at("r").importance, 0.4);
    EXPECT_EQ(EngineTestAccess::scoring_cache(*db).at("r").consolidation_status, "consolidated");
    EXPECT_EQ(EngineTestAccess::scoring_cache(*db).size(), 1u);
  }
  row.importance = 0.1;
  EngineTestAccess::cache_insert(*db, "r", row);
  {
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db));
    EXPECT_DOUBLE_EQ(EngineTestAccess::scoring_cache(*db).at("r").importance, 0.1);
    EXPECT_EQ(EngineTestAccess::scoring_cache(*db).at("r").consolidation_status, "active");
  }
  EngineTestAccess::cache_remove(*db, "r");
  EngineTestAccess::cache_remove(*db, "r");
  EXPECT_EQ(must(db->stats(std::nullopt)).scoring_cache_entries, 0u);
}

TEST(EmbeddingForms, ColdFormIsCompressedThenEncrypted) {
  Key32 key;
  key.fill(7);
  const auto provider = EncryptionProvider::from_dek(key);
  const std::vector<float> v = {0.5f, -1.0f, 2.0f, 0.0f};
  // Hot: encrypted plain bytes. Cold: encrypted zstd frame of the plain bytes.
  const auto hot = must(provider.encrypt_bytes(embedding_codec::serialize_f32(v)));
  EXPECT_EQ(hot.size(), 12u + 16u + 16u);
  EXPECT_EQ(embedding_codec::deserialize_f32(must(provider.decrypt_bytes(hot))), v);
  const auto cold = must(provider.encrypt_bytes(must(compression::compress_embedding(v))));
  const auto frame = must(provider.decrypt_bytes(cold));
  EXPECT_EQ(frame[0], 0x28);
  EXPECT_EQ(must(compression::decompress_embedding(frame)), v);
}

}  // namespace
}  // namespace quorbindb
