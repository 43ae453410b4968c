/*
 * Tests for the engine's operation log and its stats report. Each test opens a fresh engine,
 * either in memory or on a temp file that is seeded by one engine and then reopened. It then
 * drives log_op or log_op_pending, or writes rows straight through the writer connection, and
 * checks the stored rows with SQL. EngineTestAccess hooks lower the pending-op limit and raise
 * visible sequences directly, so backpressure and sequence rules can be tested without building a
 * real backlog.
 */
#include <gtest/gtest.h>

#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

TEST(OpLog, LogOpRowShape) {
  auto db = must(QuorbinDB::open_new(":memory:", 8));
  json::Value payload;
  payload["b"] = 2;
  payload["a"] = "x y";
  // Logged with no target and no embedding, so the row's target_rid, embedding and embedding_hash
  // columns are checked to be NULL below.
  const std::string op = must(db->log_op("relate", std::nullopt, payload, std::nullopt));
  auto w = db->conn();
  auto stmt = must(w->prepare(
      "SELECT op_type, payload, applied, embedding IS NULL, actor_id = origin_actor, length(hlc), "
      "target_rid IS NULL, embedding_hash IS NULL, actor_id FROM oplog WHERE op_id = ?1"));
  must(stmt.bind(1, op));
  ASSERT_TRUE(must(stmt.step()));
  EXPECT_EQ(stmt.column_text(0), "relate");
  // The payload comes back with its keys sorted and no spaces, even though "b" was set before "a".
  EXPECT_EQ(stmt.column_text(1), R"({"a":"x y","b":2})");
  // A row written by log_op is already marked applied, unlike the pending rows in the tests below.
  EXPECT_EQ(stmt.column_int64(2), 1);
  EXPECT_EQ(stmt.column_int64(3), 1);
  EXPECT_EQ(stmt.column_int64(4), 1);
  // The stored stamp is 16 characters long.
  EXPECT_EQ(stmt.column_int64(5), 16);
  EXPECT_EQ(stmt.column_int64(6), 1);
  EXPECT_EQ(stmt.column_int64(7), 1);
  EXPECT_EQ(stmt.column_text(8), db->actor_id());
}

TEST(OpLog, StampsIncreaseBytewise) {
  auto db = must(QuorbinDB::open_new(":memory:", 8));
  // Fifty ops are logged back to back, so they are likely to share a clock reading; stamps must
  // still strictly increase.
  for (int i = 0; i < 50; ++i) {
    must(db->log_op("think", std::string("t"), json::Value::object(), std::vector<uint8_t>(32, 1)));
  }
  // Rows in insertion order must also be in stamp order.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog a JOIN oplog b ON a.rowid < b.rowid "
                           "WHERE a.hlc >= b.hlc"),
            0);
}

TEST(OpLog, PendingRowsSettleInStampOrderInsteadOfFillingUp) {
  auto db = must(QuorbinDB::open_new(":memory:", 8));
  // A limit of 4 against 25 calls would fill the queue many times over if pending rows were never
  // settled.
  EngineTestAccess::set_pending_ops_limit(*db, 4);
  // Far beyond the limit: every call succeeds because the backlog is settled.
  for (int i = 0; i < 25; ++i) {
    auto r = db->log_op_pending("materialize_record_post", std::string("rid"),
                                json::Value::object(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  // Strictly below the limit: settling frees room before each insert instead of stopping exactly
  // at the cap.
  EXPECT_LT(db->pending_ops(), 4);
  // The engine's in-memory pending counter must agree with the table after the settling.
  EXPECT_EQ(db->pending_ops(), query_int(*db, "SELECT COUNT(*) FROM oplog WHERE applied = 0"));
  // Settled rows are the oldest: no applied row has a later stamp than a pending one.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog s JOIN oplog p ON s.applied = 1 AND "
                           "p.applied = 0 WHERE s.hlc > p.hlc"),
            0);
}

TEST(OpLog, UnsettleablePendingRowsStillApplyBackpressure) {
  TempDir dir;
  const std::string path = dir.file("pending.db");
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    auto w = db->conn();
    for (int i = 0; i < 6; ++i) {
      // Rows of type replay_later are inserted with applied = 0 and cannot be settled by the
      // logging path.
      must(w->execute("INSERT INTO oplog (op_id, op_type, timestamp, payload, applied) VALUES "
                      "(?1, 'replay_later', 0, '{}', 0)",
                      "op" + std::to_string(i)));
    }
  }
  auto db = must(QuorbinDB::open_new(path, 8));
  EXPECT_EQ(db->pending_ops(), 6);
  // Setting the limit equal to the backlog means no room is left and nothing can be settled, so
  // the next call must be refused.
  EngineTestAccess::set_pending_ops_limit(*db, 6);
  const int64_t before = query_int(*db, "SELECT COUNT(*) FROM oplog");
  auto r = db->log_op_pending("materialize_record_post", std::nullopt, json::Value::object(),
                              std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "ingest queue full (6 pending ops, max=6); retry after 50ms");
  // A refused call leaves the row count unchanged.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), before);
}

