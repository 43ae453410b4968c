/*
 * Checks the step-by-step schema upgrade and the runner that applies each step. old_version_file
 * builds a file at any past version by writing the version 1 schema by hand and then running the
 * real steps below that version, adding sample rows along the way. run_migrations upgrades from a
 * stored version, and finish_open then applies SCHEMA_SQL and the seeds, as open does.
 * schema_shape reduces a database to sets of facts per object, so an upgraded file can be compared
 * with a fresh one regardless of column order or CREATE spelling, apart from the differences
 * listed in expect_upgraded_shape. Other tests replay steps over files that already ran them, make
 * a step fail part way, and drive the statement splitter directly.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/distributed/seed_categories.h"
#include "core/engine/migrations.h"
#include "core/engine/moves.h"
#include "core/engine/schema.h"
#include "core/platform/log.h"
#include "core/platform/sqlite.h"
#include "tests/cpp/schema_fixture.h"

namespace quorbindb {
namespace {

using namespace quorbindb::testing;

// Runs a batch and fails on error, printing the SQL that failed after the message.
void exec_ok(sqlite::Connection& conn, std::string_view sql) {
  Status status = conn.execute_batch(sql);
  ASSERT_TRUE(status.ok()) << status.error().display() << "\n" << sql;
}

bool has_column(sqlite::Connection& conn, const std::string& table, const std::string& column) {
  return query_int(conn, "SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" +
                             column + "'") == 1;
}

std::string stored_version(sqlite::Connection& conn) {
  Rows rows = query_rows(conn, "SELECT value FROM meta WHERE key = 'schema_version'");
  return rows.size() == 1 ? rows[0][0] : "<none>";
}

// ---- Schema shape ----------------------------------------------------------

// What a schema object is, as a set of facts independent of column order and
// of how its CREATE text was spelt: columns (type, NOT NULL, default, key),
// foreign keys, unique rules and CHECK count for tables; table, uniqueness,
// key columns and filter for indexes; column names for views; text otherwise.
using Shape = std::map<std::string, std::set<std::string>>;

Shape schema_shape(sqlite::Connection& db) {
  Shape shape;
  // Internal sqlite_ objects such as the automatic indexes behind UNIQUE and PRIMARY KEY are left
  // out, the escape keeping the underscore literal; their rules still show up below as unique
  // facts of their table.
  for (const auto& object : query_rows(db,
                                       "SELECT type, name, tbl_name, ifnull(sql, '') "
                                       "FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' "
                                       "ESCAPE '\\'")) {
    const std::string& type = object[0];
    const std::string& name = object[1];
    const std::string& sql = object[3];
    // Objects are keyed by type and name, so facts of a table and of an index never mix.
    std::set<std::string>& facts = shape[type + " " + name];
    if (type == "table") {
      for (const auto& col : query_rows(db, "SELECT name, type, \"notnull\", dflt_value, pk "
                                            "FROM pragma_table_xinfo('" + name + "')")) {
        facts.insert("column " + col[0] + " " + col[1] + " notnull=" + col[2] +
                     " default=" + col[3] + " pk=" + col[4]);
      }
      for (const auto& fk : query_rows(db, "SELECT \"from\", \"table\", \"to\" "
                                           "FROM pragma_foreign_key_list('" + name + "')")) {
        facts.insert("foreign key " + fk[0] + " -> " + fk[1] + "(" + fk[2] + ")");
      }
      // Indexes with origin u (a UNIQUE rule) or pk (a primary key) give one fact each with their
      // columns joined by commas; indexes made by CREATE INDEX are compared as index objects
      // instead.
      for (const auto& rule : query_rows(db,
                                         "SELECT il.origin, group_concat(ii.name, ',') FROM "
                                         "pragma_index_list('" + name + "') AS il, "
                                         "pragma_index_info(il.name) AS ii "
                                         "WHERE il.origin IN ('u', 'pk') GROUP BY il.name")) {
        facts.insert("unique " + rule[0] + " " + rule[1]);
      }
      size_t checks = 0;
      // Counts every occurrence of the uppercase word in the CREATE text, searching from one past
      // each hit, so two CHECK clauses give "checks 2" whatever they test.
      for (size_t pos = sql.find("CHECK"); pos != std::string::npos;
           pos = sql.find("CHECK", pos + 1)) {
        ++checks;
      }
      facts.insert("checks " + std::to_string(checks));
    } else if (type == "index") {
      facts.insert("on " + object[2]);
      // key = 1 keeps only the indexed columns, leaving out the rowid that index_xinfo appends;
      // seqno keeps their order and DESC is noted.
      for (const auto& col : query_rows(db, "SELECT seqno, name, \"desc\" FROM "
                                            "pragma_index_xinfo('" + name + "') WHERE key = 1")) {
        facts.insert("key " + col[0] + " " + col[1] + (col[2] == "1" ? " DESC" : ""));
      }
      // Uniqueness and partiality come from the owning table's index list, filtered to this
      // index's name.
      for (const auto& info : query_rows(db, "SELECT \"unique\", partial FROM pragma_index_list('" +
                                                 object[2] + "') WHERE name = '" + name + "'")) {
        facts.insert("unique=" + info[0] + " partial=" + info[1]);
      }
      // A partial index's filter is the CREATE text from " WHERE " on, so its spelling there
      // counts.
      const size_t where = sql.find(" WHERE ");
      if (where != std::string::npos) facts.insert("filter" + sql.substr(where));
    } else if (type == "view") {
      // For views only column positions and names count, not the SELECT text.
      for (const auto& col : query_rows(db, "SELECT cid, name FROM pragma_table_info('" + name +
                                                "')")) {
        facts.insert("column " + col[0] + " " + col[1]);
      }
    } else {
      // Triggers and any other object are compared by their table and full CREATE text.
      facts.insert("on " + object[2]);
      facts.insert(sql);
    }
  }
  return shape;
}

Shape fresh_shape() {
  // A database built from SCHEMA_SQL alone, the shape a new file gets.
  sqlite::Connection db = open_memory_db();
  exec_ok(db, schema::SCHEMA_SQL);
  return schema_shape(db);
}

// Replaces one fact of one object, failing when the fact is not there.
void expect_fact_replaced(Shape& shape, const std::string& object, const std::string& from,
                          const std::string& to) {
  auto it = shape.find(object);
  ASSERT_NE(it, shape.end()) << object;
  // Erasing must remove exactly one fact, so a fact already absent or spelt differently fails
  // instead of passing quietly; an empty `to` only removes.
  ASSERT_EQ(it->second.erase(from), 1u) << object << " lacks: " << from;
  if (!to.empty()) it->second.insert(to);
}

// The documented differences of a file upgraded from before version 14.
void expect_upgraded_shape(sqlite::Connection& db) {
  Shape expected = fresh_shape();
  // The pending index is replaced wholesale: on an upgraded file it is a non-unique partial index
  // on applied, filtered to applied = 0.
  expected["index idx_oplog_pending"] = {"on oplog", "key 0 applied", "unique=0 partial=1",
                                         "filter WHERE applied = 0"};
  // Upgraded files give entity_aliases.created_at a default of 0.0 where a fresh file has none.
  expect_fact_replaced(expected, "table entity_aliases",
                       "column created_at REAL notnull=1 default=<null> pk=0",
                       "column created_at REAL notnull=1 default=0.0 pk=0");
  // Upgraded claims lack the foreign key to propositions that a fresh file declares, so the fact
  // is only removed.
  expect_fact_replaced(expected, "table claims",
                       "foreign key proposition_id -> propositions(proposition_id)", "");
  // Upgraded mobility_state has no CHECK where a fresh one has one.
  expect_fact_replaced(expected, "table mobility_state", "checks 1", "checks 0");

  Shape actual = schema_shape(db);
  // Compares both ways: each expected fact must be present, each actual fact expected, and no
  // object may exist only after the upgrade.
  for (const auto& [object, facts] : expected) {
    auto it = actual.find(object);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing after upgrade: " << object;
      continue;
    }
    for (const std::string& fact : facts) {
      EXPECT_TRUE(it->second.count(fact)) << object << " lacks: " << fact;
    }
    for (const std::string& fact : it->second) {
      EXPECT_TRUE(facts.count(fact)) << object << " has unexpected: " << fact;
    }
  }
  for (const auto& [object, facts] : actual) {
    EXPECT_TRUE(expected.count(object)) << "unexpected after upgrade: " << object;
  }
}

// ---- Old-version fixtures --------------------------------------------------

// The schema of version 1: the objects that no step creates, with the columns
// that no step adds. Everything else is built from it by the steps themselves.
constexpr std::string_view kVersion1Schema = R"sql(
CREATE TABLE memories (
    rid TEXT PRIMARY KEY,
    type TEXT NOT NULL DEFAULT 'episodic',
    text TEXT NOT NULL,
    embedding BLOB,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    importance REAL NOT NULL DEFAULT 0.5,
    half_life REAL NOT NULL DEFAULT 604800.0,
    last_access REAL NOT NULL,
    valence REAL NOT NULL DEFAULT 0.0,
    consolidated_into TEXT,
    consolidation_status TEXT DEFAULT 'active',
    metadata TEXT DEFAULT '{}'
);
CREATE INDEX idx_memories_type ON memories(type);
CREATE INDEX idx_memories_created ON memories(created_at);
CREATE INDEX idx_memories_importance ON memories(importance DESC);
CREATE INDEX idx_memories_consolidation ON memories(consolidation_status);
CREATE TABLE edges (
    edge_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    dst TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE entities (
    name TEXT PRIMARY KEY,
    entity_type TEXT DEFAULT 'unknown',
    first_seen REAL NOT NULL,
    last_seen REAL NOT NULL,
    mention_count INTEGER NOT NULL DEFAULT 1,
    metadata TEXT DEFAULT '{}'
);
CREATE INDEX idx_entities_type ON entities(entity_type);
CREATE TABLE oplog (
    op_id TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    timestamp REAL NOT NULL,
    target_rid TEXT,
    payload TEXT NOT NULL DEFAULT '{}',
    actor_id TEXT DEFAULT 'local'
);
CREATE INDEX idx_oplog_timestamp ON oplog(timestamp);
CREATE INDEX idx_oplog_target ON oplog(target_rid);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);

INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES
    ('m1', 'alice joined acme as engineer', 1700000000.25, 1700000000.25, 1700000000.25),
    ('m2', 'bob moved to berlin', 1700000001.5, 1700000001.5, 1700000001.5);
INSERT INTO oplog (op_id, op_type, timestamp, target_rid) VALUES ('op1', 'record', 1700000000.25, 'm1');
INSERT INTO entities (name, first_seen, last_seen) VALUES ('Alice', 1, 1), ('Acme', 1, 1);
INSERT INTO edges (edge_id, src, dst, rel_type, weight, created_at, tombstoned) VALUES
    ('e1', 'Alice', 'Acme', 'works_at', 0.75, 10.0, 0),
    ('e2', 'Bob', 'Acme', 'works_at', 1.0, 11.0, 1),
    ('e3', 'Acme', 'Berlin', 'headquartered_in', 0.5, 12.0, 0);
)sql";

// A file at `version`: version 1 by hand, then steps 1 to version - 1 as they
// ran in the field, with data added at the versions that matter below.
sqlite::Connection old_version_file(int32_t version) {
  sqlite::Connection db = open_memory_db();
  exec_ok(db, kVersion1Schema);
  // Runs every step below `version` in table order; the break relies on MIGRATIONS being sorted,
  // which the last test checks. For version 5, steps 1 to 4 run.
  for (const migrations::Migration& step : migrations::MIGRATIONS) {
    if (step.version >= version) break;
    // The same runner the upgrade uses runs each step, and a failure is recorded while the loop
    // goes on.
    Status status = migrations::run_migration_idempotent(db, step.sql);
    EXPECT_TRUE(status.ok()) << "step " << step.version << ": " << status.error().display();
    // After step 4 the sample triggers and patterns are added, one with a filled array and one
    // with an empty one each; files at version 4 or below never get them.
    if (step.version == 4) {
      // Stored arrays that the full-text step turns into join rows.
      exec_ok(db,
              "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, "
              "suggested_action, source_rids, created_at, hlc, origin_actor) VALUES "
              "('t1', 'decay', 0.5, 'r', 'a', '[\"m1\",\"m2\"]', 1, x'00', 'me'),"
              "('t2', 'decay', 0.5, 'r', 'a', '[]', 1, x'00', 'me');"
              "INSERT INTO patterns (pattern_id, pattern_type, confidence, description, "
              "evidence_rids, entity_names, first_seen, last_confirmed, hlc, origin_actor) VALUES "
              "('p1', 'habit', 0.5, 'd', '[\"m1\"]', '[\"Alice\",\"Acme\"]', 1, 1, x'00', 'me'),"
              "('p2', 'habit', 0.5, 'd', '[]', '[]', 1, 1, x'00', 'me');");
    }
  }
  // OR REPLACE leaves exactly one schema_version row holding the target, whether or not a step
  // already wrote one.
  exec_ok(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '" +
                  std::to_string(version) + "')");
  return db;
}

// What open does after the migrations.
void finish_open(sqlite::Connection& db) {
  // SCHEMA_SQL runs only after the migrations, then the seeds.
  exec_ok(db, schema::SCHEMA_SQL);
  seed_all(db);
}

// The parameter is both the version the file is built at and the version run_migrations starts
// from.
class UpgradeTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(UpgradeTest, EndsWithTheCurrentSchemaAndKeepsTheData) {
  const int32_t from = GetParam();
  sqlite::Connection db = old_version_file(from);

  auto reached = migrations::run_migrations(db, from);
  ASSERT_TRUE(reached.ok()) << reached.error().display();
  // Every starting version reaches 25, and the same value is stored.
  EXPECT_EQ(*reached, 25);
  EXPECT_EQ(stored_version(db), "25");
  finish_open(db);

  expect_upgraded_shape(db);

  // Memories gained their later columns with defaults, and the full-text
  // index holds texts stored before it existed.
  EXPECT_EQ(query_rows(db, "SELECT rid, storage_tier, namespace, access_count, certainty, "
                           "created_at_unix_micros FROM memories ORDER BY rid"),
            (Rows{{"m1", "hot", "default", "0", "0.8", "1700000000250000"},
                  {"m2", "hot", "default", "0", "0.8", "1700000001500000"}}));
  // The full-text hit for "berlin" has m2's rowid, so texts stored before the index existed were
  // indexed under their own rowids.
  EXPECT_EQ(query_rows(db, "SELECT rowid FROM memories_fts WHERE memories_fts MATCH 'berlin'"),
            query_rows(db, "SELECT rowid FROM memories WHERE rid = 'm2'"));
  // "acme" occurs in m1's text only, so one match shows each text was indexed once.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'acme'"), 1);
  // The FTS5 integrity-check command fails if the index disagrees with its content, which exec_ok
  // would report.
  exec_ok(db, "INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')");

  // Relations moved from the old table into claims under their old ids.
  EXPECT_EQ(query_rows(db, "SELECT claim_id, src, dst, rel_type, weight, created_at, tombstoned, "
                           "polarity, extractor, namespace, regime_tag FROM claims ORDER BY claim_id"),
            (Rows{{"e1", "Alice", "Acme", "works_at", "0.75", "10.0", "0", "1", "manual",
                   "default", "default"},
                  {"e2", "Bob", "Acme", "works_at", "1.0", "11.0", "1", "1", "manual", "default",
                   "default"},
                  {"e3", "Acme", "Berlin", "headquartered_in", "0.5", "12.0", "0", "1", "manual",
                   "default", "default"}}));
  // The old edges table keeps its rows beside the claims.
  EXPECT_EQ(query_rows(db, "SELECT edge_id FROM edges ORDER BY edge_id"),
            (Rows{{"e1"}, {"e2"}, {"e3"}}));
  // Live claims point at their proposition; tombstoned ones get none.
  EXPECT_EQ(query_rows(db, "SELECT c.claim_id, length(p.proposition_id) FROM claims AS c "
                           "LEFT JOIN propositions AS p ON p.proposition_id = c.proposition_id "
                           "ORDER BY c.claim_id"),
            (Rows{{"e1", "32"}, {"e2", "<null>"}, {"e3", "32"}}));
  // Upgraded files hold relation policies for the wildcard namespace; a fresh file replayed from
  // 0, further down, has none.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM relation_policies WHERE namespace = '*'"), 12);
  EXPECT_EQ(query_rows(db, "SELECT overlap_allowed, temporal_required, missing_time_severity, "
                           "uniqueness_scope FROM relation_policies "
                           "WHERE relation_type = 'married_to'"),
            (Rows{{"0", "1", "medium", "[\"dst\"]"}}));

  // Stored JSON arrays became join rows; empty arrays gave none. (Files from
  // before version 4 had no triggers or patterns to carry over.)
  if (from > 4) {
    EXPECT_EQ(query_rows(db, "SELECT trigger_id, rid FROM trigger_source_rids ORDER BY 1, 2"),
              (Rows{{"t1", "m1"}, {"t1", "m2"}}));
    EXPECT_EQ(query_rows(db, "SELECT pattern_id, rid FROM pattern_evidence"),
              (Rows{{"p1", "m1"}}));
    EXPECT_EQ(query_rows(db, "SELECT pattern_id, entity_name FROM pattern_entities ORDER BY 2"),
              (Rows{{"p1", "Acme"}, {"p1", "Alice"}}));
  }

  // The oplog row predates the origin, applied and embedding columns and receives "local", 1 and
  // NULL.
  EXPECT_EQ(query_rows(db, "SELECT op_id, origin_actor, applied, embedding FROM oplog"),
            (Rows{{"op1", "local", "1", "<null>"}}));
  // The seeded tables hold their rows after finish_open.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM learned_weights"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM personality_traits"), 4);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM substitution_members"), 80);
}

// Versions 1, 5 (before full-text search), 14 (before the relation table
// became claims) and 22 (before the pending-row index).
INSTANTIATE_TEST_SUITE_P(Migrations, UpgradeTest, ::testing::Values(1, 5, 14, 22),
                         [](const auto& info) { return "from_v" + std::to_string(info.param); });

TEST(MigrationTest, NothingRunsFromTheCurrentVersionOn) {
  // Told the file is at 25 or at a later 30, run_migrations returns that version and runs nothing,
  // even though the file is really at version 1.
  for (int32_t version : {25, 30}) {
    sqlite::Connection db = old_version_file(1);
    const int64_t changes = sqlite3_total_changes64(db.raw());
    auto reached = migrations::run_migrations(db, version);
    ASSERT_TRUE(reached.ok()) << reached.error().display();
    EXPECT_EQ(*reached, version);
    // sqlite3_total_changes64 counts rows changed on the connection, so an equal count shows no
    // statement wrote.
    EXPECT_EQ(sqlite3_total_changes64(db.raw()), changes);
    // The version 1 oplog has no hlc column, and it is still missing.
    EXPECT_FALSE(has_column(db, "oplog", "hlc"));
  }
}

TEST(MigrationTest, OnlyTheStepsFromTheStoredVersionRun) {
  sqlite::Connection db = old_version_file(24);
  // Changing created_at lets the check below tell step 24's derived value from the fixture's own.
  exec_ok(db, "UPDATE memories SET created_at = 5.0 WHERE rid = 'm1'");
  // A table that step 1 would create: left alone when the file is at 24.
  exec_ok(db, "DROP TABLE sync_peers");

  auto reached = migrations::run_migrations(db, 24);
  ASSERT_TRUE(reached.ok()) << reached.error().display();
  // Only step 24 ran, so the table dropped above is not recreated.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_peers'"), 0);
  EXPECT_TRUE(has_column(db, "memories", "embedding_model"));
  // 5.0 seconds become 5000000 microseconds.
  EXPECT_EQ(query_rows(db, "SELECT created_at_unix_micros FROM memories WHERE rid = 'm1'"),
            (Rows{{"5000000"}}));
  EXPECT_EQ(stored_version(db), "25");
}

TEST(MigrationTest, StepsReachedSoFarAreRecordedOneByOne) {
  sqlite::Connection db = old_version_file(20);
  // Make step 24 fail after its three new columns are in place.
  exec_ok(db, "CREATE TRIGGER refuse_updates BEFORE UPDATE ON memories "
              "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");

  // Starting at 20, steps 20 to 23 succeed and step 24 hits the trigger.
  auto reached = migrations::run_migrations(db, 20);
  ASSERT_FALSE(reached.ok());
  // The error carries the trigger's RAISE message.
  EXPECT_NE(reached.error().display().find("refused by test"), std::string::npos);

  // Steps 20 to 23 landed and were recorded; step 24 left nothing behind.
  EXPECT_EQ(stored_version(db), "24");
  // Columns and indexes from the steps before the failure are in place.
  EXPECT_TRUE(has_column(db, "mobility_state", "state_status"));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_oplog_pending'"), 1);
  // None of step 24's three columns remain, so its ALTERs were undone along with its failed
  // update.
  for (const char* column : {"tombstone_reason", "created_at_unix_micros", "embedding_model"}) {
    EXPECT_FALSE(has_column(db, "memories", column)) << column;
  }
  // No transaction is left open after the failure.
  EXPECT_TRUE(db.is_autocommit());

  // The next open resumes at the failed step.
  exec_ok(db, "DROP TRIGGER refuse_updates");
  // Told 24, the run repeats only the failed step and completes it.
  auto resumed = migrations::run_migrations(db, 24);
  ASSERT_TRUE(resumed.ok()) << resumed.error().display();
  EXPECT_TRUE(has_column(db, "memories", "created_at_unix_micros"));
  EXPECT_EQ(stored_version(db), "25");
}

TEST(MigrationTest, FailedRebuildOfClaimsLeavesTheOldTable) {
  sqlite::Connection db = old_version_file(17);
  // A caller's view over claims makes the rename at the end of the rebuild
  // fail, after the old table was already dropped.
  exec_ok(db, "CREATE VIEW my_claims AS SELECT claim_id FROM claims");

  // Steps 17 onward run, and the rebuild of claims fails at its rename.
  auto reached = migrations::run_migrations(db, 17);
  ASSERT_FALSE(reached.ok());
  // The error names the view that blocked the rename.
  EXPECT_NE(reached.error().display().find("my_claims"), std::string::npos)
      << reached.error().display();
  // The failed step is not recorded, so the next open starts at 17 again.
  EXPECT_EQ(stored_version(db), "17");
  // Still the claims of step 16, with its rows and its view, and no leftovers.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM claims"), 3);
  // No claims_new remains and step 16's claims still has no UNIQUE index, so the failed rebuild
  // left nothing of itself.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'claims_new'"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM edges"), 3);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_index_list('claims') WHERE origin = 'u'"),
            0);
  // No transaction is left open after the failure.
  EXPECT_TRUE(db.is_autocommit());
}

TEST(MigrationTest, DuplicateRelationsCollapseIntoOneClaim) {
  sqlite::Connection db = old_version_file(14);
  // Before the unique rule, one triple could be stored several times.
  exec_ok(db, "INSERT INTO edges (edge_id, src, dst, rel_type, weight, created_at, tombstoned) "
              "VALUES ('d1', 'Alice', 'Acme', 'works_at', 0.2, 20.0, 0),"
              "       ('d2', 'Alice', 'Acme', 'works_at', 0.9, 30.0, 1),"
              "       ('d3', 'Bob', 'Acme', 'works_at', 0.3, 5.0, 0);");

  auto reached = migrations::run_migrations(db, 14);
  // Alice works_at has e1 (live, 10), d1 (live, 20) and d2 (tombstoned, 30): d1 wins as the latest
  // live row. Bob has e2 (tombstoned, 11) and d3 (live, 5): d3 wins despite being older.
  ASSERT_TRUE(reached.ok()) << reached.error().display();
  finish_open(db);

  // Per key: a live claim over a tombstoned one, then the most recent.
  EXPECT_EQ(query_rows(db, "SELECT claim_id, src, weight, tombstoned FROM claims "
                           "WHERE rel_type = 'works_at' ORDER BY src"),
            (Rows{{"d1", "Alice", "0.2", "0"}, {"d3", "Bob", "0.3", "0"}}));
  // Three claims remain: one per key, the two works_at keys and Acme headquartered_in.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM claims"), 3);
}

// ---- Replays ---------------------------------------------------------------

sqlite::Connection current_file_with_claim() {
  // A file built at version 5, upgraded to the end and finished as open would.
  sqlite::Connection db = old_version_file(5);
  auto reached = migrations::run_migrations(db, 5);
  EXPECT_TRUE(reached.ok());
  finish_open(db);
  // Columns added after the rebuild of claims, which a replay of that
  // rebuild would drop.
  exec_ok(db, "UPDATE claims SET regime_tag = 'lab', self_generated = 1 WHERE claim_id = 'e1'");
  return db;
}

// The versions 14 to 18 among the parameters start replays at the steps that move relations into
// claims and rebuild that table.
class ReplayTest : public ::testing::TestWithParam<int32_t> {};

// A stored version that understates the file (an unparsable one counts as 0)
// replays steps the file already went through.
TEST_P(ReplayTest, ReplayOnAnUpgradedFileIsHarmless) {
  // The file already ran every step, so a replay from any parameter must change nothing.
  sqlite::Connection db = current_file_with_claim();
  const Shape shape_before = schema_shape(db);
  const Rows claims_before = query_rows(db, "SELECT * FROM claims ORDER BY claim_id");
  const Rows propositions_before = query_rows(db, "SELECT * FROM propositions ORDER BY 1");

  auto reached = migrations::run_migrations(db, GetParam());
  ASSERT_TRUE(reached.ok()) << reached.error().display();
  EXPECT_EQ(*reached, 25);
  finish_open(db);

  // Schema shape, claims rows with the lab regime_tag and self_generated flag, and propositions
  // equal their state before the replay.
  EXPECT_EQ(schema_shape(db), shape_before);
  EXPECT_EQ(query_rows(db, "SELECT * FROM claims ORDER BY claim_id"), claims_before);
  EXPECT_EQ(query_rows(db, "SELECT * FROM propositions ORDER BY 1"), propositions_before);
  // The array step's join rows stay at two, not duplicated by the replay.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM trigger_source_rids"), 2);
  EXPECT_EQ(stored_version(db), "25");
}

INSTANTIATE_TEST_SUITE_P(Migrations, ReplayTest, ::testing::Values(0, 1, 14, 16, 17, 18, 24),
                         [](const auto& info) { return "from_v" + std::to_string(info.param); });

TEST(MigrationTest, ReplayOnAFreshFileLeavesClaimsWhole) {
  sqlite::Connection db = open_memory_db();
  exec_ok(db, schema::SCHEMA_SQL);
  // A fresh file with one claim pointing at a proposition and a schema_version that is not a
  // number.
  exec_ok(db, "INSERT INTO propositions (proposition_id, src, rel_type, dst, created_at) "
              "VALUES ('p1', 'a', 'r', 'b', 1);"
              "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id, "
              "modality_signal) VALUES ('c1', 'a', 'b', 'r', 1, 'p1', 'code');"
              "INSERT INTO meta (key, value) VALUES ('schema_version', 'abc');");
  const Rows claims_before = query_rows(db, "SELECT * FROM claims");

  // Every step is replayed from 0 over the fresh schema.
  auto reached = migrations::run_migrations(db, 0);
  ASSERT_TRUE(reached.ok()) << reached.error().display();
  finish_open(db);

  // The claim, with its modality_signal, survives the replay unchanged.
  EXPECT_EQ(query_rows(db, "SELECT * FROM claims"), claims_before);
  // The foreign key that only a new file declares is still there.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('claims')"), 1);
  // No relation policies appear, unlike the wildcard rows of an upgraded file.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM relation_policies"), 0);
}

TEST(MigrationTest, FileBetweenRenameAndRebuildGetsTheUniqueRule) {
  // Through step 16 (claims exists, no unique rule) but recorded as 0.
  sqlite::Connection db = old_version_file(17);
  // The file stored 17 and now stores 0, so the next run starts at step 1.
  exec_ok(db, "UPDATE meta SET value = '0' WHERE key = 'schema_version'");

  auto reached = migrations::run_migrations(db, 0);
  ASSERT_TRUE(reached.ok()) << reached.error().display();
  finish_open(db);

  // The replay still adds the unique rule to claims, so the file matches an upgraded one exactly.
  expect_upgraded_shape(db);
  EXPECT_EQ(query_rows(db, "SELECT claim_id FROM claims ORDER BY claim_id"),
            (Rows{{"e1"}, {"e2"}, {"e3"}}));
}

// A fully upgraded file, so step 9's statements have all run before.
TEST(MigrationTest, AdditiveStepReplaysSkipWithADebugEvent) {
  sqlite::Connection db = current_file_with_claim();
  log::CapturingSink sink;
  const int64_t changes = sqlite3_total_changes64(db.raw());

  // Step 9: four new columns, then guarded creates and an ignored insert.
  Status status = migrations::run_migration_idempotent(db, migrations::MIGRATIONS[8].sql);
  ASSERT_TRUE(status.ok()) << status.error().display();
  // No row changed: the ALTERs failed as duplicates and the rest wrote nothing.
  EXPECT_EQ(sqlite3_total_changes64(db.raw()), changes);

  std::vector<std::string> skipped;
  for (const log::Event& event : sink.events()) {
    // Only the skip events are checked; other captured events are passed over.
    if (event.message != "migration: skipping already-applied statement (idempotent replay)") {
      continue;
    }
    EXPECT_EQ(event.level, log::Level::Debug);
    EXPECT_EQ(event.target, "quorbindb::engine");
    ASSERT_EQ(event.fields.size(), 2u);
    EXPECT_EQ(event.fields[0].key, "statement");
    EXPECT_EQ(event.fields[1].key, "error");
    // Each skip happens because the column already exists.
    EXPECT_NE(event.fields[1].value.find("duplicate column name"), std::string::npos);
    skipped.push_back(event.fields[0].value);
  }
  // Only the four ALTERs were skipped, each logged as split with its trailing semicolon, in the
  // step's own order.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "ALTER TABLE memories ADD COLUMN certainty REAL NOT NULL DEFAULT 0.8;",
                         "ALTER TABLE memories ADD COLUMN domain TEXT NOT NULL DEFAULT 'general';",
                         "ALTER TABLE memories ADD COLUMN source TEXT NOT NULL DEFAULT 'user';",
                         "ALTER TABLE memories ADD COLUMN emotional_state TEXT;"}));
}

// ---- The statement runner ----------------------------------------------------

TEST(MigrationRunnerTest, SplitsWhereSqliteEndsAStatement) {
  sqlite::Connection db = open_memory_db();
  // The text puts semicolons in comments, in a string default, in a quoted column name and inside
  // a trigger body, and ends with a stray semicolon and a comment; splitting on every semicolon
  // would break each of these.
  const std::string_view text = R"sql(
-- a comment; with a semicolon
CREATE TABLE t (a TEXT DEFAULT 'x;y', "odd;name" TEXT);
CREATE TABLE log (v TEXT);
/* a block comment; also with one */
CREATE TRIGGER t_log AFTER INSERT ON t BEGIN
    INSERT INTO log (v) VALUES ('first;');
    INSERT INTO log (v) VALUES (new.a);
