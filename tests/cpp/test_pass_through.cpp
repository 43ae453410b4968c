// The raw-SQL pass-through engine calls: the caller's SQL on the writer
// connection, results as plain values, failures as Database errors whose
// message is the caller's whole text.
#include "core/engine/pass_through.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using pass_through::Blob;
using pass_through::Rows;
using pass_through::Value;
using testing::must;

// Each test gets its own in-memory engine with table t. id is an integer primary key, name is
// unique and v has no declared type.
class PassThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = must(QuorbinDB::open_new(":memory:", 8));
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, v)");
  }

  // must unwraps the result, so a failure ends the test. Use this only for calls that are expected
  // to succeed.
  Rows run(const std::string& sql, const std::vector<Value>& params = {}) {
    return must(pass_through::execute(*db_, sql, params));
  }

  // The message of a call that must fail, checked to be a Database error.
  std::string failure(const std::string& sql, const std::vector<Value>& params = {}) {
    Result<Rows> result = pass_through::execute(*db_, sql, params);
    // A marker string instead of an abort, so an unexpected success shows up as a readable
    // mismatch in the EXPECT_EQ.
    if (result) return "<succeeded>";
    EXPECT_EQ(result.error().kind(), QuorbinDbError::Kind::Database);
    return result.error().sqlite().message;
  }

  // count(*) comes back as the int64_t alternative of Value.
  int64_t count_rows() { return std::get<int64_t>(run("SELECT count(*) AS n FROM t").rows[0][0]); }

  std::shared_ptr<QuorbinDB> db_;
};

TEST_F(PassThrough, QueryReturnsColumnsAndValuesByStorageClass) {
  // Two columns share the alias i. Both are kept, in order, and each value comes back in the
  // variant type matching its SQLite storage class.
  Rows rows = run("SELECT NULL AS n, 7 AS i, 2.5 AS r, 'txt' AS s, x'00ff' AS b, 1 AS i");
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"n", "i", "r", "s", "b", "i"}));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], (std::vector<Value>{Value{}, int64_t{7}, 2.5, std::string("txt"),
                                              Blob{{0x00, 0xff}}, int64_t{1}}));
  // A query on a fresh connection reports 0 changes, since nothing has changed rows yet.
  EXPECT_EQ(rows.rowcount, 0u);
}

TEST_F(PassThrough, EveryValueKindBindsAndReadsBack) {
  // NULL is the empty Value. UTF-8 text and the blob must come back byte for byte.
  const std::vector<Value> params = {Value{}, int64_t{-3}, 0.25, std::string("h\xc3\xa9llo"),
                                     Blob{{1, 2, 3}}};
  Rows rows = run("SELECT ?, ?, ?, ?, ?", params);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], params);
}

TEST_F(PassThrough, StatementReportsTheConnectionChangeCount) {
  EXPECT_EQ(run("INSERT INTO t (name) VALUES (?)", {std::string("a")}).rowcount, 1u);
  EXPECT_EQ(run("INSERT INTO t (name) VALUES (?)", {std::string("b")}).rowcount, 1u);
  // The UPDATE touches both inserted rows, giving a count of 2. A non-query returns no columns and
  // no rows.
  Rows updated = run("UPDATE t SET v = 1");
  EXPECT_EQ(updated.rowcount, 2u);
  EXPECT_TRUE(updated.rows.empty());
  EXPECT_TRUE(updated.columns.empty());
  // A statement that changes nothing leaves the last count in place.
  EXPECT_EQ(run("CREATE TABLE other (x)").rowcount, 2u);
}

TEST_F(PassThrough, RowFromANonQueryIsRefusedAfterTheStepRan) {
  // RETURNING makes the INSERT yield a row even though the text does not start with SELECT. The
  // refusal comes after the step, so the row is already stored, which is why the count is 1.
  EXPECT_EQ(failure("INSERT INTO t (name) VALUES ('kept') RETURNING id"),
            pass_through::kExecuteReturnedRows);
  EXPECT_EQ(count_rows(), 1);
  // The leading comment means the text is not classed as a query, so its row is refused the same
  // way.
  EXPECT_EQ(failure("-- a note\nSELECT 1"), pass_through::kExecuteReturnedRows);
}

TEST_F(PassThrough, OneStatementPerCall) {
  EXPECT_EQ(failure("INSERT INTO t (name) VALUES ('a'); INSERT INTO t (name) VALUES ('b')"),
            pass_through::kMultipleStatements);
  EXPECT_EQ(failure("SELECT 1; SELECT 2"), pass_through::kMultipleStatements);
  EXPECT_EQ(count_rows(), 0);
  // A trailing semicolon, whitespace or a trailing comment does not count as a second statement.
  EXPECT_EQ(run("SELECT 1 AS x;  \n").rows.size(), 1u);
  EXPECT_EQ(run("INSERT INTO t (name) VALUES ('c'); -- done\n").rowcount, 1u);
  Rows nothing = run("  /* only a comment */ ");
  EXPECT_TRUE(nothing.rows.empty());
  EXPECT_EQ(nothing.rowcount, 1u);
}

// One mismatch case: the SQL, the values passed, and the exact message expected.
struct CountCase {
  const char* sql;
  std::vector<Value> params;
  const char* message;
};

// Reuses the fixture's engine and table so each case can check that nothing was inserted.
class PassThroughParameterCount : public PassThrough,
                                  public ::testing::WithParamInterface<CountCase> {};

