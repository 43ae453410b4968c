// Recording memories one at a time and in batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <shared_mutex>

#include "core/base/embedding_codec.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/platform/base64.h"
#include "core/platform/blake3.h"
#include "core/platform/log.h"
#include "core/vector/delta_index.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// Eight dimensions keep vectors small; the dimension-mismatch messages checked below quote this
// number, as in "expected 8, got 7".
constexpr size_t kDim = 8;

// The same seed always gives the same vector, so a nearest-neighbour search for vec(seed) can be
// expected to find the memory recorded with that seed.
std::vector<float> vec(float seed) { return testing::sine_vector(kDim, seed, 1.7f, 1.0f); }

// A fixed key built from each byte's index, so a file created with new_encrypted can be opened
// again later in the same test with an identical key.
Key32 master_key() {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

// Records with plain defaults; the tests that care pass their own values.
std::string rec(QuorbinDB& db, const std::string& text, float seed, const std::string& ns = "default") {
  // Returns the new rid; must fails the test at once if the record call returns an error.
  return must(testing::record(db, text, "episodic", 0.5, 0.0, 604800.0, json::Value::object(), vec(seed), ns,
                        0.8, "general", "user", std::nullopt));
}

// Builds the same defaults as rec, but as a RecordInput that can be passed to record or
// record_batch and edited field by field before use; metadata and emotional_state keep
// RecordInput's own defaults.
RecordInput input(const std::string& text, float seed, const std::string& ns = "default") {
  RecordInput in;
  in.text = text;
  in.memory_type = "episodic";
  in.embedding = vec(seed);
  in.namespace_ = ns;
  in.domain = "general";
  in.source = "user";
  in.importance = 0.5;
  in.valence = 0.0;
  in.half_life = 604800.0;
  in.certainty = 0.8;
  return in;
}

// Reads the payload of the first oplog row with this op type and target, or returns a JSON null
// when there is no such row.
json::Value oplog_payload(QuorbinDB& db, const std::string& op_type, const std::string& target) {
  auto w = db.conn();
  auto stmt = must(w->prepare("SELECT payload FROM oplog WHERE op_type = ?1 AND target_rid = ?2"));
  must(stmt.bind_all(op_type, target));
  if (!must(stmt.step())) return nullptr;
  return must(json::parse(stmt.column_text(0)));
}

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string, so a
// missing -wal file adds nothing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when the needle's bytes occur anywhere in the haystack, used to look for a serialized
// embedding inside the database files.
bool contains_bytes(const std::string& haystack, const std::vector<uint8_t>& needle) {
  return haystack.find(std::string(needle.begin(), needle.end())) != std::string::npos;
}

// ---- record: round trip, plain and encrypted ----

class RecordRoundTrip : public ::testing::TestWithParam<bool> {};

// Runs once with a plain database and once with an encrypted one, chosen by the bool parameter.
TEST_P(RecordRoundTrip, EveryFieldComesBackAndTheFileHidesTheMemory) {
  const bool encrypted = GetParam();
  TempDir dir;
  const std::string path = dir.file("m.db");
  const std::vector<float> embedding = vec(3);
  const std::string text = "Plaintext marker zebra-quartz-771";
  json::Value metadata = {{"mood_tag", "secret-meta-marker-42"}, {"n", 3}};
  std::string rid;
  {
    auto db = must(encrypted ? QuorbinDB::new_encrypted(path, kDim, master_key())
                             : QuorbinDB::open_new(path, kDim));
    rid = must(testing::record(*db, text, "semantic", 0.9, -0.4, 3600.0, metadata, embedding, "ns1", 0.6,
                          "work", "agent", std::string("calm")));
    // A recorded rid is always 36 characters long.
    EXPECT_EQ(rid.size(), 36u);

    const std::optional<Memory> got = must(db->get(rid));
    ASSERT_TRUE(got.has_value());
    const Memory& m = *got;
    EXPECT_EQ(m.rid, rid);
    EXPECT_EQ(m.memory_type, "semantic");
    EXPECT_EQ(m.text, text);
    // created_at is a wall-clock time in seconds, so it must be well above zero.
    EXPECT_GT(m.created_at, 1.6e9);
    EXPECT_EQ(m.importance, 0.9);
    EXPECT_EQ(m.valence, -0.4);
    EXPECT_EQ(m.half_life, 3600.0);
    EXPECT_EQ(m.last_access, m.created_at);
    EXPECT_EQ(m.access_count, 0u);
    EXPECT_EQ(m.consolidation_status, "active");
    EXPECT_EQ(m.storage_tier, "hot");
    EXPECT_FALSE(m.consolidated_into.has_value());
    EXPECT_EQ(m.metadata, metadata);
    EXPECT_EQ(m.namespace_, "ns1");
    EXPECT_EQ(m.certainty, 0.6);
    EXPECT_EQ(m.domain, "work");
    EXPECT_EQ(m.source, "agent");
    EXPECT_EQ(m.emotional_state, std::optional<std::string>("calm"));
    EXPECT_FALSE(m.session_id.has_value());
    EXPECT_FALSE(m.due_at.has_value());
    EXPECT_FALSE(m.temporal_kind.has_value());
    // The three timestamps of the single stored row are all set from one time at record, so SQLite
    // returns 1 for the comparison.
    EXPECT_EQ(query_int(*db, "SELECT created_at = updated_at AND updated_at = last_access FROM "
                             "memories"),
              1);

    // The columns hold ciphertext (text and metadata as base64) when encrypted.
    const std::string stored_text = query_text(*db, "SELECT text FROM memories");
    // Metadata is checked separately from text because under a key it is sealed as its compact
    // JSON, not as the object itself.
    const std::string stored_meta = query_text(*db, "SELECT metadata FROM memories");
    const int64_t blob_len = query_int(*db, "SELECT length(embedding) FROM memories");
    // The encrypted embedding blob is 28 bytes longer than the plain one: 60 bytes against 32 for
    // kDim = 8.
    if (encrypted) {
      EXPECT_NE(stored_text, text);
      EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(base64::decode(stored_text)));
      EXPECT_EQ(must(db->encryption()->decrypt_string(stored_text)), text);
      EXPECT_EQ(must(json::parse(must(db->encryption()->decrypt_string(stored_meta)))), metadata);
      EXPECT_EQ(blob_len, static_cast<int64_t>(12 + 4 * kDim + 16));
    } else {
      EXPECT_EQ(stored_text, text);
      EXPECT_EQ(stored_meta, must(json::dump_compact(metadata)));
      // Unencrypted, the blob is the raw floats, four bytes each: 4 × 8 = 32.
      EXPECT_EQ(blob_len, static_cast<int64_t>(4 * kDim));
    }
    must(db->close());
  }
  // Replication payloads carry text and metadata in the clear by design, so
  // the memories table is what encryption at rest covers; the embedding never
  // travels and must not appear anywhere in the file.
  const std::string bytes = read_file(path) + read_file(path + "-wal");
  // The WAL file is read too because committed pages may not yet have been copied into the main
  // file; the serialized embedding must be found in a plain file and must not be found in an
  // encrypted one.
  EXPECT_EQ(contains_bytes(bytes, embedding_codec::serialize_f32(embedding)), !encrypted);
  {
    auto db = must(encrypted ? QuorbinDB::new_encrypted(path, kDim, master_key())
                             : QuorbinDB::open_new(path, kDim));
    EXPECT_EQ(must(db->get(rid))->text, text);  // survives a reopen
  }
}

