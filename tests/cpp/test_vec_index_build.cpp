/*
 * Tests how the engine builds its vector index when a database is opened or rebuilt. Rows are
 * inserted straight into the memories table, the engine is reopened, and the index is checked by
 * entry count and nearest-neighbour search. One-hot vectors make each expected top hit
 * unambiguous. Encrypted embeddings are decrypted before indexing, and a blob that does not
 * decrypt is left out with a warning. A last test checks which dimensions get a built-in embedder.
 */
#include <gtest/gtest.h>

#include "core/base/embedding_codec.h"
#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::TempDir;

// Every byte is set to fill, so different fills give the distinct keys the right-key and wrong-key
// checks need.
Key32 key_of(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

// Stores a memory row with the given embedding blob, bypassing record.
void put_row(QuorbinDB& db, const std::string& rid, const std::vector<uint8_t>& blob,
             const char* status = "active", const char* tier = "hot") {
  // The row goes in through a plain SQL insert, so the tests reopen or rebuild before expecting it
  // in the vector index.
  auto w = db.conn();
  must(w->execute("INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, "
                  "last_access, consolidation_status, storage_tier) VALUES (?1, 'episodic', 't', "
                  "?2, 1, 1, 1, ?3, ?4)",
                  rid, blob, std::string(status), std::string(tier)));
}

// One-hot vector; hot wraps modulo dim, so unit(4, 5) equals unit(4, 1), and distinct hot values
// below dim give orthogonal vectors.
std::vector<float> unit(size_t dim, size_t hot) {
  std::vector<float> v(dim, 0.0f);
  v[hot % dim] = 1.0f;
  return v;
}

// Of the five rows only "a" and "b" qualify, since consolidated counts as live. The three-element
// vector, the tombstoned row and the cold-tier row are left out. That gives 2 entries both on
// reopening and from rebuild_vec_index.
TEST(VecIndexBuild, OpenIndexesHotLiveVectorsOfTheEngineDimension) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  {
    auto db = must(QuorbinDB::open_new(path, 4));
    put_row(*db, "a", embedding_codec::serialize_f32(unit(4, 0)));
    put_row(*db, "b", embedding_codec::serialize_f32(unit(4, 1)), "consolidated");
    put_row(*db, "short", embedding_codec::serialize_f32(std::vector<float>(3, 1.0f)));
    put_row(*db, "dead", embedding_codec::serialize_f32(unit(4, 2)), "tombstoned");
    put_row(*db, "cold", embedding_codec::serialize_f32(unit(4, 3)), "active", "cold");
  }
  auto db = must(QuorbinDB::open_new(path, 4));
  EXPECT_EQ(must(db->stats(std::nullopt)).vec_index_entries, 2u);
  // Querying with b's own vector must rank b first.
  auto hits = must(db->vec_index().search(unit(4, 1), 5));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].id, "b");
  EXPECT_EQ(must(db->rebuild_vec_index()), 2u);
}

// The first session stores one encrypted blob, and reopening with the same key indexes it. A plain
// blob then fails to decrypt, so rebuild counts 1 and warns about that row's embedding. The next
// open warns again and still finds only "a", even for the plain row's vector.
TEST(VecIndexBuild, EncryptedVectorsAreDecryptedAndOneThatDoesNotOpenIsLeftOut) {
  TempDir dir;
  const std::string path = dir.file("e.db");
  {
    auto db = must(QuorbinDB::new_encrypted(path, 4, key_of(3)));
    put_row(*db, "a", must(db->encryption()->encrypt_bytes(
                          embedding_codec::serialize_f32(unit(4, 2)))));
  }
  {
    auto db = must(QuorbinDB::new_encrypted(path, 4, key_of(3)));
    auto hits = must(db->vec_index().search(unit(4, 2), 1));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "a");
    put_row(*db, "plain", embedding_codec::serialize_f32(unit(4, 0)));
    // The sink is created before the rebuild so it captures the warning it logs.
    log::CapturingSink sink;
    EXPECT_EQ(must(db->rebuild_vec_index()), 1u);
    EXPECT_TRUE(testing::warned_left_out(sink, "plain", "embedding"));
    EXPECT_EQ(must(db->vec_index().search(unit(4, 2), 1))[0].id, "a");
  }
  log::CapturingSink sink;
  auto db = must(QuorbinDB::new_encrypted(path, 4, key_of(3)));
  EXPECT_TRUE(testing::warned_left_out(sink, "plain", "embedding"));
  auto hits = must(db->vec_index().search(unit(4, 0), 2));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "a");
  // The data key still refuses a wrong master key.
  auto wrong = QuorbinDB::new_encrypted(path, 4, key_of(4));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(), "encryption error: decrypt failed (wrong key?)");
}

// The entry appended straight to the index, under a fresh write sequence number, survives a
// rebuild that finds no table rows. So the count is 0 yet search still returns it.
TEST(VecIndexBuild, RebuildOfEmptyTableKeepsDeltaEntries) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  must(EngineTestAccess::vec_index(*db).append("fresh", unit(4, 3), EngineTestAccess::next_write_seq(*db)));
  EXPECT_EQ(must(db->rebuild_vec_index()), 0u);
  auto hits = must(db->vec_index().search(unit(4, 3), 3));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "fresh");
}

}  // namespace
}  // namespace quorbindb

namespace quorbindb {
namespace {

// open_new with dimension 64 and with_default both come with an embedder, and embed returns 64
// values. At 384 there is none, and embed fails with a message telling how to supply one.
TEST(EngineEmbedder, Dimension64GetsTheBuiltInEmbedderOthersNone) {
  auto with = testing::must(QuorbinDB::open_new(":memory:", 64));
  EXPECT_TRUE(with->has_embedder());
  auto v = testing::must(with->embed("the cat sat on the mat"));
  EXPECT_EQ(v.size(), 64u);
  auto def = testing::must(QuorbinDB::with_default(":memory:"));
  EXPECT_TRUE(def->has_embedder());

  auto without = testing::must(QuorbinDB::open_new(":memory:", 384));
  EXPECT_FALSE(without->has_embedder());
  auto r = without->embed("text");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "No embedder configured. Pass an embedder to QuorbinDB() or call set_embedder().");
}

}  // namespace
}  // namespace quorbindb
