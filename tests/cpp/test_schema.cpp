/*
 * Checks the SQL text in schema::SCHEMA_SQL against SQLite, using connections from open_schema_db
 * that are expected to hold the schema already. The tests cover several things: every object is
 * counted once, and a second run of the text changes no row or object. They also cover the seeded
 * rows, the edges view over claims, the triggers that keep memories_fts in step with memories, and
 * the column defaults. A table of ConstraintCase rows runs through one parameterized test. Each
 * row applies a setup that must succeed, then a statement whose success or SQLITE_CONSTRAINT
 * failure is fixed in advance.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/engine/schema.h"
#include "core/platform/sqlite.h"
#include "tests/cpp/schema_fixture.h"

namespace quorbindb {
namespace {

using namespace quorbindb::testing;

// Returns the Status rather than asserting, so each test chooses between ASSERT on setup and
// EXPECT on the statement under test.
Status exec(sqlite::Connection& conn, std::string_view sql) { return conn.execute_batch(sql); }

TEST(SchemaTest, FreshDatabaseHasEveryObjectOnce) {
  // LIKE treats '_' as a wildcard, so the patterns escape it with ESCAPE '\\'. Without that, a
  // table such as 'sqliteX' would be dropped from the count.
  sqlite::Connection db = open_schema_db();
  // FTS5 keeps its data in shadow tables named after the virtual table, and
  // AUTOINCREMENT adds sqlite_sequence: neither is part of the schema text.
  EXPECT_EQ(query_int(db,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                      "AND name NOT LIKE 'memories\\_fts%' ESCAPE '\\'"),
            44);
  EXPECT_EQ(query_rows(db, "SELECT name FROM sqlite_master WHERE type = 'view'"),
            (Rows{{"edges"}}));
  EXPECT_EQ(query_rows(db,
                       "SELECT name FROM sqlite_master WHERE type = 'table' "
                       "AND sql LIKE 'CREATE VIRTUAL TABLE%'"),
            (Rows{{"memories_fts"}}));
  EXPECT_EQ(query_rows(db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' "
                           "ORDER BY name"),
            (Rows{{"memories_fts_delete", "memories"},
                  {"memories_fts_insert", "memories"},
                  {"memories_fts_update", "memories"}}));
  // sqlite_autoindex entries come from UNIQUE and PRIMARY KEY clauses, not from CREATE INDEX.
  // Leaving them out keeps this 90 equal to the 90 CREATE INDEX statements counted in the text
  // test.
  EXPECT_EQ(query_int(db,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
                      "AND name NOT LIKE 'sqlite\\_autoindex%' ESCAPE '\\'"),
            90);
  // Only files upgraded through the pending-row migration carry this index.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_oplog_pending'"),
            0);
  // The schema text seeds no policy rows, unlike learned_weights and personality_traits.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM relation_policies"), 0);
}

TEST(SchemaTest, EveryCreateIsGuardedAndEveryInsertIgnoresConflicts) {
  // A second open runs the text again over the full schema.
  const std::string text(schema::SCHEMA_SQL);
  size_t creates = 0;
  // Each match of "CREATE " counts once, wherever it appears. The total at the end therefore pins
  // the exact number of CREATE statements in the text.
  for (size_t pos = text.find("CREATE "); pos != std::string::npos;
       pos = text.find("CREATE ", pos + 1)) {
    ++creates;
    // If the last CREATE has no newline after it, line_end is npos, and substr then takes the rest
    // of the text.
    const size_t line_end = text.find('\n', pos);
    const std::string line = text.substr(pos, line_end - pos);
    EXPECT_NE(line.find("IF NOT EXISTS"), std::string::npos) << line;
  }
  // 44 tables, 1 view, 1 FTS5 virtual table, 3 triggers and 90 indexes add up to 139. These are
  // the same counts the fresh-database test reads from sqlite_master.
  EXPECT_EQ(creates, 44u + 1u + 1u + 3u + 90u);
  // "INSERT OR IGNORE INTO" does not contain "INSERT INTO", so this loop visits only inserts that
  // can fail on a conflict.
  for (size_t pos = text.find("INSERT INTO"); pos != std::string::npos;
       pos = text.find("INSERT INTO", pos + 1)) {
    // Only the trigger bodies insert without OR IGNORE.
    const size_t trigger = text.rfind("CREATE TRIGGER", pos);
    const size_t end = text.rfind("END;", pos);
    // The insert passes only if a CREATE TRIGGER comes before it and no END; sits between that
    // trigger and the insert. In other words, it must be inside a trigger body that is still open.
    EXPECT_TRUE(trigger != std::string::npos && (end == std::string::npos || end < trigger))
        << text.substr(pos, 60);
  }
}

TEST(SchemaTest, SecondRunChangesNothing) {
  // Editing seeded rows first means a rerun that overwrote seeds, rather than ignoring them, would
  // be caught by the comparisons below.
  sqlite::Connection db = open_schema_db();
  // Local changes to seeded rows must survive the next open.
  ASSERT_TRUE(exec(db, "UPDATE learned_weights SET w_sim = 0.9, generation = 3 WHERE id = 1").ok());
  ASSERT_TRUE(exec(db, "UPDATE personality_traits SET score = 0.7 WHERE trait_name = 'depth'").ok());

  // Ordering by type and name makes two dumps comparable row by row, whatever order sqlite_master
  // stores them in.
  const char* kDump =
      "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name";
  const Rows schema_before = query_rows(db, kDump);
  const Rows weights_before = query_rows(db, "SELECT * FROM learned_weights");
  const Rows traits_before = query_rows(db, "SELECT * FROM personality_traits ORDER BY rowid");
  // sqlite3_total_changes64 counts the rows changed by INSERT, UPDATE and DELETE on this
  // connection. Taking it before the rerun lets an equal count afterward prove that no seed insert
  // wrote anything.
  const int64_t changes_before = sqlite3_total_changes64(db.raw());

  Status status = exec(db, schema::SCHEMA_SQL);
  ASSERT_TRUE(status.ok()) << status.error().display();

  EXPECT_EQ(sqlite3_total_changes64(db.raw()), changes_before);
  EXPECT_EQ(query_rows(db, kDump), schema_before);
  EXPECT_EQ(query_rows(db, "SELECT * FROM learned_weights"), weights_before);
  EXPECT_EQ(query_rows(db, "SELECT * FROM personality_traits ORDER BY rowid"), traits_before);
  // This pins the exact values, so an unchanged dump cannot pass if the UPDATE above had silently
  // matched no row.
  EXPECT_EQ(query_rows(db, "SELECT w_sim, generation FROM learned_weights"),
            (Rows{{"0.9", "3"}}));
}

TEST(SchemaTest, SeedRowsOfTheSchemaText) {
  sqlite::Connection db = open_schema_db();
  // There is exactly one weights row, with id 1. The constraint case weights_only_row_one shows
  // that id 2 is rejected.
  EXPECT_EQ(query_rows(db,
                       "SELECT id, w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, "
                       "updated_at, feedback_count, generation FROM learned_weights"),
            (Rows{{"1", "0.5", "0.2", "0.3", "0.25", "0.8", "0.31", "<null>", "0", "0"}}));
  EXPECT_EQ(query_rows(db,
                       "SELECT trait_name, score, confidence, sample_count, updated_at "
                       "FROM personality_traits ORDER BY rowid"),
            (Rows{{"warmth", "0.5", "0.0", "0", "0.0"},
                  {"depth", "0.5", "0.0", "0", "0.0"},
                  {"energy", "0.5", "0.0", "0", "0.0"},
                  {"attentiveness", "0.5", "0.0", "0", "0.0"}}));
}

TEST(SchemaTest, EdgesViewShowsClaimsUnderTheOldKeyName) {
  sqlite::Connection db = open_schema_db();
  // The insert names neither weight nor extractor, so the '1.0' and 'manual' expected below come
  // from the schema.
  ASSERT_TRUE(exec(db,
                   "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, regime_tag) "
                   "VALUES ('c1', 'Alice', 'Acme', 'works_at', 1.0, 'r')")
                  .ok());
  Rows columns = query_rows(db, "SELECT name FROM pragma_table_info('edges') ORDER BY cid");
  std::vector<std::string> names;
  for (const auto& row : columns) names.push_back(row[0]);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "edge_id", "src", "dst", "rel_type", "weight", "created_at", "tombstoned",
                       "polarity", "modality", "valid_from", "valid_to", "extractor",
                       "extractor_version", "confidence_band", "source_memory_rid", "span_start",
                       "span_end", "namespace"}));
  EXPECT_EQ(query_rows(db, "SELECT edge_id, src, dst, weight, extractor FROM edges"),
            (Rows{{"c1", "Alice", "Acme", "1.0", "manual"}}));
}

TEST(SchemaTest, FullTextIndexFollowsMemoryTexts) {
  sqlite::Connection db = open_schema_db();
  ASSERT_TRUE(exec(db,
                   "INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                   "VALUES ('m1', 'the quick brown fox', 1, 1, 1)")
                  .ok());
  const char* kFind = "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH ";
  // memories_fts is only ever written through the triggers, so this match proves the insert
  // trigger indexed the text.
  EXPECT_EQ(query_int(db, std::string(kFind) + "'fox'"), 1);

  ASSERT_TRUE(exec(db, "UPDATE memories SET text = 'a lazy dog' WHERE rid = 'm1'").ok());
  // After the text changes, the old term must be gone and the new one present. That needs both the
  // delete and insert halves of the update trigger.
  EXPECT_EQ(query_int(db, std::string(kFind) + "'fox'"), 0);
  EXPECT_EQ(query_int(db, std::string(kFind) + "'dog'"), 1);

  // This changes a column that is not indexed. The count for 'dog' must stay 1, so the index ends
  // up with neither a duplicate nor a missing entry.
  ASSERT_TRUE(exec(db, "UPDATE memories SET importance = 0.9 WHERE rid = 'm1'").ok());
  EXPECT_EQ(query_int(db, std::string(kFind) + "'dog'"), 1);

  ASSERT_TRUE(exec(db, "DELETE FROM memories WHERE rid = 'm1'").ok());
  EXPECT_EQ(query_int(db, std::string(kFind) + "'dog'"), 0);
  // The external-content index stays consistent with its table throughout.
  EXPECT_TRUE(
      exec(db, "INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')").ok());
}

TEST(SchemaTest, MemoryDefaultsFillEveryInsert) {
  sqlite::Connection db = open_schema_db();
  // The insert gives only the five required columns, so every other value checked below is a
  // column default.
  ASSERT_TRUE(exec(db,
                   "INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                   "VALUES ('m1', 't', 1, 1, 1)")
                  .ok());
  EXPECT_EQ(query_rows(db,
                       "SELECT type, importance, half_life, access_count, valence, "
                       "consolidation_status, storage_tier, metadata, namespace, certainty, "
                       "domain, source, created_at_unix_micros FROM memories"),
            (Rows{{"episodic", "0.5", "604800.0", "0", "0.0", "active", "hot", "{}", "default",
                   "0.8", "general", "user", "0"}}));
}

struct ConstraintCase {
  std::string name;
  // The setup must succeed, so a failure of the statement is caused by the statement itself and
  // not by missing rows.
  std::string setup;      // runs first and must succeed
  std::string statement;  // the statement under test
  // This is the expected outcome: true means the statement must run, false means SQLite must
  // reject it on a constraint.
  bool accepted;
};

// gtest uses this to print a failing parameter as its name instead of a byte dump.
void PrintTo(const ConstraintCase& c, std::ostream* os) { *os << c.name; }

class SchemaConstraintTest : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(SchemaConstraintTest, HoldsAsDeclared) {
  const ConstraintCase& c = GetParam();
  sqlite::Connection db = open_schema_db();
  Status setup = exec(db, c.setup);
  ASSERT_TRUE(setup.ok()) << setup.error().display();
  Status result = exec(db, c.statement);
  EXPECT_EQ(result.ok(), c.accepted) << (result.ok() ? "accepted" : result.error().display());
  // An expected rejection counts only if it is a database error with SQLITE_CONSTRAINT. A syntax
  // error or a missing table would otherwise pass as a rejection.
  if (!c.accepted && !result.ok()) {
    EXPECT_EQ(result.error().kind(), QuorbinDbError::Kind::Database);
    EXPECT_EQ(result.error().sqlite().code, SQLITE_CONSTRAINT);
  }
}

std::vector<ConstraintCase> constraint_cases() {
  // Two categories are created so that the same token can be placed in a second category, c2.
  const std::string categories =
      "INSERT INTO substitution_categories (id, name, created_at, updated_at, hlc, origin_actor) "
      "VALUES ('c1', 'dbs', 1, 1, x'00', 'me'), ('c2', 'other', 1, 1, x'00', 'me');";
  auto member = [](const std::string& values) {
    return "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, "
           "confidence, source, created_at, updated_at, hlc, origin_actor) VALUES " +
           values + ";";
  };
  auto session = [](const std::string& values) {
    return "INSERT INTO sessions (session_id, namespace, client_id, status, started_at) "
           "VALUES " + values + ";";
  };
  auto claim = [](const std::string& values) {
    return "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, extractor, "
           "namespace) VALUES " + values + ";";
  };
  auto move = [](const std::string& values) {
    return "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, "
           "observability, posthoc_outcome, created_at, hlc, origin_actor) VALUES " +
           values + ";";
  };
  // Adds member m1 with token 'pg' to c1. A second 'pg' in c1 is rejected even with display 'Pg',
  // while the same token in c2 is accepted.
  const std::string with_member =
      categories + member("('m1', 'c1', 'pg', 'PG', 0.9, 'seed', 1, 1, x'00', 'me')");
  // Taken together, the session cases allow one active session per client in a namespace. An ended
  // session or a different client frees the slot.
  const std::string active = session("('s1', 'ns', 'cli', 'active', 1)");
  // The claim cases keep src, dst and rel_type fixed. Changing only the id and created_at is
  // rejected, while changing polarity, extractor or namespace is accepted, so those three belong
  // to the unique key.
  const std::string stored_claim = claim("('k1', 'a', 'b', 'r', 1, 1, 'manual', 'default')");
  return {
      {"weights_only_row_one", "", "INSERT INTO learned_weights (id) VALUES (2)", false},
      {"member_confidence_above_one", categories,
       member("('m1', 'c1', 'pg', 'PG', 1.5, 'seed', 1, 1, x'00', 'me')"), false},
      {"member_of_missing_category", "",
       member("('m1', 'nope', 'pg', 'PG', 0.9, 'seed', 1, 1, x'00', 'me')"), false},
      {"token_twice_in_category", with_member,
       member("('m2', 'c1', 'pg', 'Pg', 0.9, 'seed', 1, 1, x'00', 'me')"), false},
      {"token_in_two_categories", with_member,
       member("('m2', 'c2', 'pg', 'PG', 0.9, 'seed', 1, 1, x'00', 'me')"), true},
      {"second_active_session", active, session("('s2', 'ns', 'cli', 'active', 2)"), false},
      {"active_after_ended", active + "UPDATE sessions SET status = 'ended';",
       session("('s2', 'ns', 'cli', 'active', 2)"), true},
      {"active_for_other_client", active, session("('s2', 'ns', 'other', 'active', 2)"), true},
      {"claim_same_key", stored_claim, claim("('k2', 'a', 'b', 'r', 2, 1, 'manual', 'default')"),
       false},
      {"claim_other_polarity", stored_claim,
       claim("('k2', 'a', 'b', 'r', 2, -1, 'manual', 'default')"), true},
      {"claim_other_extractor", stored_claim,
       claim("('k2', 'a', 'b', 'r', 2, 1, 'heuristic_v1', 'default')"), true},
      {"claim_other_namespace", stored_claim,
       claim("('k2', 'a', 'b', 'r', 2, 1, 'manual', 'other')"), true},
      {"claim_missing_proposition", stored_claim,
       "UPDATE claims SET proposition_id = 'no-such-proposition'", false},
      {"move_unknown_observability", "",
       move("('mv1', 'analogy', 'v1', 'me', 'guessed', NULL, 1, x'00', 'me')"), false},
      {"move_without_outcome", "",
       move("('mv1', 'analogy', 'v1', 'me', 'observed', NULL, 1, x'00', 'me')"), true},
      {"move_unknown_outcome", "",
       move("('mv1', 'analogy', 'v1', 'me', 'observed', 'maybe', 1, x'00', 'me')"), false},
      {"edge_of_missing_move", "",
       "INSERT INTO move_input_edge (move_id, claim_id) VALUES ('no-such-move', 'k1')", false},
      {"actor_unknown_type", "",
       "INSERT INTO actor_profile (actor_id, actor_type, last_updated) VALUES ('a', 'robot', 1)",
       false},
      {"artifact_unknown_status", "",
       "INSERT INTO compression_artifact (artifact_id, source_span_json, abstraction_operator, "
       "reversibility_pointer, status, namespace, created_at) "
       "VALUES ('x', '{}', 'op', 'p', 'gone', 'ns', 1)",
       false},
      {"mobility_unknown_status",
       "INSERT INTO propositions (proposition_id, src, rel_type, dst, created_at) "
       "VALUES ('p1', 'a', 'r', 'b', 1);",
       "INSERT INTO mobility_state (proposition_id, snapshot_ts, state_status) "
       "VALUES ('p1', 1, 'stale')",
       false},
      {"mobility_of_missing_proposition", "",
       "INSERT INTO mobility_state (proposition_id, snapshot_ts) VALUES ('nope', 1)", false},
  };
}

// The lambda turns each case's name into the test's suffix, so names must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Schema, SchemaConstraintTest, ::testing::ValuesIn(constraint_cases()),
                         [](const ::testing::TestParamInfo<ConstraintCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace quorbindb