// The name generator gives the instances readable suffixes, Encrypted and Plain, instead of 0 and
// 1.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RecordRoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

class RecordOplog : public ::testing::TestWithParam<bool> {};

TEST_P(RecordOplog, RecordAndPendingRowsCarryTheirPayloads) {
  const bool encrypted = GetParam();
  // An in-memory database is enough here, since only oplog rows are inspected and nothing is
  // reopened.
  auto db = must(encrypted ? QuorbinDB::new_encrypted(":memory:", kDim, master_key())
                           : QuorbinDB::open_new(":memory:", kDim));
  const std::vector<float> embedding = vec(5);
  const json::Value metadata = {{"k", "v"}};
  const std::string rid = must(testing::record(*db, "Note text", "episodic", 0.7, 0.25, 100.0, metadata,
                                          embedding, "nsx", 0.5, "dom", "src", std::nullopt));
  // created_at is read back from the memory because the payload must carry exactly the stored
  // value, and it is not known before the record.
  const double created = must(db->get(rid))->created_at;

  auto w = db->conn();
  // Both oplog rows for the rid come back in insertion order, record first, then its pending
  // post-record row.
  auto stmt = must(w->prepare(
      "SELECT op_type, payload, applied, hex(embedding_hash), embedding IS NULL FROM oplog "
      "WHERE target_rid = ?1 ORDER BY rowid"));
  must(stmt.bind(1, rid));
  ASSERT_TRUE(must(stmt.step()));
  EXPECT_EQ(stmt.column_text(0), "record");
  const std::string record_text = stmt.column_text(1);
  const json::Value record = must(json::parse(record_text));
  // The expected payload lists every logged field, including a JSON null for an absent emotional
  // state; metadata is nested as an object rather than as a string.
  const json::Value expected_record = {
      {"certainty", 0.5}, {"created_at", created}, {"domain", "dom"},
      {"emotional_state", nullptr}, {"half_life", 100.0}, {"importance", 0.7},
      {"metadata", metadata}, {"namespace", "nsx"}, {"rid", rid}, {"source", "src"},
      {"text", "Note text"}, {"type", "episodic"}, {"updated_at", created}, {"valence", 0.25}};
  // Under a key the caller's text and metadata are stored sealed; opened,
  // the payload is the clear one.
  EXPECT_EQ(sealing::is_sealed_field(record["text"]), encrypted);
  EXPECT_EQ(sealing::is_sealed_field(record["metadata"]), encrypted);
  // Opening the sealed payload must give back the clear payload, whether or not a key is set.
  EXPECT_EQ(must(sealing::open_payload(*db, "record", record)), expected_record);
  // Compact, keys sorted.
  EXPECT_EQ(must(sealing::open_payload_text(*db, "record", record_text)),
            must(json::dump_compact(expected_record)));
  // Without a key, the stored payload text is already exactly the compact, key-sorted form.
  if (!encrypted) {
    EXPECT_EQ(record_text, must(json::dump_compact(expected_record)));
  }
  // The record row is logged as already applied.
  EXPECT_EQ(stmt.column_int64(2), 1);
  // SQLite's hex() returns uppercase digits, so the BLAKE3 digest of the serialized embedding is
  // hex-encoded in uppercase to compare as text.
  const auto digest = blake3::hash(embedding_codec::serialize_f32(embedding));
  std::string hex;
  for (uint8_t b : digest) {
    static const char* d = "0123456789ABCDEF";
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  EXPECT_EQ(stmt.column_text(3), hex);

  ASSERT_TRUE(must(stmt.step()));
  EXPECT_EQ(stmt.column_text(0), "materialize_record_post");
  const json::Value pending = must(json::parse(stmt.column_text(1)));
  EXPECT_EQ(stmt.column_int64(2), 1);  // its post-record work ran in the record itself
  // hex() of a NULL hash yields an empty string, so an empty column here means no hash was stored.
  EXPECT_EQ(stmt.column_text(3), "");  // no hash
  EXPECT_EQ(stmt.column_int64(4), 1);
  // Exactly two oplog rows exist for the rid.
  EXPECT_FALSE(must(stmt.step()));
  // The oplog statement is replaced before another statement is prepared on the same connection.
  stmt = sqlite::Statement();
  auto text_stmt = must(w->prepare("SELECT text FROM memories WHERE rid = ?1"));
  must(text_stmt.bind(1, rid));
  ASSERT_TRUE(must(text_stmt.step()));
  const std::string stored_text = text_stmt.column_text(0);
  // Under a key the stored text is ciphertext, so it differs from the caller's text only when
  // encrypted.
  EXPECT_EQ(stored_text == "Note text", !encrypted);
  // The pending payload carries the text as stored in the memories table, sealed when encrypted,
  // together with the record's time as ts_secs.
  const json::Value expected_pending = {{"domain", "dom"}, {"namespace", "nsx"}, {"rid", rid},
                                        {"source", "src"}, {"text", stored_text},
                                        {"ts_secs", created}};
  EXPECT_EQ(pending, expected_pending);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RecordOplog, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(Record, MemoryIsSearchableCachedAndVisible) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string other = rec(*db, "other", 11);
  const std::string rid = must(testing::record(*db, "target", "procedural", 0.3, 0.6, 50.0,
                                          json::Value::object(), vec(2), "ns-a", 0.4, "d", "s",
                                          std::string("happy")));
  // Searching with the target's own vector must return it as the single nearest hit, at a distance
  // near zero.
  const auto hits = must(db->vec_index().search(vec(2), 1));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, rid);
  EXPECT_LT(hits[0].distance, 1e-5);

  // The scoring cache is read directly, so its lock is held in shared mode while the row is
  // inspected.
  std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db));
  const auto it = EngineTestAccess::scoring_cache(*db).find(rid);
  ASSERT_NE(it, EngineTestAccess::scoring_cache(*db).end());
  const ScoringRow& row = it->second;
  EXPECT_EQ(row.consolidation_status, "active");
  EXPECT_EQ(row.memory_type, "procedural");
  EXPECT_EQ(row.namespace_, "ns-a");
  EXPECT_EQ(row.importance, 0.3);
  EXPECT_EQ(row.valence, 0.6);
  EXPECT_EQ(row.half_life, 50.0);
  EXPECT_EQ(row.certainty, 0.4);
  EXPECT_EQ(row.domain, "d");
  EXPECT_EQ(row.source, "s");
  EXPECT_EQ(row.emotional_state, std::optional<std::string>("happy"));
  EXPECT_EQ(row.access_count, 0u);
  EXPECT_EQ(row.created_at, row.last_access);
  // Two rows are cached: the default-namespace memory and the target.
  EXPECT_EQ(EngineTestAccess::scoring_cache(*db).size(), 2u);
  // The lock is released before the engine is called again.
  lock.unlock();
  // Each record raises its namespace's visible sequence to its write number.
  EXPECT_EQ(db->visible_seq("ns-a"), 2u);
  EXPECT_EQ(db->visible_seq("default"), 1u);
}

