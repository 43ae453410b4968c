/*
 * Checks the seed rows written into the substitution category and member tables and into the
 * move-type and inference-basis registries. Most tests open a fresh schema database through the
 * fixture, run seed_all or populate_seed_categories, and compare counts or exact rows read back
 * with query_rows. Repeat seeding is checked with sqlite3_total_changes64 and a full dump of the
 * four tables, so a second pass must neither add a row nor change one. Other tests first edit,
 * delete, rename or pre-create rows by SQL to show how seeding treats existing data, and the last
 * runs both seeders on a connection with no tables.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/distributed/seed_categories.h"
#include "core/engine/moves.h"
#include "core/engine/schema.h"
#include "core/platform/sqlite.h"
#include "tests/cpp/schema_fixture.h"

namespace quorbindb {
namespace {

using namespace quorbindb::testing;

// Each query orders by the table's key, so two dumps of the same rows compare equal whatever the
// storage order.
const char* const kAllSeedRows[] = {
    "SELECT * FROM substitution_categories ORDER BY id",
    "SELECT * FROM substitution_members ORDER BY id",
    "SELECT * FROM move_type_registry ORDER BY move_type",
    "SELECT * FROM inference_basis_registry ORDER BY basis_type",
};

// One result set per table in kAllSeedRows order, used as a before-and-after snapshot.
std::vector<Rows> dump_seed_tables(sqlite::Connection& db) {
  std::vector<Rows> dump;
  for (const char* sql : kAllSeedRows) dump.push_back(query_rows(db, sql));
  return dump;
}

TEST(SeedTest, FirstSeedingFillsCategoriesAndRegistries) {
  sqlite::Connection db = open_schema_db();
  seed_all(db);

  // 80 members is the sum of the per-category counts below: 15 + 8 + 15 + 12 + 10 + 8 + 6 + 6.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM substitution_categories"), 8);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM substitution_members"), 80);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM substitution_members WHERE context_hint IS NOT NULL"),
            16);
  // Of the 13 move types, 10 have a default horizon; source_downgrade, source_upgrade and
  // quarantine have none, as RegistryRowsAreExact lists.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM move_type_registry"), 13);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM move_type_registry "
                          "WHERE default_expected_evaluation_horizon_ms IS NOT NULL"),
            10);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM inference_basis_registry"), 5);

  // Ordered by rowid, so the list also fixes the order in which the categories are inserted; every
  // one is exclusive and active.
  EXPECT_EQ(query_rows(db,
                       "SELECT c.id, c.conflict_mode, c.status, COUNT(m.id) "
                       "FROM substitution_categories AS c JOIN substitution_members AS m "
                       "ON m.category_id = c.id GROUP BY c.id ORDER BY c.rowid"),
            (Rows{{"seed_databases", "exclusive", "active", "15"},
                  {"seed_cloud_providers", "exclusive", "active", "8"},
                  {"seed_programming_languages", "exclusive", "active", "15"},
                  {"seed_frameworks", "exclusive", "active", "12"},
                  {"seed_roles", "exclusive", "active", "10"},
                  {"seed_infrastructure", "exclusive", "active", "8"},
                  {"seed_editors_tools", "exclusive", "active", "6"},
                  {"seed_llm_providers", "exclusive", "active", "6"}}));

  // One seeding time for every row of a pass; the stamp sorts before any real one.
  const std::string zero_stamp = "x'00000000000000000000000000000000'";
  // DISTINCT collapsing to one row shows all 80 members share the same confidence, source, status,
  // stamp and actor, and that created_at equals updated_at on each.
  EXPECT_EQ(query_rows(db,
                       "SELECT DISTINCT confidence, source, status, hlc, origin_actor, "
                       "created_at = updated_at FROM substitution_members"),
            (Rows{{"0.95", "seed", "active", zero_stamp, "seed", "1"}}));
  EXPECT_EQ(query_rows(db,
                       "SELECT DISTINCT hlc, origin_actor, created_at = updated_at "
                       "FROM substitution_categories"),
            (Rows{{zero_stamp, "seed", "1"}}));
  // A single distinct created_at means the whole pass uses one timestamp, not one per row.
  EXPECT_EQ(query_int(db, "SELECT COUNT(DISTINCT created_at) FROM substitution_members"), 1);
  EXPECT_EQ(query_rows(db, "SELECT DISTINCT status FROM move_type_registry"), (Rows{{"active"}}));
  EXPECT_EQ(query_int(db, "SELECT COUNT(DISTINCT introduced_at) FROM move_type_registry"), 1);
}

TEST(SeedTest, MemberIdsTokensAndHintsAreExact) {
  sqlite::Connection db = open_schema_db();
  seed_all(db);
  // Member ids are the category id, an underscore and token_normalized, even for tokens with # or
  // +; token_display can differ, as vscode shows VS Code. query_rows renders SQL NULL as <null>.
  EXPECT_EQ(query_rows(db,
                       "SELECT id, category_id, token_normalized, token_display, context_hint "
                       "FROM substitution_members WHERE id IN ('seed_programming_languages_c#', "
                       "'seed_programming_languages_c++', 'seed_roles_sre', 'seed_roles_backend', "
                       "'seed_roles_mobile', 'seed_frameworks_nextjs', 'seed_editors_tools_vscode', "
                       "'seed_databases_postgresql') ORDER BY id"),
            (Rows{{"seed_databases_postgresql", "seed_databases", "postgresql", "PostgreSQL",
                   "<null>"},
                  {"seed_editors_tools_vscode", "seed_editors_tools", "vscode", "VS Code",
                   "<null>"},
                  {"seed_frameworks_nextjs", "seed_frameworks", "nextjs", "Next.js", "<null>"},
                  {"seed_programming_languages_c#", "seed_programming_languages", "c#", "C#",
                   "<null>"},
                  {"seed_programming_languages_c++", "seed_programming_languages", "c++", "C++",
                   "<null>"},
                  {"seed_roles_backend", "seed_roles", "backend", "backend",
                   R"(["engineer","developer","role","team"])"},
                  {"seed_roles_mobile", "seed_roles", "mobile", "mobile",
                   R"(["engineer","developer","ios","android","role"])"},
                  {"seed_roles_sre", "seed_roles", "sre", "SRE", "<null>"}}));
  // The 16 hinted tokens in insertion order, matching the count checked in the first test.
  EXPECT_EQ(query_rows(db,
                       "SELECT token_normalized FROM substitution_members "
                       "WHERE context_hint IS NOT NULL ORDER BY rowid"),
            (Rows{{"rust"}, {"go"}, {"swift"}, {"ruby"}, {"flask"}, {"spring"}, {"express"},
                  {"backend"}, {"frontend"}, {"data"}, {"platform"}, {"mobile"}, {"apache"},
                  {"cursor"}, {"google"}, {"meta"}}));
  // Every hint is a JSON array of words, stored without spaces.
  EXPECT_EQ(query_int(db,
                      "SELECT COUNT(*) FROM substitution_members WHERE context_hint IS NOT NULL "
                      "AND (json_type(context_hint) != 'array' OR instr(context_hint, ' ') > 0)"),
            0);
}

TEST(SeedTest, RegistryRowsAreExact) {
  sqlite::Connection db = open_schema_db();
  seed_all(db);
  // Horizons are in milliseconds: 60000 is one minute, 604800000 seven days and 2592000000 thirty
  // days, the last beyond the 32-bit signed range.
  EXPECT_EQ(query_rows(db,
                       "SELECT move_type, default_expected_evaluation_horizon_ms "
                       "FROM move_type_registry ORDER BY rowid"),
            (Rows{{"analogy", "60000"},
                  {"decomposition", "30000"},
                  {"aggregate_back", "30000"},
                  {"negate_and_test", "300000"},
                  {"source_audit", "900000"},
                  {"ladder_up", "60000"},
                  {"contradiction_triage", "120000"},
                  {"source_downgrade", "<null>"},
                  {"source_upgrade", "<null>"},
                  {"regime_transfer", "300000"},
                  {"compression", "604800000"},
                  {"hypothesis_generation", "2592000000"},
                  {"quarantine", "<null>"}}));
  // The Greek letters are stored as UTF-8 (psi is CF 88, capital gamma CE 93).
  EXPECT_EQ(query_rows(db,
                       "SELECT description FROM move_type_registry "
                       "WHERE move_type IN ('source_audit', 'contradiction_triage') ORDER BY rowid"),
            (Rows{{"Inspect and reweight claims from a shared source (requires "
                   "\xCF\x88_ancestral < 1.0)"},
                  {"Structured evaluation of a \xCE\x93(c) contest signature"}}));
  // All five inference bases are active, listed in insertion order.
  EXPECT_EQ(query_rows(db, "SELECT basis_type, description, status FROM inference_basis_registry "
                           "ORDER BY rowid"),
            (Rows{{"structural_pattern_match",
                   "Output claims match the structural signature of a known move type", "active"},
                  {"temporal_correlation",
                   "Time-proximity between a trigger and observed effects suggests a move",
                   "active"},
                  {"source_lineage_inference", "Source lineage patterns imply a move was applied",
                   "active"},
                  {"operator_signature_match",
                   "Operator-specific side effects (e.g. compression artifact shape) were observed",
                   "active"},
                  {"human_annotation", "A curator declared the move retrospectively", "active"}}));
}

TEST(SeedTest, SeedingAgainAddsAndChangesNothing) {
  sqlite::Connection db = open_schema_db();
  seed_all(db);
  // Local changes to seed rows survive later opens.
  ASSERT_TRUE(db.execute_batch("UPDATE substitution_members SET confidence = 0.5, "
                               "status = 'pending' WHERE id = 'seed_databases_mysql';"
                               "UPDATE move_type_registry SET status = 'deprecated' "
                               "WHERE move_type = 'quarantine';")
                  .ok());
  // The snapshot and the connection's running change count are taken after the edits, so only the
  // second seed_all is measured.
  const std::vector<Rows> before = dump_seed_tables(db);
  const int64_t changes_before = sqlite3_total_changes64(db.raw());

  seed_all(db);

  // sqlite3_total_changes64 counts every row inserted, updated or deleted on this connection, so
  // an unchanged count means the reseed wrote nothing, not even a same-value update.
  EXPECT_EQ(sqlite3_total_changes64(db.raw()), changes_before);
  EXPECT_EQ(dump_seed_tables(db), before);
}

TEST(SeedTest, DeletedSeedRowsComeBack) {
  sqlite::Connection db = open_schema_db();
  seed_all(db);
  // Redis is backdated and then deleted, along with one registry row, so the reseed must insert
  // both anew.
  ASSERT_TRUE(db.execute_batch("UPDATE substitution_members SET created_at = 1.0, updated_at = 1.0 "
                               "WHERE id = 'seed_databases_redis';"
                               "DELETE FROM substitution_members WHERE id = 'seed_databases_redis';"
                               "DELETE FROM inference_basis_registry "
                               "WHERE basis_type = 'human_annotation';")
                  .ok());

  seed_all(db);

  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM substitution_members"), 80);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM inference_basis_registry"), 5);
  // created_at > 1.0 shows the restored redis row got a new seeding time; the counts are back to
  // 80 and 5.
  Rows redis = query_rows(db,
                          "SELECT category_id, token_display, created_at > 1.0 "
                          "FROM substitution_members WHERE id = 'seed_databases_redis'");
  EXPECT_EQ(redis, (Rows{{"seed_databases", "Redis", "1"}}));
}

TEST(SeedTest, CategoryStoredUnderAnotherIdTakesTheSeedMembers) {
  sqlite::Connection db = open_schema_db();
  // A category of a seed name created elsewhere (by hand or by a peer), with
  // one of the seed tokens already in it.
  ASSERT_TRUE(db.execute_batch(
                    "INSERT INTO substitution_categories (id, name, conflict_mode, status, "
                    "created_at, updated_at, hlc, origin_actor) "
                    "VALUES ('custom_db', 'databases', 'exclusive', 'provisional', 5, 5, x'01', 'peer');"
                    "INSERT INTO substitution_members (id, category_id, token_normalized, "
                    "token_display, confidence, source, created_at, updated_at, hlc, origin_actor) "
                    "VALUES ('mine_redis', 'custom_db', 'redis', 'redis', 0.4, 'user_confirmed', "
                    "5, 5, x'01', 'peer');")
                  .ok());

  // Only the category seeder runs here; the registries are left unseeded.
  Status status = seed_categories::populate_seed_categories(db);
  ASSERT_TRUE(status.ok()) << status.error().display();

  // Still 8 categories: the seed databases category is matched by name to custom_db instead of
  // being added as seed_databases.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM substitution_categories"), 8);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM substitution_categories WHERE id = 'seed_databases'"),
            0);
  // The stored category keeps its own row; 14 seed members join the token it had.
  EXPECT_EQ(query_rows(db, "SELECT status, origin_actor FROM substitution_categories "
                           "WHERE id = 'custom_db'"),
            (Rows{{"provisional", "peer"}}));
  // 15 members: the existing mine_redis plus the 14 other database seeds, redis not being added
  // again. The total stays 80, as 65 members of the other categories plus these 15.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM substitution_members WHERE category_id = 'custom_db'"),
            15);
  // The existing redis row keeps its id and confidence 0.4 rather than being replaced by the seed
  // row.
  EXPECT_EQ(query_rows(db, "SELECT id, confidence FROM substitution_members "
                           "WHERE category_id = 'custom_db' AND token_normalized = 'redis'"),
            (Rows{{"mine_redis", "0.4"}}));
  // Seed members keep their seed ids, e.g. seed_databases_postgresql, but point at the stored
  // category.
  EXPECT_EQ(query_rows(db, "SELECT category_id FROM substitution_members "
                           "WHERE id = 'seed_databases_postgresql'"),
            (Rows{{"custom_db"}}));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM substitution_members"), 80);

  // And the next open finds nothing to add.
  const int64_t changes_before = sqlite3_total_changes64(db.raw());
  // A second pass must match the same category by name again and find every member present, so it
  // writes nothing.
  ASSERT_TRUE(seed_categories::populate_seed_categories(db).ok());
  EXPECT_EQ(sqlite3_total_changes64(db.raw()), changes_before);
}

TEST(SeedTest, RenamedSeedCategoryKeepsItsMembers) {
  sqlite::Connection db = open_schema_db();
  seed_all(db);
  // Renaming the category and deleting one member leaves a category whose id is a seed id but
  // whose name no longer matches the seed.
  ASSERT_TRUE(db.execute_batch("UPDATE substitution_categories SET name = 'job_roles' "
                               "WHERE id = 'seed_roles';"
                               "DELETE FROM substitution_members WHERE id = 'seed_roles_qa';")
                  .ok());

  Status status = seed_categories::populate_seed_categories(db);
  ASSERT_TRUE(status.ok()) << status.error().display();

  // The local name survives, and seed_roles_qa returns under seed_roles, so the member is placed
  // by category id, not name.
  EXPECT_EQ(query_rows(db, "SELECT name FROM substitution_categories WHERE id = 'seed_roles'"),
            (Rows{{"job_roles"}}));
  EXPECT_EQ(query_rows(db, "SELECT category_id FROM substitution_members WHERE id = 'seed_roles_qa'"),
            (Rows{{"seed_roles"}}));
}

TEST(SeedTest, MissingTablesAreADatabaseError) {
  // A bare in-memory connection with no schema: both seeders must return a Database error rather
  // than succeed or fail with another kind.
  auto opened = sqlite::Connection::open(":memory:");
  ASSERT_TRUE(opened.ok());
  sqlite::Connection db = std::move(opened).value();
  Status categories = seed_categories::populate_seed_categories(db);
  ASSERT_FALSE(categories.ok());
  EXPECT_EQ(categories.error().kind(), QuorbinDbError::Kind::Database);
  Status registries = moves::seed_registries_inner(db);
  ASSERT_FALSE(registries.ok());
  EXPECT_EQ(registries.error().kind(), QuorbinDbError::Kind::Database);
}

}  // namespace
}  // namespace quorbindb
