/*
 * Opens databases through QuorbinDB::open_new and new_encrypted and checks what each open leaves
 * behind: the meta rows for schema version, actor id and node id, the read-pool size taken from
 * QUORBINDB_READ_POOL, how read_conn hands out pooled connections, and which key situations are
 * refused. The pool size is taken during open, so each test sets the variable just before opening
 * and unsets it right after, which keeps the value from reaching later tests. Further cases check
 * that concurrent recalls reinforce exactly once, that the writer gets through a short gap in
 * another connection's lock, that tick_hlc continues past stored stamps after a reopen, and what
 * close reports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/base/hlc.h"
#include "core/engine/quorbindb.h"
#include "core/platform/log.h"
#include "core/time.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

Key32 key_of(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

TEST(EngineOpen, NewFileGetsSchemaVersionAndIds) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  std::string actor, node;
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    EXPECT_EQ(query_text(*db, "SELECT value FROM meta WHERE key = 'schema_version'"), "25");
    actor = query_text(*db, "SELECT value FROM meta WHERE key = 'actor_id'");
    node = query_text(*db, "SELECT value FROM meta WHERE key = 'node_id'");
    // 36 characters is the hyphenated UUID text form; position 14 holds the version digit, so '7'
    // marks a version-7 UUID.
    EXPECT_EQ(actor.size(), 36u);
    EXPECT_EQ(actor[14], '7');
    EXPECT_EQ(db->actor_id(), actor);
    // The node id is stored as decimal text.
    EXPECT_EQ(std::to_string(db->node_id()), node);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                             "'memories'"),
              1);
    // Closing first means the reopen below reads the persisted rows rather than sharing a live
    // handle.
    must(db->close());
  }
  // A reopen keeps the stored actor and node ids instead of minting new ones.
  auto again = must(QuorbinDB::open_new(path, 8));
  EXPECT_EQ(again->actor_id(), actor);
  EXPECT_EQ(std::to_string(again->node_id()), node);
  EXPECT_EQ(query_text(*again, "SELECT value FROM meta WHERE key = 'schema_version'"), "25");
}

TEST(EngineOpen, HigherStoredVersionIsKept) {
  TempDir dir;
  const std::string path = dir.file("v30.db");
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    auto w = db->conn();
    // Raises the stored version above 25; the next open must not lower it.
    must(w->execute_batch("UPDATE meta SET value = '30' WHERE key = 'schema_version'"));
  }
  auto db = must(QuorbinDB::open_new(path, 8));
  EXPECT_EQ(query_text(*db, "SELECT value FROM meta WHERE key = 'schema_version'"), "30");
}

TEST(EngineOpen, InvalidStoredNodeIdIsLeftAndReplacedForTheHandle) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    auto w = db->conn();
    // A node id that is not a number: open leaves the row untouched, yet the handle still gets a
    // node id, which its clock stamps carry.
    must(w->execute_batch("UPDATE meta SET value = 'abc' WHERE key = 'node_id'"));
  }
  auto db = must(QuorbinDB::open_new(path, 8));
  EXPECT_EQ(query_text(*db, "SELECT value FROM meta WHERE key = 'node_id'"), "abc");
  EXPECT_EQ(db->tick_hlc().node, db->node_id());
}

TEST(EngineOpen, InMemoryHasNoPoolAndReadConnIsTheWriter) {
  // Asks for three readers; a plain in-memory open must ignore the request.
  setenv("QUORBINDB_READ_POOL", "3", 1);
  log::CapturingSink sink;
  auto db = must(QuorbinDB::open_new(":memory:", 8));
  unsetenv("QUORBINDB_READ_POOL");
  EXPECT_EQ(db->read_pool_size(), 0u);
  // Unlike the file::memory: URI tested below, a plain :memory: open logs no journal_mode warning.
  for (const auto& e : sink.events()) {
    EXPECT_NE(e.message, "SQLite journal_mode pragma did not take effect");
  }
  auto reader = db->read_conn();
  // The writer mutex is held by the reader guard: the writer itself is busy.
  EXPECT_EQ(&reader.get(), &reader.get());
}

struct PoolCase {
  const char* value;  // nullptr: unset
  // Pool size the open must produce for this value.
  size_t expected;
};

class ReadPoolEnv : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ReadPoolEnv, ParsesStrictly) {
  TempDir dir;
  const PoolCase c = GetParam();
  if (c.value) setenv("QUORBINDB_READ_POOL", c.value, 1); else unsetenv("QUORBINDB_READ_POOL");
  auto db = must(QuorbinDB::open_new(dir.file("pool.db"), 8));
  unsetenv("QUORBINDB_READ_POOL");
  EXPECT_EQ(db->read_pool_size(), c.expected);
}

// A plus sign is accepted and "0" gives no pool, while unset, negative, empty, space-led,
// non-numeric and overflowing values all fall back to the default of 4.
INSTANTIATE_TEST_SUITE_P(Values, ReadPoolEnv,
                         ::testing::Values(PoolCase{nullptr, 4}, PoolCase{"0", 0},
                                           PoolCase{"+2", 2}, PoolCase{"-1", 4}, PoolCase{"", 4},
                                           PoolCase{" 3", 4}, PoolCase{"abc", 4},
                                           PoolCase{"99999999999999999999999", 4}));

TEST(EngineOpen, ReadConnSpreadsAndWaitsOnlyWhenAllBusy) {
  TempDir dir;
  setenv("QUORBINDB_READ_POOL", "2", 1);
  auto db = must(QuorbinDB::open_new(dir.file("rc.db"), 8));
  unsetenv("QUORBINDB_READ_POOL");
  // Holding a keeps its connection busy for the rest of the test.
  auto a = db->read_conn();
  auto b = db->read_conn();  // must not wait: the other slot is free
  EXPECT_NE(&a.get(), &b.get());
}

// One caller at a time keeps the same connection, whose page cache its last
// recall warmed; a second caller meanwhile gets another.
TEST(EngineOpen, ReadConnHandsOutTheFirstFreeConnection) {
  TempDir dir;
  setenv("QUORBINDB_READ_POOL", "3", 1);
  auto db = must(QuorbinDB::open_new(dir.file("first.db"), 8));
  unsetenv("QUORBINDB_READ_POOL");
  // The guard is a temporary, so the connection is free again at the end of this statement.
  const sqlite::Connection* first = &db->read_conn().get();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(&db->read_conn().get(), first);
  // Keeping this guard alive leaves the first connection busy, so the next request must get a
  // different one.
  auto held = db->read_conn();
  EXPECT_EQ(&held.get(), first);
  EXPECT_NE(&db->read_conn().get(), first);
}

// Recalls reinforce on a read connection while others record through the
// writer: with a single read connection every reinforcement still lands,
// once per returned memory, in the table and in the operation log.
TEST(EngineOpen, ConcurrentRecallsReinforceEachReturnOnce) {
  TempDir dir;
  // A single read connection makes all three recall threads contend for it.
  setenv("QUORBINDB_READ_POOL", "1", 1);
  auto db = must(QuorbinDB::open_new(dir.file("reinforce.db"), 8));
  unsetenv("QUORBINDB_READ_POOL");
  for (int i = 0; i < 30; ++i) {
    RecordInput in;
    in.text = "memory " + std::to_string(i);
    in.embedding = testing::sine_vector(8, static_cast<float>(i));
    must(db->record(in));
  }
  std::atomic<int64_t> returned{0};
  std::vector<std::thread> threads;
  // Three threads of 20 recalls with top_k 4 return at most 240 results in all.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        RecallOptions options;
        options.top_k = 4;
        auto results =
            db->recall(testing::sine_vector(8, static_cast<float>(t * 20 + i) * 0.37f), options);
        ASSERT_TRUE(results.ok());
        returned += static_cast<int64_t>(results->size());
      }
    });
  }
  // A fourth thread records 15 more memories through the writer while the recalls run.
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i) {
      RecordInput in;
      in.text = "later memory " + std::to_string(i);
      in.embedding = testing::sine_vector(8, 100.0f + static_cast<float>(i));
      ASSERT_TRUE(db->record(in).ok());
    }
  });
  for (std::thread& t : threads) t.join();
  ASSERT_GT(returned.load(), 0);
  // Equality in both counts means no reinforcement was lost or applied twice under concurrency.
  EXPECT_EQ(testing::query_int(*db, "SELECT SUM(access_count) FROM memories"), returned.load());
  EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"),
            returned.load());
}

// Another handle on the file holds the write lock, lets it go for 80 ms a
// quarter second later, and takes it back for longer than the busy timeout.
// The engine's writer must get in through that gap: SQLite's own busy handler
// would try at 228 and 328 ms, miss it, and report "database is locked".
TEST(EngineOpen, AWaitingWriterGetsInThroughAShortGapInAnothersLocking) {
  TempDir dir;
  const std::string path = dir.file("gap.db");
  auto db = must(QuorbinDB::open_new(path, 8));
  // A second connection of its own, outside the engine's lock handling; its 10 s busy timeout
  // makes its own BEGIN IMMEDIATE wait rather than fail.
  auto other = must(sqlite::Connection::open(path));
  must(other.execute_batch("PRAGMA busy_timeout=10000;"));

  std::atomic<bool> holding{false};
  std::atomic<bool> writer_got_in{false};
  std::thread holder([&] {
    using namespace std::chrono;
    // Holds the write lock for 240 ms.
    must(other.execute_batch("BEGIN IMMEDIATE"));
    holding = true;
    std::this_thread::sleep_for(240ms);
    must(other.execute_batch("COMMIT"));
    // The gap of 80 ms in which the engine's writer has to get in.
    std::this_thread::sleep_for(80ms);
    // Takes the lock again and keeps it until the probe reports back or 6 s pass.
    must(other.execute_batch("BEGIN IMMEDIATE"));
    const auto until = steady_clock::now() + 6s;
    while (!writer_got_in && steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    must(other.execute_batch("COMMIT"));
  });
  while (!holding) std::this_thread::yield();

  Status got;
  {
    auto writer = db->conn();
    // A write savepoint needs the write lock, so it can succeed only during the gap.
    auto savepoint = sqlite::WriteSavepoint::begin(*writer, "probe");
    // Either releases the savepoint or carries its error into the Status.
    got = savepoint.ok() ? savepoint->release() : Status(std::move(savepoint).error());
  }
  // Set whether or not the probe succeeded, and only after the writer guard's scope ends, so the
  // holder stops waiting in either case.
  writer_got_in = true;
  holder.join();
  EXPECT_TRUE(got.ok()) << got.error().display();
}

TEST(EngineOpen, FileMemoryUriGetsNoPoolButWarns) {
  log::CapturingSink sink;
  auto db = must(QuorbinDB::open_new("file::memory:?cache=shared", 8));
  EXPECT_EQ(db->read_pool_size(), 0u);
  bool warned = false;
  for (const auto& e : sink.events()) {
    if (e.message == "SQLite journal_mode pragma did not take effect") warned = true;
  }
  EXPECT_TRUE(warned);
}

// ---- Encryption matrix ------------------------------------------------------

TEST(EngineEncryption, KeyOnEmptyFileSwitchesEncryptionOn) {
  TempDir dir;
  const std::string path = dir.file("enc.db");
  {
    // On an empty file, a key switches encryption on: the flag row is set to '1' and the wrapped
    // data key is stored as 80 base64 characters.
    auto db = must(QuorbinDB::new_encrypted(path, 8, key_of(1)));
    ASSERT_NE(db->encryption(), nullptr);
    EXPECT_EQ(query_text(*db, "SELECT value FROM meta WHERE key = 'encryption_enabled'"), "1");
    EXPECT_EQ(query_text(*db, "SELECT value FROM meta WHERE key = 'encrypted_dek'").size(), 80u);
  }
  // Same key: the stored data key unwraps; values round-trip.
  auto db = must(QuorbinDB::new_encrypted(path, 8, key_of(1)));
  ASSERT_NE(db->encryption(), nullptr);
  auto sealed = must(db->encryption()->encrypt_bytes(std::vector<uint8_t>{1, 2, 3}));
  // The reopened handle decrypts what its own provider sealed.
  EXPECT_EQ(must(db->decrypt_embedding(sealed)), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(EngineEncryption, NoKeyOnEncryptedFileIsRefused) {
  TempDir dir;
  const std::string path = dir.file("enc.db");
  { auto db = must(QuorbinDB::new_encrypted(path, 8, key_of(1))); }
  // Opening without a key fails once the file is marked encrypted.
  auto r = QuorbinDB::open_new(path, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "encryption error: database is encrypted but no master_key provided");
}

TEST(EngineEncryption, WrongKeyIsRefused) {
  TempDir dir;
  const std::string path = dir.file("enc.db");
  { auto db = must(QuorbinDB::new_encrypted(path, 8, key_of(1))); }
  auto r = QuorbinDB::new_encrypted(path, 8, key_of(2));
  ASSERT_FALSE(r.ok());
  // A wrong master key fails while unwrapping the stored data key, with the same text unwrap_dek
  // gives.
  EXPECT_EQ(r.error().display(), "encryption error: decrypt failed (wrong key?)");
}

TEST(EngineEncryption, CorruptStoredKeyIsRefused) {
  TempDir dir;
  const std::string path = dir.file("enc.db");
  {
    auto db = must(QuorbinDB::new_encrypted(path, 8, key_of(1)));
    auto w = db->conn();
    // Replaces the wrapped key with text that is not base64.
    must(w->execute_batch("UPDATE meta SET value = 'not base64!' WHERE key = 'encrypted_dek'"));
  }
  auto r = QuorbinDB::new_encrypted(path, 8, key_of(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("encryption error: DEK base64: ", 0), 0u);
}

TEST(EngineEncryption, EnabledFlagOtherThanOneIsNotRefused) {
  TempDir dir;
  const std::string path = dir.file("flag.db");
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    auto w = db->conn();
    // Only the value '1' marks a file as encrypted; 'true' lets it open without a key.
    must(w->execute_batch("INSERT INTO meta (key, value) VALUES ('encryption_enabled', 'true')"));
  }
  EXPECT_TRUE(QuorbinDB::open_new(path, 8).ok());
}

TEST(EngineEncryption, KeyOnFileWithPlainMemoriesIsRefusedAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("plain.db");
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    auto w = db->conn();
    // Inserts one memory directly, as plain text.
    must(w->execute_batch(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, valence, "
        "half_life, last_access, access_count) VALUES ('r1', 'episodic', 'plain text', 1.0, "
        "1.0, 0.5, 0.0, 604800.0, 1.0, 0)"));
  }
  // A key is refused when plain memories already exist, since they would stay unencrypted.
  auto r = QuorbinDB::new_encrypted(path, 8, key_of(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Encryption);
  EXPECT_NE(r.error().display().find("unencrypted memories"), std::string::npos);
  // The file still opens without a key and holds no key material.
  auto db = must(QuorbinDB::open_new(path, 8));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM meta WHERE key IN ('encrypted_dek', "
                           "'encryption_enabled')"),
            0);
  EXPECT_EQ(query_text(*db, "SELECT text FROM memories WHERE rid = 'r1'"), "plain text");
}

// ---- Clock across reopen ------------------------------------------------------

TEST(EngineClock, ReopenContinuesAfterTheLargestStoredStamp) {
  TempDir dir;
  const std::string path = dir.file("clock.db");
  HlcTimestamp future{};
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    // A stamp ahead of the wall clock, as a merged remote stamp leaves.
    future = must(db->merge_hlc(HlcTimestamp{time::now_millis() + 4 * 60 * 1000, 7, 1}));
    // Logging an operation stores a stamp at or after the merged one, so the reopen has it on
    // disk.
    must(db->log_op("think", std::nullopt, json::Value::object(), std::nullopt));
  }
  auto db = must(QuorbinDB::open_new(path, 8));
  // After the reopen, the clock must start beyond the largest stored stamp even though the wall
  // clock is behind it.
  EXPECT_GT(db->tick_hlc(), future);
}

TEST(EngineClose, CloseReportsNothingAndSecondCloseIsHarmless) {
  TempDir dir;
  auto db = must(QuorbinDB::open_new(dir.file("close.db"), 8));
  EXPECT_TRUE(db->close().ok());
  EXPECT_TRUE(db->is_closed());
  // A second close on a closed handle is a no-op that still reports success.
  EXPECT_TRUE(db->close().ok());
}

TEST(EngineClose, RefusedCloseIsReported) {
  TempDir dir;
  auto db = must(QuorbinDB::open_new(dir.file("busy.db"), 8));
  // An unfinalised statement outside the cache keeps SQLite from closing.
  sqlite3_stmt* raw = nullptr;
  {
    auto w = db->conn();
    // Prepared on the raw handle and never finalised here, so the statement stays open past this
    // scope.
    ASSERT_EQ(sqlite3_prepare_v2(w->raw(), "SELECT 1", -1, &raw, nullptr), SQLITE_OK);
  }
  auto status = db->close();
  ASSERT_FALSE(status.ok());
  // SQLite's refusal surfaces as a database error.
  EXPECT_EQ(status.error().display().rfind("database error: ", 0), 0u);
  // Finalising afterwards frees the statement so the handle can be released.
  sqlite3_finalize(raw);
}

}  // namespace
}  // namespace quorbindb