TEST(Record, AttachesOnlyToTheActiveSessionOfItsNamespace) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string session = must(db->session_start("work", "client-x", json::Value::object()));
  const std::string in_work = rec(*db, "a", 1, "work");
  const std::string in_home = rec(*db, "b", 2, "home");
  EXPECT_EQ(must(db->get(in_work))->session_id, std::optional<std::string>(session));
  EXPECT_FALSE(must(db->get(in_home))->session_id.has_value());
  // Only the memory in the work namespace is counted by the session; the one in home is not
  // attached to it.
  EXPECT_EQ(query_int(*db, "SELECT memory_count FROM sessions"), 1);
}

TEST(Record, InfiniteValuesAreStoredAndLoggedAsNull) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const double inf = std::numeric_limits<double>::infinity();
  const std::string rid = must(testing::record(*db, "t", "episodic", inf, 0.0, inf, json::Value::object(),
                                          vec(1), "default", 0.8, "g", "u", std::nullopt));
  // The memories table keeps the infinity, while JSON has no infinity, so the logged payload holds
  // null for both infinite fields.
  EXPECT_TRUE(std::isinf(must(db->get(rid))->importance));
  const json::Value payload = oplog_payload(*db, "record", rid);
  EXPECT_TRUE(payload["importance"].is_null());
  EXPECT_TRUE(payload["half_life"].is_null());
}