TEST_P(PassThroughParameterCount, MismatchIsRefusedBeforeAnythingRuns) {
  EXPECT_EQ(failure(GetParam().sql, GetParam().params), GetParam().message);
  // The INSERT case would add a row if it ran, so a count of 0 shows the check happens before
  // execution.
  EXPECT_EQ(count_rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassThroughParameterCount,
    ::testing::Values(
        CountCase{"SELECT ? + ?", {int64_t{1}},
                  "Wrong number of parameters passed to query. Got 1, needed 2"},
        CountCase{"SELECT ?", {int64_t{1}, int64_t{2}, int64_t{3}},
                  "Wrong number of parameters passed to query. Got 2, needed 1"},
        CountCase{"SELECT ?", {}, "Wrong number of parameters passed to query. Got 0, needed 1"},
        CountCase{"INSERT INTO t (name) VALUES ('x')", {int64_t{1}},
                  "Wrong number of parameters passed to query. Got 1, needed 0"}));

TEST_F(PassThrough, SqliteFailuresCarrySqlitesOwnMessage) {
  EXPECT_EQ(failure("SELECT * FROM missing"), "no such table: missing");
  run("INSERT INTO t (name) VALUES ('dup')");
  EXPECT_EQ(failure("INSERT INTO t (name) VALUES ('dup')"), "UNIQUE constraint failed: t.name");
  Result<Rows> syntax = pass_through::execute(*db_, "SELEC 1", {});
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().sqlite().code, 1);  // SQLITE_ERROR
}

TEST_F(PassThrough, TheWriterIsFreeAgainAfterEveryCall) {
  // Both calls fail. Each must release the writer before returning, or the calls below would block
  // on it.
  EXPECT_FALSE(pass_through::execute(*db_, "SELECT * FROM missing", {}));
  EXPECT_FALSE(pass_through::execute_script(*db_, "INSERT INTO nowhere VALUES (1)"));
  // Each of these takes the writer mutex, which does not nest.
  EXPECT_EQ(testing::query_int(*db_, "SELECT 41 + 1"), 42);
  EXPECT_TRUE(pass_through::commit(*db_));
}

struct QueryCase {
  const char* name;
  const char* sql;
  bool query;
};

// No fixture is needed: is_query is checked on the text alone.
class PassThroughIsQuery : public ::testing::TestWithParam<QueryCase> {};

// A query is text whose first characters after leading whitespace spell select in any case. The
// cases show that whitespace includes ideographic space, next line and the information separators,
// and that the long-s case also matches. A zero-width space, a comment or another keyword such as
// WITH makes the text not a query.
TEST_P(PassThroughIsQuery, OnlyTextStartingWithSelectIsAQuery) {
  EXPECT_EQ(pass_through::is_query(GetParam().sql), GetParam().query);
}

// The generator names each instantiated test after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassThroughIsQuery,
    ::testing::Values(QueryCase{"plain", "SELECT 1", true},
                      QueryCase{"lower_after_blanks", "  \n\tselect 1", true},
                      QueryCase{"mixed_case", "SeLeCt 1", true},
                      QueryCase{"ideographic_space", "\xe3\x80\x80SELECT 1", true},
                      QueryCase{"next_line", "\xc2\x85select 1", true},
                      QueryCase{"information_separator", "\x1c\x1fselect 1", true},
                      QueryCase{"long_s", "\xc5\xbf" "elect 1", true},
                      QueryCase{"bare_word", "select", true},
                      QueryCase{"line_comment", "-- x\nSELECT 1", false},
                      QueryCase{"block_comment", "/* x */ SELECT 1", false},
                      QueryCase{"with", "WITH c AS (SELECT 1) SELECT * FROM c", false},
                      QueryCase{"values", "VALUES (1)", false},
                      QueryCase{"explain", "EXPLAIN SELECT 1", false},
                      QueryCase{"short", "SELEC", false},
                      QueryCase{"zero_width_space", "\xe2\x80\x8bSELECT 1", false},
                      QueryCase{"empty", "", false},
                      QueryCase{"blank", " \t\n", false}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST_F(PassThrough, ScriptRunsEachStatementAndStopsAtTheFirstFailure) {
  // The script runs every statement. The SELECT's rows are discarded, and a trailing comment is
  // accepted.
  EXPECT_TRUE(pass_through::execute_script(
      *db_, "INSERT INTO t (name) VALUES ('a'); SELECT * FROM t; -- trailing comment"));
  // Execution stops at the missing table: 'b' stays inserted and is not rolled back, and 'never'
  // is not run.
  Status failed = pass_through::execute_script(
      *db_, "INSERT INTO t (name) VALUES ('b'); INSERT INTO nowhere VALUES (1);"
            " INSERT INTO t (name) VALUES ('never')");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sqlite().message, "no such table: nowhere");
  Rows names = run("SELECT name FROM t ORDER BY id");
  EXPECT_EQ(names.rows, (std::vector<std::vector<Value>>{{std::string("a")}, {std::string("b")}}));
}

TEST_F(PassThrough, CommitEndsATransactionTheCallerBegan) {
  // With no transaction open, commit succeeds without doing anything.
  EXPECT_TRUE(pass_through::commit(*db_));  // autocommit: nothing to do
  // A BEGIN run through the pass-through leaves the writer inside a transaction until something
  // ends it.
  run("BEGIN");
  run("INSERT INTO t (name) VALUES ('a')");
  {
    // The guard holds the writer mutex, so it is scoped to be released before commit takes the
    // mutex again.
    ConnectionGuard writer = db_->conn();
    EXPECT_FALSE(writer->is_autocommit());
  }
  EXPECT_TRUE(pass_through::commit(*db_));
  // Back in autocommit, which shows that commit ended the caller's transaction.
  ConnectionGuard writer = db_->conn();
  EXPECT_TRUE(writer->is_autocommit());
}

}  // namespace
}  // namespace quorbindb