END;
INSERT INTO t (a) VALUES ('1;2');
  ;
-- only a comment at the end
)sql";
  Status first = migrations::run_migration_idempotent(db, text);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // The trigger ran both inserts of its body, so the body stayed one statement, and '1;2' arrived
  // whole through new.a.
  EXPECT_EQ(query_rows(db, "SELECT v FROM log ORDER BY rowid"), (Rows{{"first;"}, {"1;2"}}));

  // Replayed, the CREATEs are skipped as already applied; the insert runs again.
  Status second = migrations::run_migration_idempotent(db, text);
  ASSERT_TRUE(second.ok()) << second.error().display();
  // The second run inserted again, giving t two rows, while the trigger still exists once.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 't_log'"), 1);
}

TEST(MigrationRunnerTest, OtherFailuresStopTheRunAndKeepEarlierStatements) {
  sqlite::Connection db = open_memory_db();
  // The duplicate column is skipped as already applied; the insert into a missing table stops the
  // run.
  Status status = migrations::run_migration_idempotent(
      db, "CREATE TABLE a (x);\nALTER TABLE a ADD COLUMN x;\nINSERT INTO missing VALUES (1);\n"
          "CREATE TABLE b (y);");
  ASSERT_FALSE(status.ok());
  // The failure is a Database error carrying SQLite's message.
  EXPECT_EQ(status.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_NE(status.error().display().find("no such table: missing"), std::string::npos);
  // Table a, created before the failure, stays; the statement creating b never runs.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'b'"), 0);
}

TEST(MigrationRunnerTest, TableOfStepsCoversEveryVersionOnce) {
  // Versions must run 1, 2, 3 and on with no gap or repeat, each with SQL; ending at 25 means 24
  // steps, and the upgrade tests expect 25 after the last.
  int32_t expected = 1;
  for (const migrations::Migration& step : migrations::MIGRATIONS) {
    EXPECT_EQ(step.version, expected++);
    EXPECT_FALSE(step.sql.empty());
  }
  EXPECT_EQ(expected, 25);
}

}  // namespace
}  // namespace quorbindb