// ---- record: every refusal comes before anything is stored ----

void expect_nothing_stored(QuorbinDB& db) {
  // Checks every place a record writes to: the memories table, the record-related oplog rows, the
  // scoring cache and the vector index's delta.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM oplog WHERE op_type IN ('record', "
                          "'materialize_record_post', 'record_batch')"),
            0);
  EXPECT_EQ(EngineTestAccess::scoring_cache(db).size(), 0u);
  EXPECT_EQ(db.vec_index().delta_len(), 0u);
}

TEST(Record, WrongVectorLengthIsRefusedBeforeTheRowIsWritten) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  // A session is started so the test can also check that its memory_count was never raised.
  must(db->session_start("default", "c", json::Value::object()));
  const std::vector<float> short_vec(kDim - 1, 0.5f);
  auto r = testing::record(*db, "t", "episodic", 0.5, 0, 1, json::Value::object(), short_vec, "default",
                      0.8, "g", "u", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::InvalidInput);
  // The whole message is checked, including the expected and received lengths, 8 and 7.
  EXPECT_EQ(r.error().display(), "invalid input: embedding dimension mismatch: expected 8, got 7");
  expect_nothing_stored(*db);
  EXPECT_EQ(query_int(*db, "SELECT memory_count FROM sessions"), 0);
}

// A field's name paired with a pointer to that double member, so one test body can set NaN on each
// numeric field in turn.
struct NumberField {
  const char* name;
  double RecordInput::*member;
};

class RecordNotANumber : public ::testing::TestWithParam<NumberField> {};

TEST_P(RecordNotANumber, RefusedByNameBeforeAnythingIsWritten) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  must(db->session_start("default", "c", json::Value::object()));
  RecordInput bad = input("Alpha note", 1);
  // Writes NaN through the member pointer into whichever field this instance is testing.
  bad.*GetParam().member = std::nan("");
  // The error names the field exactly as given in the parameter, for example "invalid input:
  // valence is not a number".
  const std::string expected = std::string("invalid input: ") + GetParam().name + " is not a number";

  auto one = db->record(bad);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_EQ(one.error().display(), expected);

  // The bad input comes after a good one: the batch is refused whole, up front.
  auto batch = db->record_batch({input("Beta note", 2), bad});
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().display(), expected);

  expect_nothing_stored(*db);
  // No entity rows exist either, so the valid first input of the batch was not partly processed
  // before the refusal.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(query_int(*db, "SELECT memory_count FROM sessions"), 0);
}

