// Storage tiers: archive, hydrate and evict between the hot tier and the
// compressed cold tier, with vector search kept in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/base/embedding_codec.h"
#include "core/engine/quorbindb.h"
#include "core/time.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// The vector length for every database opened here; a later test stores a four-value vector
// against it.
constexpr size_t kDim = 8;
// Seconds in a day, used to age rows in the evict tests.
constexpr double kDay = 86400.0;

// Values whose bits a lossy round trip would change: signed zero, a
// subnormal, the extremes and a value with no short decimal form.
std::vector<float> tricky_vector() {
  // Eight values, one for each dimension of kDim.
  return {-0.0f,
          std::numeric_limits<float>::denorm_min(),
          std::numeric_limits<float>::max(),
          std::numeric_limits<float>::lowest(),
          0.1f,
          1.0f / 3.0f,
          -7.25f,
          1e-30f};
}

// Each seed yields a distinct kDim vector, used both as a stored embedding and as the query that
// should find it.
std::vector<float> vec(float seed) { return testing::sine_vector(kDim, seed, 1.7f, 0.9f); }

// Records a default-namespace episodic note with valence 0 and a half-life of 604800 seconds (7 ×
// 86400, one week), and returns its rid.
std::string rec(QuorbinDB& db, std::span<const float> embedding, double importance = 0.5) {
  return must(testing::record(db, "note", "episodic", importance, 0.0, 604800.0, json::Value::object(),
                        embedding, "default", 0.8, "general", "user", std::nullopt));
}

// Raw SQL on the engine's connection, used to plant states that the API would not produce.
void exec(QuorbinDB& db, const std::string& sql) {
  auto writer = db.conn();
  must(writer->execute_batch(sql));
}

// Returns the embedding column exactly as stored: ciphertext in encrypted databases and a
// compressed frame for cold rows.
std::vector<uint8_t> stored_blob(QuorbinDB& db, const std::string& rid) {
  auto writer = db.conn();
  auto stmt = must(writer->prepare("SELECT embedding FROM memories WHERE rid = ?1"));
  must(stmt.bind(1, rid));
  EXPECT_TRUE(must(stmt.step()));
  return stmt.column_blob(0);
}

// Overwrites the stored bytes directly, with no encryption or compression applied.
void set_blob(QuorbinDB& db, const std::string& rid, const std::vector<uint8_t>& blob) {
  auto writer = db.conn();
  must(writer->execute("UPDATE memories SET embedding = ?1 WHERE rid = ?2", blob, rid));
}

std::string tier_of(QuorbinDB& db, const std::string& rid) {
  return query_text(db, "SELECT storage_tier FROM memories WHERE rid = '" + rid + "'");
}

// Asks only the vector index for 50 hits. The few rows each test stores all fit in that window, so
// an absent rid means the row is not in the index.
bool searchable(QuorbinDB& db, const std::string& rid, std::span<const float> query) {
  const auto hits = must(db.vec_index().search(query, 50));
  return std::any_of(hits.begin(), hits.end(), [&](const VectorHit& h) { return h.id == rid; });
}

// The stored updated_at, so oplog payloads can be compared with the column exactly.
double updated_at(QuorbinDB& db, const std::string& rid) {
  auto writer = db.conn();
  auto stmt = must(writer->prepare("SELECT updated_at FROM memories WHERE rid = ?1"));
  must(stmt.bind(1, rid));
  EXPECT_TRUE(must(stmt.step()));
  return stmt.column_double(0);
}

// Compares the first four bytes with the zstd frame magic number; input shorter than four bytes is
// never a frame.
bool is_zstd_frame(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x28 && bytes[1] == 0xB5 && bytes[2] == 0x2F &&
         bytes[3] == 0xFD;
}

// ---- round trips, plain and encrypted ------------------------------------------

class StorageRoundTrip : public ::testing::TestWithParam<bool> {
 protected:
  // A true parameter opens an encrypted file with a fixed key and false opens a plain one, so each
  // round-trip test runs on both.
  void SetUp() override {
    Key32 key;
    key.fill(0x5A);
    db_ = GetParam() ? must(QuorbinDB::new_encrypted(dir_.file("t.db"), kDim, key))
                     : must(QuorbinDB::open_new(dir_.file("t.db"), kDim));
  }
  // The stored blob with the data key's layer removed.
  std::vector<uint8_t> plain_blob(const std::string& rid) {
    // On the plain database this yields the stored bytes unchanged, as the hot-byte check shows,
    // so one helper serves both parameters.
    return must(db_->decrypt_embedding(stored_blob(*db_, rid)));
  }
  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
};

