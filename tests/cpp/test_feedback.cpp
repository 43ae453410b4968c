/*
 * Tests how the engine stores recall feedback and its learned scoring weights. Each feedback call
 * writes its values unchanged into recall_feedback, writes no oplog entry, and raises a counter
 * kept in the single learned_weights row; the row and the counter change together or not at all.
 * load_learned_weights falls back to the seeded defaults when the row is gone, and fails with a
 * Database error when a column holds a value of the wrong type. feedback_count returns 0 instead
 * of failing. save_learned_weights writes the generation it is given, leaves the counter alone and
 * sets updated_at, and writes nothing when the row is missing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;

// Runs raw SQL on a connection outside the engine's own methods, so tests can reshape or damage
// the tables the engine reads.
void exec(QuorbinDB& db, const std::string& sql) {
  auto writer = db.conn();
  must(writer->execute_batch(sql));
}

// These are the seeded values, and also what loading returns when the row is absent. Exact double
// equality holds because the same literals are read back unchanged.
void expect_defaults(const LearnedWeights& w) {
  EXPECT_EQ(w.w_sim, 0.5);
  EXPECT_EQ(w.w_decay, 0.2);
  EXPECT_EQ(w.w_recency, 0.3);
  EXPECT_EQ(w.gate_tau, 0.25);
  EXPECT_EQ(w.alpha_imp, 0.8);
  EXPECT_EQ(w.keyword_boost, 0.31);
  EXPECT_EQ(w.generation, 0);
}

TEST(Feedback, FreshDatabaseReadsSeededRow) {
  auto db = must(QuorbinDB::open_new(":memory:", 8));
  expect_defaults(must(db->load_learned_weights()));
  EXPECT_EQ(db->feedback_count(), 0);
}

TEST(Feedback, StoresRowAsGivenWithoutOplog) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // Snapshot of the oplog size, so the test can later show that storing feedback added no entries.
  const int64_t ops_before = query_int(*db, "SELECT COUNT(*) FROM oplog");
  const std::vector<float> vec = {0.25f, -1.0f, 3.5f};
  // The rid matches no memory and the rank is negative. The row is still stored exactly as given.
  must(testing::recall_feedback(*db, std::string("where is the report"), vec, "no-such-rid", "useful", 0.73,
                           -2));

  auto writer = db->conn();
  auto stmt = must(writer->prepare(
      "SELECT query_text, query_embedding, rid, feedback, score_at_retrieval, rank_at_retrieval, "
      "typeof(created_at), created_at > 1.6e9 FROM recall_feedback"));
  ASSERT_TRUE(must(stmt.step()));
  EXPECT_EQ(stmt.column_text(0), "where is the report");
  const std::vector<uint8_t> blob = stmt.column_blob(1);
  // Three floats at four bytes each make a 12-byte blob of raw floats, so copying the first four
  // bytes gives back 0.25f.
  ASSERT_EQ(blob.size(), 12u);
  float first = 0;
  std::memcpy(&first, blob.data(), 4);
  EXPECT_EQ(first, 0.25f);
  EXPECT_EQ(stmt.column_text(2), "no-such-rid");
  EXPECT_EQ(stmt.column_text(3), "useful");
  EXPECT_EQ(stmt.column_double(4), 0.73);
  EXPECT_EQ(stmt.column_int64(5), -2);
  EXPECT_EQ(stmt.column_text(6), "real");
  // The comparison evaluates to 1, which shows created_at holds a current timestamp in seconds.
  EXPECT_EQ(stmt.column_int64(7), 1);
  EXPECT_FALSE(must(stmt.step()));
  stmt = must(writer->prepare("SELECT COUNT(*) FROM oplog"));
  ASSERT_TRUE(must(stmt.step()));
  EXPECT_EQ(stmt.column_int64(0), ops_before);
}

TEST(Feedback, AbsentValuesAreNullAndEmptyVectorIsEmptyBlob) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  must(testing::recall_feedback(*db, std::nullopt, std::nullopt, "r1", "relevant", std::nullopt,
                           std::nullopt));
  // An empty vector is stored as a zero-length blob, while nullopt is stored as NULL.
  must(testing::recall_feedback(*db, std::nullopt, std::vector<float>{}, "r2", "relevant", std::nullopt,
                           std::nullopt));
  EXPECT_EQ(query_text(*db,
                       "SELECT typeof(query_text) || ',' || typeof(query_embedding) || ',' || "
                       "typeof(score_at_retrieval) || ',' || typeof(rank_at_retrieval) "
                       "FROM recall_feedback WHERE rid = 'r1'"),
            "null,null,null,null");
  EXPECT_EQ(query_text(*db,
                       "SELECT typeof(query_embedding) || ',' || length(query_embedding) "
                       "FROM recall_feedback WHERE rid = 'r2'"),
            "blob,0");
}

TEST(Feedback, CountFollowsCallsNotRows) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  for (int i = 0; i < 20; ++i) {
    // The labels alternate in case and every rid differs; all 20 calls are counted.
    must(testing::recall_feedback(*db, std::string("q"), std::nullopt, "r" + std::to_string(i),
                             i % 2 ? "relevant" : "Relevant", 0.5, i));
  }
  EXPECT_EQ(db->feedback_count(), 20);
  auto other = must(QuorbinDB::open_new(":memory:", 4));
  for (int i = 0; i < 20; ++i) {
    // Rows inserted with plain SQL leave the counter at 0. This shows feedback_count reads the
    // stored counter, not the number of rows: here 20 rows give a count of 0.
    exec(*other,
         "INSERT INTO recall_feedback (rid, feedback, created_at) VALUES ('x', 'relevant', 1.0)");
  }
  EXPECT_EQ(other->feedback_count(), 0);
  EXPECT_EQ(query_int(*other, "SELECT COUNT(*) FROM recall_feedback"), 20);
}

TEST(Feedback, MissingWeightsRow) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // With no weights row, loading returns the defaults and feedback is still stored. The counter
  // stays 0 because there is no row to update, and a save does not create one.
  exec(*db, "DELETE FROM learned_weights");
  expect_defaults(must(db->load_learned_weights()));
  EXPECT_EQ(db->feedback_count(), 0);
  must(testing::recall_feedback(*db, std::nullopt, std::nullopt, "r", "relevant", 0.4, 1));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM recall_feedback"), 1);
  EXPECT_EQ(db->feedback_count(), 0);
  LearnedWeights w;
  w.w_sim = 0.7;
  w.generation = 3;
  must(db->save_learned_weights(w));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM learned_weights"), 0);
}

TEST(Feedback, LoadReadsStoredValues) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // The generation is stored as the text '9' and alpha_imp as the integer 1, yet they load as 9
  // and 1.0.
  exec(*db,
       "UPDATE learned_weights SET w_sim = 0.61, w_decay = 0.12, w_recency = 0.27, "
       "gate_tau = 0.3, alpha_imp = 1, keyword_boost = 0.4, generation = '9'");
  const LearnedWeights w = must(db->load_learned_weights());
  EXPECT_EQ(w.w_sim, 0.61);
  EXPECT_EQ(w.w_decay, 0.12);
  EXPECT_EQ(w.w_recency, 0.27);
  EXPECT_EQ(w.gate_tau, 0.3);
  EXPECT_EQ(w.alpha_imp, 1.0);
  EXPECT_EQ(w.keyword_boost, 0.4);
  EXPECT_EQ(w.generation, 9);
}

struct BadColumn {
  const char* update;
};

class FeedbackBadColumn : public ::testing::TestWithParam<BadColumn> {};

TEST_P(FeedbackBadColumn, LoadFailsAsDatabaseError) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // Each parameter puts one value the loader rejects into one column: a NULL, non-integral or
  // non-numeric generation, a text weight, or a blob.
  exec(*db, GetParam().update);
  auto w = db->load_learned_weights();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), QuorbinDbError::Kind::Database);
  // An rfind starting at position 0 checks that the display text begins with the "database error:
  // " prefix.
  EXPECT_EQ(w.error().display().rfind("database error: ", 0), 0u) << w.error().display();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FeedbackBadColumn,
    ::testing::Values(BadColumn{"UPDATE learned_weights SET generation = NULL"},
                      BadColumn{"UPDATE learned_weights SET generation = 1.5"},
                      BadColumn{"UPDATE learned_weights SET generation = 'two'"},
                      BadColumn{"UPDATE learned_weights SET w_decay = 'abc'"},
                      BadColumn{"UPDATE learned_weights SET keyword_boost = x'00'"}));

TEST(Feedback, CountReadsZeroOnNonInteger) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // The counter reads 0 when it holds text, when it is NULL, and when its table has been dropped.
  exec(*db, "UPDATE learned_weights SET feedback_count = 'lots'");
  EXPECT_EQ(db->feedback_count(), 0);
  exec(*db, "UPDATE learned_weights SET feedback_count = NULL");
  EXPECT_EQ(db->feedback_count(), 0);
  exec(*db, "UPDATE learned_weights SET feedback_count = 41");
  EXPECT_EQ(db->feedback_count(), 41);
  exec(*db, "DROP TABLE learned_weights");
  EXPECT_EQ(db->feedback_count(), 0);
}

TEST(Feedback, FailedInsertWritesNothingElse) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // Without the table the insert fails, and the counter must not move.
  exec(*db, "DROP TABLE recall_feedback");
  auto s = testing::recall_feedback(*db, std::nullopt, std::nullopt, "r", "relevant", 0.4, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(db->feedback_count(), 0);
}

// The row and its count go in together or not at all.
TEST(Feedback, FailedCountUpdateTakesTheRowBack) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // The trigger refuses the counter update that follows the insert, and its message reaches the
  // caller's error text.
  exec(*db,
       "CREATE TRIGGER no_count BEFORE UPDATE ON learned_weights "
       "BEGIN SELECT RAISE(ABORT, 'count refused'); END");
  auto s = testing::recall_feedback(*db, std::nullopt, std::nullopt, "r", "relevant", 0.4, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().display().find("count refused"), std::string::npos);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM recall_feedback"), 0);
  EXPECT_EQ(db->feedback_count(), 0);
}

TEST(Feedback, SaveWritesGenerationAsGivenAndKeepsCount) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  for (int i = 0; i < 3; ++i) {
    must(testing::recall_feedback(*db, std::nullopt, std::nullopt, "r", "relevant", std::nullopt,
                             std::nullopt));
  }
  // updated_at stays NULL after feedback calls; only a save sets it.
  EXPECT_EQ(query_text(*db, "SELECT typeof(updated_at) FROM learned_weights"), "null");
  // Field order, as the checks below confirm: w_sim, w_decay, w_recency, gate_tau, alpha_imp,
  // keyword_boost, generation.
  const LearnedWeights w{0.41, 0.33, 0.26, 0.2, 1.2, 0.5, 17};
  must(db->save_learned_weights(w));
  const LearnedWeights back = must(db->load_learned_weights());
  EXPECT_EQ(back.w_sim, 0.41);
  EXPECT_EQ(back.w_decay, 0.33);
  EXPECT_EQ(back.w_recency, 0.26);
  EXPECT_EQ(back.gate_tau, 0.2);
  EXPECT_EQ(back.alpha_imp, 1.2);
  EXPECT_EQ(back.keyword_boost, 0.5);
  EXPECT_EQ(back.generation, 17);
  // The save keeps the three earlier feedback calls in the counter.
  EXPECT_EQ(db->feedback_count(), 3);
  EXPECT_EQ(query_text(*db, "SELECT typeof(updated_at) FROM learned_weights"), "real");
}

}  // namespace
}  // namespace quorbindb