// Each instance is named after its field, so a failure shows which field was not refused.
INSTANTIATE_TEST_SUITE_P(Fields, RecordNotANumber,
                         ::testing::Values(NumberField{"importance", &RecordInput::importance},
                                           NumberField{"valence", &RecordInput::valence},
                                           NumberField{"half_life", &RecordInput::half_life},
                                           NumberField{"certainty", &RecordInput::certainty}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Record, TextThatCannotBeLoggedIsRefusedBeforeTheRowIsWritten) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  // The byte 0xFF never occurs in valid UTF-8, so this text cannot be written into a JSON oplog
  // payload and the record fails as a Serialization error.
  auto r = testing::record(*db, std::string("bad \xff byte"), "episodic", 0.5, 0, 1, json::Value::object(),
                      vec(1), "default", 0.8, "g", "u", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Serialization);
  expect_nothing_stored(*db);
}

TEST(Record, FullPendingQueueIsRefusedBeforeTheRowIsWritten) {
  TempDir dir;
  const std::string path = dir.file("p.db");
  {
    auto db = must(QuorbinDB::open_new(path, kDim));
    // Pending rows of a kind the settling pass leaves alone.
    for (int i = 0; i < 3; ++i) {
      must(db->log_op_pending("custom_pending", std::nullopt, json::Value::object(), std::nullopt,
                              std::nullopt));
    }
  }
  auto db = must(QuorbinDB::open_new(path, kDim));
  // With the limit lowered to 3, the three leftover pending rows fill the queue exactly.
  EngineTestAccess::set_pending_ops_limit(*db, 3);
  auto r = testing::record(*db, "t", "episodic", 0.5, 0, 1, json::Value::object(), vec(1), "default", 0.8,
                      "g", "u", std::nullopt);
  ASSERT_FALSE(r.ok());
  // The message reports the pending count and the limit, 3 and 3, and asks the caller to retry.
  EXPECT_EQ(r.error().display(), "ingest queue full (3 pending ops, max=3); retry after 50ms");
  expect_nothing_stored(*db);
}

TEST(Record, DeltaIndexWithoutCapacityIsRefusedBeforeTheRowIsWritten) {
  // The variable is read while opening, so it is unset straight after the open, before other tests
  // could see it.
  setenv("QUORBINDB_DELTA_MAX", "0", 1);
  auto opened = QuorbinDB::open_new(":memory:", kDim);
  unsetenv("QUORBINDB_DELTA_MAX");
  auto db = must(std::move(opened));
  auto r = testing::record(*db, "t", "episodic", 0.5, 0, 1, json::Value::object(), vec(1), "default", 0.8,
                      "g", "u", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::IngestQueueFull);
  expect_nothing_stored(*db);
  // A batch is refused by the same capacity check, with the same error kind.
  auto b = db->record_batch({input("A", 1)});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), QuorbinDbError::Kind::IngestQueueFull);
  expect_nothing_stored(*db);
}

TEST(Record, KeepsWorkingFarPastTheIndexAndPendingLimits) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  // Twenty thousand records go well beyond both the delta index's capacity and the pending-ops
  // limit, so both must be drained as the loop runs.
  constexpr int kCount = 20'000;
  std::string first, last;
  for (int i = 0; i < kCount; ++i) {
    auto r = testing::record(*db, "memory " + std::to_string(i), "episodic", 0.5, 0.0, 604800.0,
                        json::Value::object(), vec(static_cast<float>(i) * 0.37f), "default", 0.8,
                        "general", "user", std::nullopt);
    ASSERT_TRUE(r.ok()) << "record " << i << ": " << r.error().display();
    if (i == 0) first = *r;
    last = *r;
  }
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), kCount);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record'"), kCount);
  // Each record settles its own pending row, so the pending count stays under the limit however
  // many records are made.
  EXPECT_LT(db->pending_ops(), QuorbinDB::kPendingOpsLimit);
  EXPECT_EQ(EngineTestAccess::scoring_cache(*db).size(), static_cast<size_t>(kCount));
  EXPECT_EQ(db->vec_index().len(), static_cast<size_t>(kCount));
  // The last seed is computed as int times float, the same arithmetic as in the loop, so it
  // reproduces the exact same vector.
  for (const auto& [rid, seed] : {std::pair{first, 0.0f}, std::pair{last, (kCount - 1) * 0.37f}}) {
    const auto hits = must(db->vec_index().search(vec(seed), 1));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_LT(hits[0].distance, 1e-5) << rid;
  }
}

// ---- record_batch ----