// Archiving turns the hot float bytes into one zstd frame beneath the encryption layer, and
// hydrating restores byte-identical hot bytes.
TEST_P(StorageRoundTrip, ArchiveThenHydrateGivesBackTheSameBits) {
  const std::vector<float> v = tricky_vector();
  const std::string rid = rec(*db_, v);
  const std::vector<uint8_t> hot_before = plain_blob(rid);
  // The hot tier holds the raw serialised floats.
  ASSERT_EQ(hot_before, embedding_codec::serialize_f32(v));
  if (GetParam()) {
    // With encryption on, the stored bytes differ from that plaintext.
    EXPECT_NE(stored_blob(*db_, rid), hot_before);
  }

  ASSERT_TRUE(must(db_->archive(rid)));
  EXPECT_EQ(tier_of(*db_, rid), "cold");
  // Compressed first, then encrypted: the cold plaintext is one zstd frame
  // of the hot bytes.
  const std::vector<uint8_t> cold = plain_blob(rid);
  EXPECT_TRUE(is_zstd_frame(cold));
  const std::vector<float> unpacked = must(compression::decompress_embedding(cold));
  // Re-serialising the decompressed floats gives the exact hot bytes, so compression keeps the
  // signed zero and the subnormal bit for bit.
  EXPECT_EQ(embedding_codec::serialize_f32(unpacked), hot_before);

  ASSERT_TRUE(must(db_->hydrate(rid)));
  EXPECT_EQ(tier_of(*db_, rid), "hot");
  EXPECT_EQ(plain_blob(rid), hot_before);
}