TEST(OpLog, VisibleSeqOnlyRises) {
  auto db = must(QuorbinDB::open_new(":memory:", 8));
  EngineTestAccess::bump_visible_seq(*db, "ns", 5);
  // A lower value is ignored: the sequence for "ns" stays at 5.
  EngineTestAccess::bump_visible_seq(*db, "ns", 3);
  EXPECT_EQ(db->visible_seq("ns"), 5u);
  EngineTestAccess::bump_visible_seq(*db, "other", 7);
  EXPECT_EQ(db->visible_seq("other"), 7u);
  // A namespace that was never bumped reads as 0.
  EXPECT_EQ(db->visible_seq("none"), 0u);
}

TEST(Stats, FreshDatabaseIsAllZeros) {
  auto db = must(QuorbinDB::open_new(":memory:", 8));
  // nullopt means no namespace filter.
  const EngineStats s = must(db->stats(std::nullopt));
  EXPECT_EQ(s.active_memories + s.consolidated_memories + s.tombstoned_memories +
                s.archived_memories + s.edges + s.entities + s.operations + s.open_conflicts +
                s.resolved_conflicts + s.pending_triggers + s.active_patterns,
            0);
  // These index and cache sizes are unsigned, hence the 0u.
  EXPECT_EQ(s.scoring_cache_entries + s.vec_index_entries + s.graph_index_entities +
                s.graph_index_edges,
            0u);
}

TEST(Stats, NamespaceFilterIsBoundNotSpliced) {
  TempDir dir;
  const std::string path = dir.file("stats.db");
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    auto w = db->conn();
    // The doubled quote is SQL escaping, so row a's namespace is stored as o'brien. Row b is
    // tombstoned and moved to the cold tier.
    must(w->execute_batch(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, valence, "
        "half_life, last_access, access_count, namespace) VALUES "
        "('a', 'episodic', 't', 1, 1, 0.5, 0, 1, 1, 0, 'o''brien'),"
        "('b', 'episodic', 't', 1, 1, 0.5, 0, 1, 1, 0, 'default');"
        "UPDATE memories SET consolidation_status = 'tombstoned', storage_tier = 'cold' "
        "WHERE rid = 'b';"));
  }
  auto db = must(QuorbinDB::open_new(path, 8));
  // The quote in the namespace matches exactly, which only works if the value is bound rather than
  // pasted into the SQL.
  EXPECT_EQ(must(db->stats(std::string("o'brien"))).active_memories, 1);
  // Text shaped like an always-true condition matches nothing because it is compared as a literal
  // namespace.
  EXPECT_EQ(must(db->stats(std::string("x' OR '1'='1"))).active_memories, 0);
  // An empty string is a real filter, distinct from nullopt, and no memory has that namespace.
  EXPECT_EQ(must(db->stats(std::string(""))).active_memories, 0);
  const EngineStats all = must(db->stats(std::nullopt));
  EXPECT_EQ(all.active_memories, 1);
  // Row b is counted both as tombstoned and as archived.
  EXPECT_EQ(all.tombstoned_memories, 1);
  EXPECT_EQ(all.archived_memories, 1);
  // The reopened engine reports one scoring cache entry, the same count as the active memories.
  EXPECT_EQ(all.scoring_cache_entries, 1u);
}

}  // namespace
}  // namespace quorbindb