TEST(RecordBatch, EmptyBatchDoesNothing) {
  // An empty batch returns no rids and writes no oplog row at all.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  EXPECT_TRUE(must(db->record_batch({})).empty());
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST(RecordBatch, StoresLinksIndexesAndLogsOnce) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string session = must(db->session_start("default", "c", json::Value::object()));
  const std::vector<std::string> rids =
      must(db->record_batch({input("we saw Zorblax at the market.", 1),
                             input("then Zorblax called again.", 2), input("no names here", 3, "other")}));
  ASSERT_EQ(rids.size(), 3u);

  // One entity row for the shared name, counted twice, seen once at batch time.
  EXPECT_EQ(query_int(*db, "SELECT mention_count FROM entities WHERE name = 'Zorblax'"), 2);
  // Both mentions come from one batch, so first and last seen share the batch's time.
  EXPECT_EQ(query_int(*db, "SELECT first_seen = last_seen FROM entities WHERE name = 'Zorblax'"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'Zorblax'"), 2);
  {
    std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
    EXPECT_EQ(EngineTestAccess::graph_index(*db).entities_for_memory(rids[0]), std::vector<std::string>{"Zorblax"});
    EXPECT_EQ(EngineTestAccess::graph_index(*db).entities_for_memory(rids[1]), std::vector<std::string>{"Zorblax"});
  }

  // One row for the batch: no target, no hash, the rids in input order.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type IN ('record', "
                           "'materialize_record_post')"),
            0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record_batch' AND "
                           "target_rid IS NULL AND embedding_hash IS NULL"),
            1);
  const json::Value payload =
      must(json::parse(query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'record_batch'")));
  // The rids appear in the payload in the same order as the inputs.
  EXPECT_EQ(payload, (json::Value{{"count", 3}, {"rids", rids}}));

  // Session counts only the memories of its namespace.
  EXPECT_EQ(query_int(*db, "SELECT memory_count FROM sessions"), 2);
  EXPECT_EQ(must(db->get(rids[0]))->session_id, std::optional<std::string>(session));
  EXPECT_FALSE(must(db->get(rids[2]))->session_id.has_value());

  // Searchable, cached and stored like single records.
  for (size_t i = 0; i < rids.size(); ++i) {
    const auto hits = must(db->vec_index().search(vec(static_cast<float>(i + 1)), 1));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, rids[i]);
    const Memory m = *must(db->get(rids[i]));
    EXPECT_EQ(m.consolidation_status, "active");
    EXPECT_EQ(m.created_at, m.last_access);
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db));
    ASSERT_TRUE(EngineTestAccess::scoring_cache(*db).count(rids[i]));
    EXPECT_EQ(EngineTestAccess::scoring_cache(*db).at(rids[i]).created_at, m.created_at);
  }
  // The batch's third input, the only one in namespace other, raises that namespace's sequence to
  // 3.
  EXPECT_EQ(db->visible_seq("other"), 3u);
}

TEST(RecordBatch, EntityTypesOnlyImproveFromUnknown) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  {
    auto w = db->conn();
    // One entity is seeded with an unknown type and one with a set type, to see which one the
    // batch changes.
    must(w->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES "
                    "('NASA', 'unknown', 1, 1), ('Qwerty', 'organization', 1, 1)"));
  }
  must(db->record_batch({input("NASA met Qwerty today", 1)}));
  // An unknown type is replaced by the type the batch infers for NASA.
  EXPECT_EQ(query_text(*db, "SELECT entity_type FROM entities WHERE name = 'NASA'"), "tech");
  // A type that is already set is not overwritten, although the batch still counts the new
  // mention.
  EXPECT_EQ(query_text(*db, "SELECT entity_type FROM entities WHERE name = 'Qwerty'"), "organization");
  EXPECT_EQ(query_int(*db, "SELECT mention_count FROM entities WHERE name = 'Qwerty'"), 2);
}

TEST(RecordBatch, KnownEntityNamedInLowerCaseIsLinkedWithoutUpsert) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  must(db->relate("Acme Corp", "Bob", "employs", 1.0));
  const int64_t before = query_int(*db, "SELECT mention_count FROM entities WHERE name = 'Acme Corp'");
  // The sink captures log events while it is alive, so the extraction audit for this batch can be
  // inspected.
  log::CapturingSink sink;
  const auto rids = must(db->record_batch({input("visited acme corp yesterday", 1)}));
  // The lowercase mention links the memory to the stored entity Acme Corp without raising its
  // mention count.
  EXPECT_EQ(query_int(*db, "SELECT mention_count FROM entities WHERE name = 'Acme Corp'"), before);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'Acme Corp'"), 1);
  {
    std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
    EXPECT_EQ(EngineTestAccess::graph_index(*db).entities_for_memory(rids[0]),
              std::vector<std::string>{"Acme Corp"});
  }
  // Exactly one audit event is expected for the single input; its field keys are checked in order.
  int audits = 0;
  for (const log::Event& e : sink.events()) {
    if (e.target != "quorbindb::audit::extraction") continue;
    ++audits;
    EXPECT_EQ(e.message, "extraction audit");
    std::vector<std::string> keys;
    std::map<std::string, std::string> fields;
    for (const auto& f : e.fields) {
      keys.push_back(f.key);
      fields[f.key] = f.value;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "namespace", "memory_rid", "domain", "source", "extractor_version",
                        "batch", "char_length", "sentence_count", "entity_count",
                        "entities_matched_in_graph", "negation_cue_count", "temporal_cue_count",
                        "modality_cue_count", "has_compound_markers", "likely_assertion"}));
    EXPECT_EQ(fields["memory_rid"], rids[0]);
    // No new name was extracted, yet one stored entity was matched in the graph, so the two counts
    // differ: 0 and 1.
    EXPECT_EQ(fields["entity_count"], "0");
    EXPECT_EQ(fields["entities_matched_in_graph"], "1");
    EXPECT_EQ(fields["batch"], "true");
  }
  EXPECT_EQ(audits, 1);
}