// Archiving removes the row from the live vector index and hydrating puts it back. A rebuild from
// the table counts only hot rows: 1 while archived, 2 after hydrate.
TEST_P(StorageRoundTrip, ColdMemoriesLeaveVectorSearchAndComeBackAfterHydrate) {
  const std::vector<float> target = vec(1.0f);
  const std::string rid = rec(*db_, target);
  const std::string other = rec(*db_, vec(2.0f));
  ASSERT_TRUE(searchable(*db_, rid, target));

  ASSERT_TRUE(must(db_->archive(rid)));
  EXPECT_FALSE(searchable(*db_, rid, target));
  // The other row is still found, so the index itself keeps answering.
  EXPECT_TRUE(searchable(*db_, other, target));
  // The snapshot built from the table leaves cold rows out too.
  EXPECT_EQ(must(db_->rebuild_vec_index()), 1u);
  EXPECT_FALSE(searchable(*db_, rid, target));

  ASSERT_TRUE(must(db_->hydrate(rid)));
  EXPECT_TRUE(searchable(*db_, rid, target));
  EXPECT_EQ(must(db_->rebuild_vec_index()), 2u);
  EXPECT_TRUE(searchable(*db_, rid, target));
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, StorageRoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Being out of search persists: after a reopen the cold row is not loaded into the index, and
// after hydrating and reopening again it is.
TEST(Storage, ColdStaysOutOfSearchAcrossReopen) {
  TempDir dir;
  const std::vector<float> target = vec(3.0f);
  std::string rid;
  {
    auto db = must(QuorbinDB::open_new(dir.file("t.db"), kDim));
    rid = rec(*db, target);
    ASSERT_TRUE(must(db->archive(rid)));
  }
  {
    auto db = must(QuorbinDB::open_new(dir.file("t.db"), kDim));
    EXPECT_FALSE(searchable(*db, rid, target));
    ASSERT_TRUE(must(db->hydrate(rid)));
  }
  auto db = must(QuorbinDB::open_new(dir.file("t.db"), kDim));
  EXPECT_TRUE(searchable(*db, rid, target));
}

// ---- what a move changes and logs --------------------------------------------

TEST(Storage, AMoveChangesOnlyTierEmbeddingAndUpdatedAtAndLogsIt) {
  // Archive and hydrate leave every other column as it was, keep the row active, listable and in
  // the scoring cache, and log a payload of rid and updated_at with no embedding hash.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, vec(1.0f), 0.7);
  // Joins every column a tier move must not touch into one string, so a single comparison covers
  // them all.
  const std::string columns =
      "SELECT rid || type || text || created_at || importance || half_life || last_access || "
      "access_count || valence || consolidation_status || metadata || namespace || domain "
      "FROM memories";
  const std::string before = query_text(*db, columns);

  ASSERT_TRUE(must(db->archive(rid)));
  EXPECT_EQ(query_text(*db, columns), before);
  const Memory m = *must(db->get(rid));
  EXPECT_EQ(m.storage_tier, "cold");
  EXPECT_EQ(m.consolidation_status, "active");
  // list_memories still counts the cold row.
  EXPECT_EQ(must(testing::list_memories(*db, 10, 0, std::nullopt, std::nullopt, std::nullopt, "")).second,
            1);
  {
    // The scoring cache is read under its own shared lock.
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db));
    EXPECT_EQ(EngineTestAccess::scoring_cache(*db).count(rid), 1u);
  }

  EXPECT_EQ(query_text(*db, "SELECT target_rid FROM oplog WHERE op_type = 'archive'"), rid);
  EXPECT_EQ(query_int(*db, "SELECT embedding_hash IS NULL FROM oplog WHERE op_type = 'archive'"),
            1);
  const json::Value payload =
      must(json::parse(query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'archive'")));
  // Exactly two keys, so no embedding bytes travel in the payload.
  EXPECT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload["rid"], rid);
  // The logged updated_at equals the stored column exactly.
  EXPECT_EQ(payload["updated_at"].get<double>(), updated_at(*db, rid));

  ASSERT_TRUE(must(db->hydrate(rid)));
  EXPECT_EQ(query_text(*db, columns), before);
  const json::Value hydrated =
      must(json::parse(query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'hydrate'")));
  EXPECT_EQ(hydrated["rid"], rid);
  EXPECT_EQ(hydrated["updated_at"].get<double>(), updated_at(*db, rid));
}

// Archive needs an active hot row and hydrate needs a cold one. Unknown rids, consolidated or
// tombstoned rows, and rows already hot return false and log nothing.
TEST(Storage, MovesThatFindNothingReturnFalseAndChangeNothing) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string hot = rec(*db, vec(1.0f));
  const std::string consolidated = rec(*db, vec(2.0f));
  const std::string forgotten = rec(*db, vec(3.0f));
  exec(*db, "UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" +
                consolidated + "'");
  ASSERT_TRUE(must(db->forget(forgotten)));
  const int64_t ops = query_int(*db, "SELECT COUNT(*) FROM oplog");

  EXPECT_FALSE(must(db->archive("no-such-rid")));
  EXPECT_FALSE(must(db->archive(consolidated)));
  EXPECT_FALSE(must(db->archive(forgotten)));
  EXPECT_FALSE(must(db->hydrate(hot)));
  EXPECT_FALSE(must(db->hydrate("no-such-rid")));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), ops);

  EXPECT_TRUE(must(db->archive(hot)));
  // A second archive finds the row already cold and returns false.
  EXPECT_FALSE(must(db->archive(hot)));
}

// Hydrate moves a tombstoned row back to hot but does not revive it: the row stays tombstoned and
// out of the vector index.
TEST(Storage, HydratingAForgottenMemoryLeavesItForgottenAndUnsearchable) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::vector<float> target = vec(4.0f);
  const std::string rid = rec(*db, target);
  ASSERT_TRUE(must(db->archive(rid)));
  ASSERT_TRUE(must(db->forget(rid)));

  ASSERT_TRUE(must(db->hydrate(rid)));
  const Memory m = *must(db->get(rid));
  EXPECT_EQ(m.storage_tier, "hot");
  EXPECT_EQ(m.consolidation_status, "tombstoned");
  EXPECT_FALSE(searchable(*db, rid, target));
}

