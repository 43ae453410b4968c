// The write scope: several operations' table steps as one atomic write.
// A scope that fails part way must leave nothing behind, neither in the
// tables (memories, claims, entities, links, operation log) nor in memory
// (vector index, scoring cache, graph index, pending-row count).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/engine/write_scope.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::TempDir;

constexpr size_t kDim = 8;

std::vector<float> vec(float seed) { return testing::sine_vector(kDim, seed, 1.7f, 1.0f); }

RecordInput input(const std::string& text, float seed) {
  RecordInput in;
  in.text = text;
  in.embedding = vec(seed);
  return in;
}

// Everything a write can touch, tables and in-memory structures alike.
struct Footprint {
  int64_t memories, active, claims, entities, links, oplog, sessions_linked;
  uint64_t cache, vectors, graph_entities, graph_edges;
  int64_t pending;

  bool operator==(const Footprint&) const = default;
};

Footprint footprint(QuorbinDB& db) {
  const EngineStats s = must(db.stats(std::nullopt));
  return Footprint{
      query_int(db, "SELECT COUNT(*) FROM memories"),
      query_int(db, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"),
      query_int(db, "SELECT COUNT(*) FROM claims"),
      query_int(db, "SELECT COUNT(*) FROM entities"),
      query_int(db, "SELECT COUNT(*) FROM memory_entities"),
      query_int(db, "SELECT COUNT(*) FROM oplog"),
      query_int(db, "SELECT COALESCE(SUM(memory_count), 0) FROM sessions"),
      s.scoring_cache_entries,
      s.vec_index_entries,
      s.graph_index_entities,
      s.graph_index_edges,
      db.pending_ops(),
  };
}

std::ostream& operator<<(std::ostream& os, const Footprint& f) {
  return os << "memories=" << f.memories << " active=" << f.active << " claims=" << f.claims
            << " entities=" << f.entities << " links=" << f.links << " oplog=" << f.oplog
            << " cache=" << f.cache << " vectors=" << f.vectors
            << " graph=" << f.graph_entities << "/" << f.graph_edges << " pending=" << f.pending;
}

class WriteScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = must(QuorbinDB::open(dir_.file("scope.db"), kDim, std::nullopt, std::nullopt));
    must(db_->session_start("default", "client", json::Value::object()));
    kept_ = must(db_->record(input("Alice planned the trip", 1)));
    doomed_ = must(db_->record(input("Bob booked the hotel", 2)));
    must(db_->relate("Alice", "Bob", "knows", 0.5));
  }

  // The steps of a merge: one new memory, two forgotten, a relation, a log row.
  void merge_steps(WriteScope& scope) {
    merged_ = must(scope.record(input("Alice and Bob planned the trip together", 3)));
    EXPECT_TRUE(must(scope.forget(kept_)));
    EXPECT_TRUE(must(scope.forget(doomed_)));
    must(scope.relate(merged_, "Carol", "mentions", 0.7));
    must(scope.log_op("merge", merged_, json::Value{{"from", json::Value::array({kept_, doomed_})}}, std::nullopt));
  }

  bool searchable(const std::string& rid, float seed) {
    RecallOptions options;
    options.top_k = 10;
    options.skip_reinforce = true;
    for (const RecallResult& r : must(db_->recall(vec(seed), options))) {
      if (r.rid == rid) return true;
    }
    return false;
  }

  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
  std::string kept_, doomed_, merged_;
};

TEST_F(WriteScopeTest, AFailedLaterStepLeavesNothingBehind) {
  const Footprint before = footprint(*db_);
  {
    WriteScope scope = must(db_->begin_write());
    merge_steps(scope);
    // A later table step fails; the caller gives up without committing.
    EXPECT_FALSE(scope.conn().execute_batch("INSERT INTO no_such_table VALUES (1)").ok());
  }
  EXPECT_EQ(footprint(*db_), before);
  EXPECT_TRUE(must(db_->get(kept_))->consolidation_status == "active");
  EXPECT_FALSE(must(db_->get(merged_)).has_value());
  EXPECT_TRUE(searchable(kept_, 1));
  EXPECT_TRUE(searchable(doomed_, 2));
  EXPECT_FALSE(searchable(merged_, 3));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'merge'"), 0);
  // The writer is free again and writes commit as usual.
  must(db_->record(input("after the failed merge", 4)));
}