// A batch input that fails inside the savepoint undoes the whole batch.
TEST(RecordBatch, FailureInsideTheSavepointLeavesNothing) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  must(db->session_start("default", "c", json::Value::object()));
  std::vector<RecordInput> inputs;
  for (int i = 0; i < 5; ++i) inputs.push_back(input("Entity" + std::to_string(i) + " note", i + 1.0f));
  // The third memory's row is refused after two rows went in.
  must(db->conn()->execute_batch(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON memories WHEN NEW.text = 'Entity2 note' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = db->record_batch(inputs);
  ASSERT_FALSE(r.ok());
  // A trigger abort surfaces as a Database error.
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Database);
  expect_nothing_stored(*db);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memory_entities"), 0);
  EXPECT_EQ(query_int(*db, "SELECT memory_count FROM sessions"), 0);
  {
    std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
    EXPECT_EQ(EngineTestAccess::graph_index(*db).entity_count(), 0u);
  }
  {
    auto w = db->conn();
    // The failed batch leaves no open transaction on the writer connection.
    EXPECT_TRUE(w->is_autocommit());
  }
  // The writer is back in autocommit: the next record commits on its own.
  const std::string rid = rec(*db, "after", 9);
  EXPECT_TRUE(must(db->get(rid)).has_value());
}

TEST(RecordBatch, WrongVectorLengthAnywhereRefusesTheWholeBatchUpFront) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  std::vector<RecordInput> inputs = {input("Alpha one", 1), input("Beta two", 2)};
  // One extra float makes the second embedding 9 long, so the batch is refused before its valid
  // first input is stored.
  inputs[1].embedding.push_back(1.0f);
  auto r = db->record_batch(inputs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid input: embedding dimension mismatch: expected 8, got 9");
  expect_nothing_stored(*db);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM entities"), 0);
}

TEST(RecordBatch, EncryptedBatchRoundTrips) {
  auto db = must(QuorbinDB::new_encrypted(":memory:", kDim, master_key()));
  RecordInput in = input("the secret Quillon plan", 4);
  in.metadata = {{"a", 1}};
  const auto rids = must(db->record_batch({in}));
  const Memory m = *must(db->get(rids[0]));
  EXPECT_EQ(m.text, "the secret Quillon plan");
  EXPECT_EQ(m.metadata, in.metadata);
  EXPECT_NE(query_text(*db, "SELECT text FROM memories"), "the secret Quillon plan");
  // The encrypted blob is 60 bytes for kDim = 8, the same size a single encrypted record produces.
  EXPECT_EQ(query_int(*db, "SELECT length(embedding) FROM memories"),
            static_cast<int64_t>(12 + 4 * kDim + 16));
  // Entity names are stored in clear: none is taken from a sealed text.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memory_entities"), 0);
}