TEST(Storage, HydratingAConsolidatedMemoryBringsItBackIntoSearch) {
  // Consolidated memories stay searchable (recall can ask for them), so the
  // tier move must not lose them.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::vector<float> target = vec(5.0f);
  const std::string rid = rec(*db, target);
  ASSERT_TRUE(must(db->archive(rid)));
  exec(*db, "UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + rid + "'");
  ASSERT_TRUE(must(db->hydrate(rid)));
  EXPECT_TRUE(searchable(*db, rid, target));
}

// A memory received from a peer whose embedder makes another vector has
// none: it changes tier like any other, without a vector frame.
TEST_P(StorageRoundTrip, AMemoryWithoutAVectorMovesWithoutAFrame) {
  // The embedding is cleared after recording. Both moves keep it NULL, each move logs its entry,
  // and the row without a vector is not found in search afterwards.
  const std::string rid = rec(*db_, vec(1.0f));
  const std::string other = rec(*db_, vec(2.0f));
  exec(*db_, "UPDATE memories SET embedding = NULL WHERE rid = '" + rid + "'");
  const auto null_embedding = [&] {
    return query_int(*db_, "SELECT embedding IS NULL FROM memories WHERE rid = '" + rid + "'");
  };

  ASSERT_TRUE(must(db_->archive(rid)));
  EXPECT_EQ(tier_of(*db_, rid), "cold");
  EXPECT_EQ(null_embedding(), 1);
  // An already-cold row still reports false, even without a vector.
  EXPECT_FALSE(must(db_->archive(rid)));
  EXPECT_EQ(must(db_->get(rid))->storage_tier, "cold");

  ASSERT_TRUE(must(db_->hydrate(rid)));
  EXPECT_EQ(tier_of(*db_, rid), "hot");
  EXPECT_EQ(null_embedding(), 1);
  EXPECT_FALSE(searchable(*db_, rid, vec(1.0f)));
  EXPECT_TRUE(searchable(*db_, other, vec(2.0f)));
  // One archive entry and one hydrate entry are logged; the refused second archive adds none.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type IN ('archive', 'hydrate') "
                            "AND target_rid = '" + rid + "'"),
            2);
}

// ---- failures ------------------------------------------------------------------

TEST(Storage, AnEmbeddingThatIsNotABlobCannotChangeTier) {
  // A text value in the embedding column makes both moves fail with kind Database, and the tier is
  // unchanged in each direction.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, vec(1.0f));
  exec(*db, "UPDATE memories SET embedding = 'not a vector'");
  auto archived = db->archive(rid);
  ASSERT_FALSE(archived.ok());
  EXPECT_EQ(archived.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(tier_of(*db, rid), "hot");

  // Forcing the tier to cold makes hydrate read the same text value.
  exec(*db, "UPDATE memories SET storage_tier = 'cold'");
  auto hydrated = db->hydrate(rid);
  ASSERT_FALSE(hydrated.ok());
  EXPECT_EQ(hydrated.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(tier_of(*db, rid), "cold");
}

// A truncated compressed frame fails decompression; the row stays cold, its bytes are untouched
// and no hydrate is logged.
TEST(Storage, ACorruptColdFrameFailsHydrateAndStaysCold) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, vec(1.0f));
  ASSERT_TRUE(must(db->archive(rid)));
  std::vector<uint8_t> blob = stored_blob(*db, rid);
  blob.resize(blob.size() / 2);  // a truncated frame
  set_blob(*db, rid, blob);

  auto hydrated = db->hydrate(rid);
  ASSERT_FALSE(hydrated.ok());
  EXPECT_EQ(hydrated.error().display(), "invalid input: zstd decompression failed");
  EXPECT_EQ(tier_of(*db, rid), "cold");
  EXPECT_EQ(stored_blob(*db, rid), blob);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'hydrate'"), 0);
}

// A frame that decompresses cleanly but to four floats is refused with InvalidInput, because the
// index holds eight-value vectors. The refusal comes before the tier is written.
TEST(Storage, AColdVectorTheIndexWouldRefuseFailsBeforeTheRowTurnsHot) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, vec(1.0f));
  ASSERT_TRUE(must(db->archive(rid)));
  // Another model's vector: four values where the index holds eight.
  set_blob(*db, rid, must(compression::compress_embedding(std::vector<float>{1, 2, 3, 4})));

  auto hydrated = db->hydrate(rid);
  ASSERT_FALSE(hydrated.ok());
  EXPECT_EQ(hydrated.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_EQ(tier_of(*db, rid), "cold");
}