TEST_F(WriteScopeTest, CommitAppliesEveryStepAndOnlyThen) {
  const Footprint before = footprint(*db_);
  WriteScope scope = must(db_->begin_write());
  merge_steps(scope);
  // Until the commit, readers of the in-memory structures see none of it.
  EXPECT_EQ(db_->vec_index().len(), before.vectors);
  {
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(*db_));
    EXPECT_EQ(EngineTestAccess::scoring_cache(*db_).size(), before.cache);
  }
  must(scope.commit());

  const Footprint after = footprint(*db_);
  EXPECT_EQ(after.memories, before.memories + 1);
  EXPECT_EQ(after.active, before.active - 1);
  EXPECT_EQ(after.cache, before.cache - 1);
  EXPECT_EQ(after.graph_edges, before.graph_edges + 1);
  EXPECT_EQ(after.oplog, before.oplog + 6);  // record, its pending row, 2 forgets, relate, merge
  EXPECT_EQ(after.pending, before.pending + 1);
  EXPECT_TRUE(searchable(merged_, 3));
  EXPECT_FALSE(searchable(kept_, 1));
}

TEST_F(WriteScopeTest, ARolledBackNestedScopeLeavesItsParentWhole) {
  const Footprint before = footprint(*db_);
  WriteScope scope = must(db_->begin_write());
  const std::string outer = must(scope.record(input("outer memory", 5)));
  {
    WriteScope inner = must(scope.nested());
    must(inner.forget(outer));
    must(inner.record(input("inner memory", 6)));
    // Dropped without commit: only the inner steps go.
  }
  {
    WriteScope inner = must(scope.nested());
    must(inner.relate(outer, "Dave", "mentions", 0.3));
    must(inner.commit());
  }
  must(scope.commit());

  const Footprint after = footprint(*db_);
  EXPECT_EQ(after.memories, before.memories + 1);
  EXPECT_EQ(after.active, before.active + 1);
  EXPECT_EQ(after.cache, before.cache + 1);
  EXPECT_EQ(after.graph_edges, before.graph_edges + 1);
  EXPECT_TRUE(searchable(outer, 5));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE text = 'inner memory'"), 0);
}

TEST_F(WriteScopeTest, AnOperationWhoseLogRowFailsStoresNothing) {
  must(db_->conn()->execute_batch(
      "CREATE TEMP TRIGGER refuse_log BEFORE INSERT ON oplog "
      "BEGIN SELECT RAISE(ABORT, 'log refused'); END"));
  const Footprint before = footprint(*db_);
  EXPECT_FALSE(db_->record(input("never stored", 7)).ok());
  EXPECT_FALSE(db_->forget(kept_).ok());
  EXPECT_FALSE(db_->relate("Erin", "Frank", "knows", 0.2).ok());
  EXPECT_FALSE(db_->correct(CorrectInput{kept_, "Alice planned a new trip", {}, {}, vec(8), {}}).ok());
  EXPECT_EQ(footprint(*db_), before);
  EXPECT_TRUE(searchable(kept_, 1));
}

// SQLite ends the whole transaction by itself on some failures (an I/O error,
// a full disk, no memory); a step that went on would commit on its own.
TEST_F(WriteScopeTest, StepsAfterTheTransactionEndedUnderneathCommitNothing) {
  const Footprint before = footprint(*db_);
  {
    WriteScope scope = must(db_->begin_write());
    must(scope.forget(kept_));
    must(scope.conn().execute_batch("ROLLBACK"));  // as SQLite does after such a failure
    EXPECT_FALSE(scope.forget(doomed_).ok());
    EXPECT_FALSE(scope.record(input("after the transaction ended", 10)).ok());
    EXPECT_FALSE(scope.commit().ok());
  }
  EXPECT_EQ(footprint(*db_), before);
  EXPECT_TRUE(searchable(kept_, 1));
  // The writer is whole again: later scopes and the caller's own commits go through.
  must(db_->forget(doomed_));
  must(db_->conn()->execute_batch("INSERT INTO meta (key, value) VALUES ('probe', '1')"));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM meta WHERE key = 'probe'"), 1);
}

TEST_F(WriteScopeTest, OpensInsideATransactionTheCallerBegan) {
  must(db_->conn()->execute_batch("BEGIN"));
  const std::string rid = must(db_->record(input("inside the caller's transaction", 9)));
  must(db_->conn()->execute_batch("COMMIT"));
  EXPECT_TRUE(must(db_->get(rid)).has_value());
}

}  // namespace
}  // namespace quorbindb