// Entity names are stored in clear, so under a key a batch takes none from its
// texts: it links the stored entities they mention, and its audit counts no
// heuristic name.
TEST(RecordBatch, UnderAKeyLinksOnlyStoredEntities) {
  auto db = must(QuorbinDB::new_encrypted(":memory:", kDim, master_key()));
  must(db->relate("Alice", "Acme Corp", "works_at", 1.0));
  // Linked by hand only: no entities row, so not a known entity.
  must(db->link_memory_entity("elsewhere", "Zurich"));
  log::CapturingSink sink;
  const auto rids = must(db->record_batch(
      {input("alice saw Doctor Mueller in Zurich about PIN 4821 for ACME CORP", 1),
       input("Nothing Known Here 2024", 2)}));
  // Only the two entities created by relate exist; names that appear only in the sealed text, such
  // as Mueller, are never stored.
  EXPECT_EQ(query_text(*db, "SELECT group_concat(name, ',') FROM (SELECT name FROM entities "
                            "ORDER BY name)"),
            "Acme Corp,Alice");
  EXPECT_EQ(query_text(*db, "SELECT group_concat(entity_name, ',') FROM (SELECT entity_name "
                            "FROM memory_entities WHERE memory_rid = '" + rids[0] +
                                "' ORDER BY entity_name)"),
            "Acme Corp,Alice");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rids[1] + "'"),
            0);
  {
    std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
    const GraphIndex& graph = EngineTestAccess::graph_index(*db);
    // The graph index lists the memory's entities as Alice, then Acme Corp.
    EXPECT_EQ(graph.entities_for_memory(rids[0]), (std::vector<std::string>{"Alice", "Acme Corp"}));
    EXPECT_TRUE(graph.entities_for_memory(rids[1]).empty());
    EXPECT_FALSE(graph.find("Mueller").has_value());
  }
  std::vector<std::pair<std::string, std::string>> counts;
  for (const log::Event& e : sink.events()) {
    if (e.target != "quorbindb::audit::extraction") continue;
    std::map<std::string, std::string> fields;
    for (const auto& f : e.fields) fields[f.key] = f.value;
    counts.emplace_back(fields["entity_count"], fields["entities_matched_in_graph"]);
  }
  // One audit pair for each input, in input order: no extracted names in either, two stored
  // entities matched in the first and none in the second.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::string>>{{"0", "2"}, {"0", "0"}}));
}

// ---- record: links to the stored entities its text mentions ----

class RecordLinks : public ::testing::TestWithParam<bool> {};

TEST_P(RecordLinks, LinksStoredEntitiesInTheTableAndTheIndexWithoutLogging) {
  auto db = GetParam() ? must(QuorbinDB::new_encrypted(":memory:", kDim, master_key()))
                       : must(QuorbinDB::open_new(":memory:", kDim));
  must(db->relate("Alice", "Acme", "works_at", 1.0));
  must(db->relate("New York", "Acme", "hosts", 1.0));
  const int64_t ops_before = query_int(*db, "SELECT COUNT(*) FROM oplog");
  // Case and a hyphen in place of the space still match the stored names, linking Alice, Acme and
  // New York.
  const std::string rid = rec(*db, "alice joined ACME last week, in new-york", 1);
  // The same words in the reverse order do not match New York, so this memory gets no links.
  const std::string none = rec(*db, "york new, nothing known", 2);
  EXPECT_EQ(query_text(*db, "SELECT group_concat(entity_name, ',') FROM (SELECT entity_name FROM "
                            "memory_entities WHERE memory_rid = '" + rid + "' ORDER BY 1)"),
            "Acme,Alice,New York");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + none + "'"),
            0);
  {
    std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
    const GraphIndex& graph = EngineTestAccess::graph_index(*db);
    EXPECT_EQ(graph.entities_for_memory(rid), (std::vector<std::string>{"Alice", "Acme", "New York"}));
    EXPECT_TRUE(graph.entities_for_memory(none).empty());
  }
  // Two rows per record, each settled; nothing for the links.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), ops_before + 4);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE applied = 0"), 0);
  EXPECT_EQ(db->pending_ops(), 0);
  // Mention counts are the relations', not raised by a record.
  EXPECT_EQ(query_int(*db, "SELECT mention_count FROM entities WHERE name = 'Alice'"), 1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RecordLinks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// A record settles its own pending row only; older ones are left to the
// settling pass.
TEST(RecordLinks, OlderPendingRowsStayPendingUntilSettled) {
  TempDir dir;
  const std::string path = dir.file("p.db");
  {
    auto db = must(QuorbinDB::open_new(path, kDim));
    // A pending post-record row for some other rid, left unsettled when the database is closed.
    must(db->log_op_pending("materialize_record_post", std::string("older"),
                            json::Value::object(), std::nullopt, std::nullopt));
  }
  auto db = must(QuorbinDB::open_new(path, kDim));
  must(db->relate("Alice", "Acme", "works_at", 1.0));
  const std::string rid = rec(*db, "alice joined", 1);
  // Recording a new memory does not settle the older pending row.
  EXPECT_EQ(query_int(*db, "SELECT applied FROM oplog WHERE target_rid = 'older'"), 0);
  EXPECT_EQ(query_int(*db, "SELECT applied FROM oplog WHERE op_type = 'materialize_record_post' "
                           "AND target_rid = '" + rid + "'"),
            1);
  // Only the older row is still pending; the new record's own row was settled during the record.
  EXPECT_EQ(db->pending_ops(), 1);
}

}  // namespace
}  // namespace quorbindb