// Stored ciphertext that fails to decrypt makes archive fail with kind Encryption, and neither the
// tier nor the bytes change.
TEST(Storage, ADecryptionFailureChangesNothing) {
  TempDir dir;
  Key32 key;
  key.fill(1);
  auto db = must(QuorbinDB::new_encrypted(dir.file("t.db"), kDim, key));
  const std::string rid = rec(*db, vec(1.0f));
  std::vector<uint8_t> blob = stored_blob(*db, rid);
  blob.back() ^= 0x01;  // breaks the tag
  set_blob(*db, rid, blob);
  auto archived = db->archive(rid);
  ASSERT_FALSE(archived.ok());
  EXPECT_EQ(archived.error().kind(), QuorbinDbError::Kind::Encryption);
  EXPECT_EQ(tier_of(*db, rid), "hot");
  EXPECT_EQ(stored_blob(*db, rid), blob);
}

// ---- evict ---------------------------------------------------------------------

class StorageEvict : public ::testing::Test {
 protected:
  // A fresh in-memory database for each test, so counts start at zero.
  void SetUp() override { db_ = must(QuorbinDB::open_new(":memory:", kDim)); }
  // A memory with its scoring columns set: importance, seconds since last
  // access and since creation, half-life.
  std::string add(double importance, double accessed_ago, double created_ago, double half_life) {
    // count_ gives each added memory a distinct seed and vector.
    const std::string rid = rec(*db_, vec(static_cast<float>(++count_)), importance);
    // Ages are measured back from the current time, so each score depends only on the offsets
    // passed in.
    const double now = time::now_secs();
    auto writer = db_->conn();
    must(writer->execute(
        "UPDATE memories SET last_access = ?1, created_at = ?2, half_life = ?3 WHERE rid = ?4",
        now - accessed_ago, now - created_ago, half_life, rid));
    return rid;
  }
  // Counts the rows evict weighs against its limit: active and in the hot tier.
  int64_t hot_count() {
    return query_int(*db_,
                     "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND "
                     "storage_tier = 'hot'");
  }
  std::shared_ptr<QuorbinDB> db_;
  int count_ = 0;
};

// evict(n) archives the lowest-scored rows first until n active hot rows remain, and returns the
// archived rids in that order.
TEST_F(StorageEvict, ArchivesTheLowestScoredUntilMaxActiveStayHot) {
  // Scores: fresh ~1.0; week-old at one half-life, importance 0.5: ~0.297;
  // half-life 0 (recency alone), a day old: ~0.34; a month old, long
  // unaccessed: ~0.006.
  const std::string fresh = add(1.0, 0, 0, 604800.0);
  const std::string week = add(0.5, 3600, 7 * kDay, 3600);
  const std::string no_half_life = add(1.0, 0, kDay, 0.0);
  const std::string month = add(0.2, 30 * kDay, 30 * kDay, kDay);

  // Four hot rows and a limit of two: the two lowest, month and then week, are archived.
  EXPECT_EQ(must(db_->evict(2)), (std::vector<std::string>{month, week}));
  EXPECT_EQ(hot_count(), 2);
  EXPECT_EQ(tier_of(*db_, no_half_life), "hot");
  EXPECT_EQ(tier_of(*db_, fresh), "hot");

  // A limit of zero archives the rest, again lowest first.
  EXPECT_EQ(must(db_->evict(0)), (std::vector<std::string>{no_half_life, fresh}));
  EXPECT_EQ(hot_count(), 0);
}

// At or under the limit, evict returns an empty list and logs nothing, and UINT64_MAX is accepted
// as a limit.
TEST_F(StorageEvict, NothingToDoWhenFewEnoughAreHot) {
  add(0.5, 0, 0, 3600);
  add(0.5, 0, 0, 3600);
  const int64_t ops = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  EXPECT_TRUE(must(db_->evict(2)).empty());
  EXPECT_TRUE(must(db_->evict(UINT64_MAX)).empty());
  EXPECT_EQ(hot_count(), 2);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), ops);
}

// Cold and tombstoned rows neither count toward the limit nor become candidates. With only low and
// high active and hot, a limit of one archives low, and the forgotten row keeps its hot tier.
TEST_F(StorageEvict, CountsOnlyActiveHotMemories) {
  const std::string cold = add(0.1, 0, 0, 3600);
  ASSERT_TRUE(must(db_->archive(cold)));
  const std::string forgotten = add(0.1, 0, 0, 3600);
  ASSERT_TRUE(must(db_->forget(forgotten)));
  const std::string low = add(0.2, kDay, kDay, 3600);
  const std::string high = add(0.9, 0, 0, 604800.0);
  EXPECT_EQ(must(db_->evict(1)), std::vector<std::string>{low});
  EXPECT_EQ(tier_of(*db_, high), "hot");
  EXPECT_EQ(tier_of(*db_, forgotten), "hot");
}

// Rows are archived one at a time: the lowest is moved, the broken one fails with kind Database,
// and the call stops without touching the next row or undoing the first move.
TEST_F(StorageEvict, StopsAtTheFirstFailedArchiveKeepingEarlierMoves) {
  const std::string lowest = add(0.0, 30 * kDay, 30 * kDay, kDay);
  const std::string broken = add(0.1, 20 * kDay, 20 * kDay, kDay);
  const std::string next = add(0.2, 10 * kDay, 10 * kDay, kDay);
  add(1.0, 0, 0, 604800.0);
  exec(*db_, "UPDATE memories SET embedding = 'not a vector' WHERE rid = '" + broken + "'");

  auto evicted = db_->evict(1);
  ASSERT_FALSE(evicted.ok());
  EXPECT_EQ(evicted.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(tier_of(*db_, lowest), "cold");
  EXPECT_EQ(tier_of(*db_, broken), "hot");
  EXPECT_EQ(tier_of(*db_, next), "hot");
}

// A NULL embedding does not exclude a row: it goes first as the lowest score, then the next,
// leaving one hot.
TEST_F(StorageEvict, AMemoryWithoutAVectorIsACandidateLikeAnyOther) {
  const std::string lowest = add(0.0, 30 * kDay, 30 * kDay, kDay);
  const std::string next = add(0.2, 10 * kDay, 10 * kDay, kDay);
  const std::string fresh = add(1.0, 0, 0, 604800.0);
  exec(*db_, "UPDATE memories SET embedding = NULL WHERE rid = '" + lowest + "'");
  EXPECT_EQ(must(db_->evict(1)), (std::vector<std::string>{lowest, next}));
  EXPECT_EQ(tier_of(*db_, fresh), "hot");
}

// Evict skips a ciphertext that fails to decrypt, logs a warning naming the rid and the embedding,
// and does not replace it. Of the two lowest rows only low is archived and high stays hot, while
// archiving the damaged row directly still fails with Encryption.
TEST(StorageEvictEncrypted, PassesOverAnEmbeddingThatDoesNotOpen) {
  TempDir dir;
  Key32 key;
  key.fill(2);
  auto db = must(QuorbinDB::new_encrypted(dir.file("t.db"), kDim, key));
  const std::string damaged = rec(*db, vec(1.0f), 0.1);
  const std::string low = rec(*db, vec(2.0f), 0.2);
  const std::string high = rec(*db, vec(3.0f), 1.0);
  std::vector<uint8_t> blob = stored_blob(*db, damaged);
  // Flipping a middle byte keeps the blob's length but makes decryption fail.
  blob[blob.size() / 2] ^= 0x01;
  set_blob(*db, damaged, blob);

  // The sink captures log output during evict, so the warning can be checked.
  log::CapturingSink sink;
  EXPECT_EQ(must(db->evict(1)), std::vector<std::string>{low});
  EXPECT_EQ(tier_of(*db, damaged), "hot");
  EXPECT_EQ(tier_of(*db, high), "hot");
  EXPECT_TRUE(testing::warned_left_out(sink, damaged, "embedding"));
  // Archiving it directly still reports the error.
  auto archived = db->archive(damaged);
  ASSERT_FALSE(archived.ok());
  EXPECT_EQ(archived.error().kind(), QuorbinDbError::Kind::Encryption);
}

}  // namespace
}  // namespace quorbindb
